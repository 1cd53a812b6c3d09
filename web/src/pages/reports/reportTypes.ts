// What the generic report pages need to know of each report type: the inputs of
// its 生成 dialog, what its list shows as period, the figures of its header and
// the columns of its rows. A report type of the centre gets its pages by an
// entry here.
import type { CsvValue } from '@/utils/csv'
import type { ReportDetail, ReportHeader, ReportItem, RowSource } from '@/api/reports'

/** The inputs of the 生成 dialog. */
export type ReportInput = 'month' | 'project-month' | 'project' | 'year' | 'range' | 'none'

export interface ReportColumn {
  key: string
  label: string
  /** How the cell is shown; the raw value otherwise. */
  format?: (item: ReportItem) => CsvValue
  width?: number
}

export interface ReportFigure {
  label: string
  value: (report: ReportHeader) => CsvValue
}

export interface ReportTypeDesc {
  /** Path segment under "/reports". */
  seg: string
  input: ReportInput
  /** The list's 期间/项目 cell. */
  period: (report: ReportHeader) => string
  figures: ReportFigure[]
  /** The row columns; some types derive them from the stored header. */
  columns: (detail: ReportDetail) => ReportColumn[]
  /** Rows of this type carry the records they were computed from. */
  sources?: boolean
}

const text = (v: unknown) => (v === null || v === undefined ? '' : String(v))
const yesNo = (key: string) => (item: ReportItem) => (item[key] ? '是' : '否')
const col = (key: string, label: string, extra: Partial<ReportColumn> = {}): ReportColumn => ({ key, label, ...extra })
const fig = (key: string, label: string): ReportFigure => ({ label, value: (r) => text(r[key]) })
const fixed = (cols: ReportColumn[]) => () => cols

const month: ReportTypeDesc['period'] = (r) => text(r.report_month)
const none: ReportTypeDesc['period'] = () => '—'

const monthFigure = fig('report_month', '月份')

// The project budget reports: amounts in ten-thousand yuan (budget compare) or yuan
// (cost compare), the budget compare with one column per month of actuals.
const projectPeriod: ReportTypeDesc['period'] = (r) => [text(r.project_code), text(r.project_name)].filter(Boolean).join(' ')
const projectFigures = [fig('project_code', '项目编号'), fig('project_name', '项目名称')]
/** "202403" as "2024-03". */
export const monthLabel = (m: string) => (/^\d{6}$/.test(m) ? `${m.slice(0, 4)}-${m.slice(4)}` : m)
const budgetCompareColumns = (d: ReportDetail): ReportColumn[] => {
  const months = Array.isArray(d.report.months) ? (d.report.months as unknown[]).map(text) : []
  return [
    col('subject', '费用科目', { format: (item) => (item.parent_seq ? `　${text(item.subject)}` : text(item.subject)) }),
    col('budget_num', '预算（万元）'),
    ...months.map((m) =>
      col(`monthly.${m}`, monthLabel(m), {
        format: (item) => {
          const monthly = (item.monthly ?? {}) as Record<string, unknown>
          return text(monthly[m] ?? 0)
        },
      }),
    ),
    col('actual_num', '实际（万元）'),
    col('diff_num', '差额（万元）'),
  ]
}
const percent = (key: string) => (item: ReportItem) => {
  const v = Number(item[key])
  return Number.isFinite(v) ? `${(v * 100).toFixed(2)}%` : text(item[key])
}

const DESCS: ReportTypeDesc[] = [
  {
    seg: 'budget-compare',
    input: 'project',
    period: projectPeriod,
    figures: projectFigures,
    columns: budgetCompareColumns,
    sources: true,
  },
  {
    seg: 'cost-compare',
    input: 'project',
    period: projectPeriod,
    figures: projectFigures,
    columns: fixed([col('subject', '科目'), col('amount', '金额（元）'), col('ratio', '占比', { format: percent('ratio') })]),
    sources: true,
  },
  {
    seg: 'worktime',
    input: 'project-month',
    period: (r) => [text(r.project_code), text(r.project_name), text(r.report_month)].filter(Boolean).join(' '),
    figures: [fig('project_code', '项目编号'), fig('project_name', '项目名称'), monthFigure, fig('total_hours', '总工时')],
    columns: fixed([
      col('work_log_code', '日志编号'),
      col('member_name', '人员'),
      col('work_date', '日期'),
      col('time_range', '时间段'),
      col('hours', '工时'),
    ]),
    sources: true,
  },
  {
    seg: 'rd-salary-allocation',
    input: 'month',
    period: month,
    figures: [monthFigure],
    columns: fixed([
      col('member_name', '人员'),
      col('project_name', '项目'),
      col('order_number', '订单号'),
      col('rd_hours', '研发工时'),
      col('attendance_hours', '考勤工时'),
      col('ratio', '占比'),
      col('ratio_over_limit', '超出考勤', { format: yesNo('ratio_over_limit') }),
      col('total_salary', '工资合计'),
      col('total_social_insurance', '社保合计'),
      col('total_housing_fund', '公积金合计'),
      col('rd_salary', '研发工资'),
      col('rd_social_insurance', '研发社保'),
      col('rd_housing_fund', '研发公积金'),
    ]),
    sources: true,
  },
  {
    seg: 'rd-cost-center-allocation',
    input: 'month',
    period: month,
    figures: [monthFigure],
    columns: fixed([
      col('cost_center_code', '成本中心编码'),
      col('cost_center_name', '成本中心名称'),
      col('salary_subject_no', '工资科目'),
      col('salary_amount', '工资'),
      col('social_subject_no', '社保科目'),
      col('social_amount', '社保'),
      col('housing_subject_no', '公积金科目'),
      col('housing_amount', '公积金'),
    ]),
  },
  {
    seg: 'rd-labor-cost-summary',
    input: 'month',
    period: month,
    figures: [monthFigure],
    columns: fixed([
      col('order_number', '订单号'),
      col('salary_amount', '工资'),
      col('salary_subject_no', '工资科目'),
      col('social_amount', '社保'),
      col('social_subject_no', '社保科目'),
      col('housing_amount', '公积金'),
      col('housing_subject_no', '公积金科目'),
    ]),
  },
  {
    seg: 'project-headcount',
    input: 'none',
    period: none,
    figures: [],
    // One column per position, in the header's order.
    columns: (d) => {
      const positions = Array.isArray(d.report.positions) ? (d.report.positions as unknown[]).map(text) : []
      return [
        col('project_code', '项目编号'),
        col('project_name', '项目名称'),
        ...positions.map((p) =>
          col(`counts.${p}`, p, {
            format: (item) => {
              const counts = (item.counts ?? {}) as Record<string, unknown>
              return text(counts[p] ?? 0)
            },
          }),
        ),
        col('total', '合计'),
      ]
    },
  },
  {
    seg: 'rd-project-person-ratio',
    input: 'none',
    period: none,
    figures: [],
    columns: fixed([
      col('member_code', '人员编号'),
      col('member_name', '人员'),
      col('department', '部门'),
      col('projects', '涉及项目'),
      col('cost', '人工成本'),
      col('rd_hours', '研发工时'),
      col('attendance_hours', '考勤工时'),
      col('ratio', '占比'),
      col('allocated', '分摊金额'),
      col('ratio_over_limit', '超出考勤', { format: yesNo('ratio_over_limit') }),
    ]),
  },
  {
    seg: 'rd-annual-worktime',
    input: 'year',
    period: (r) => text(r.year),
    figures: [fig('year', '年份')],
    columns: fixed([
      col('member_code', '人员编号'),
      col('member_name', '人员'),
      col('department', '部门'),
      col('projects', '涉及项目'),
      col('annual_hours', '年度工时'),
    ]),
  },
  {
    seg: 'equipment-usage-time',
    input: 'range',
    period: (r) => `${text(r.start_date)} 至 ${text(r.end_date)}`,
    figures: [fig('start_date', '开始日期'), fig('end_date', '结束日期')],
    columns: fixed([col('equipment_code', '设备编号'), col('equipment_name', '设备名称'), col('used_hours', '使用工时')]),
  },
  {
    seg: 'rd-monthly-worktime-summary',
    input: 'month',
    period: month,
    figures: [
      monthFigure,
      fig('member_count', '人数'),
      fig('total_rd_hours', '研发工时合计'),
      fig('total_attendance_hours', '考勤工时合计'),
      fig('ratio', '占比'),
    ],
    columns: fixed([
      col('project_code', '项目编号'),
      col('project_name', '项目名称'),
      col('member_name', '人员'),
      col('order_number', '订单号'),
      col('rd_hours', '研发工时'),
      col('attendance_hours', '考勤工时'),
      col('ratio', '占比'),
    ]),
  },
]

export const REPORT_TYPES: ReadonlyMap<string, ReportTypeDesc> = new Map(DESCS.map((d) => [d.seg, d]))

/** A cell as shown and exported. */
export function cellOf(c: ReportColumn, item: ReportItem): CsvValue {
  return c.format ? c.format(item) : text(item[c.key])
}

/** The table of a report as CSV lines: the column labels, then one line per row. */
export function csvTable(columns: ReportColumn[], items: ReportItem[]): { headers: string[]; rows: CsvValue[][] } {
  return { headers: columns.map((c) => c.label), rows: items.map((it) => columns.map((c) => cellOf(c, it))) }
}

/** Names of the source kinds the drill-down shows. */
export const SOURCE_TYPE_LABELS: Record<string, string> = {
  work_log: '研发日志',
  attendance: '考勤',
  social_security: '工资社保',
  journal_entry: '序时账',
  project_budget: '项目预算',
}

/** The sources of a row grouped by kind, in their order. */
export function groupSources(sources: RowSource[]): { type: string; label: string; items: RowSource[] }[] {
  const out: { type: string; label: string; items: RowSource[] }[] = []
  for (const s of sources) {
    let g = out.find((x) => x.type === s.source_type)
    if (!g) {
      g = { type: s.source_type, label: SOURCE_TYPE_LABELS[s.source_type] ?? s.source_type, items: [] }
      out.push(g)
    }
    g.items.push(s)
  }
  return out
}

/** The labels of meta keys shown in the drill-down. */
export const META_LABELS: Record<string, string> = {
  project_code: '项目编号',
  project_name: '项目',
  work_date: '日期',
  time_range: '时间段',
  hours: '工时',
  order_number: '订单号',
  position: '岗位',
  month: '月份',
  work_hours: '考勤工时',
  salary: '工资',
  social_insurance: '社保',
  housing_fund: '公积金',
}

// What the journal and budget-line sources of the project budget reports carry.
Object.assign(META_LABELS, {
  account_code: '科目编码',
  entry_date: '日期',
  voucher_no: '凭证号',
  summary: '摘要',
  amount: '金额',
  subject: '科目',
  cost_element_name: '成本要素',
  budget_amount: '预算金额',
  seq: '行号',
})

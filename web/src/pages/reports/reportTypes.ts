// What the generic report pages need to know of each report type: the inputs of
// its 生成 dialog, what its list shows as period, the figures of its header and
// the columns of its rows. A report type of the centre gets its pages by an
// entry here.
import type { CsvValue } from '@/utils/csv'
import type { ReportDetail, ReportHeader, ReportItem, RowSource } from '@/api/reports'

/** The inputs of the 生成 dialog. */
export type ReportInput = 'month' | 'project-month' | 'project' | 'year' | 'project-year' | 'range' | 'none'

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
  /** The API's segment when it differs from the page's. */
  api?: string
  input: ReportInput
  /** The list's 期间/项目 cell. */
  period: (report: ReportHeader) => string
  figures: ReportFigure[]
  /** The row columns; some types derive them from the stored header. */
  columns: (detail: ReportDetail) => ReportColumn[]
  /** Rows of this type carry the records they were computed from. */
  sources?: boolean
  /** Total lines shown under the rows, from the stored detail. */
  totals?: (detail: ReportDetail) => { label: string; item: ReportItem }[]
  /** The detail page offers 重新生成 with this body; the reply's id is opened. */
  regenerate?: (report: ReportHeader) => Record<string, unknown>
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
/** The pass-rate summary's column of each standard test item, in the items' order. */
export const PASS_RATE_COLUMNS: [string, string][] = [
  ['stretch_pass_rate', '拉伸试验'],
  ['bend_pass_rate', '弯曲试验'],
  ['impact_pass_rate', '冲击试验'],
  ['metallographic_pass_rate', '金相试验'],
  ['bottom_section_pass_rate', '底（端）部解剖'],
  ['hydrostatic_burst_pass_rate', '水压爆破试验'],
  ['winding_tensile_pass_rate', '缠绕层抗拉强度'],
  ['winding_layer_shear_pass_rate', '缠绕层层间剪切强度'],
  ['ambient_pressure_cycle_pass_rate', '常温压力循环试验'],
  ['chemical_composition_pass_rate', '化学成分分析（铣平面）'],
  ['macro_pass_rate', '低倍'],
  ['cylinder_leak_pass_rate', '气瓶解剖查找漏点'],
]

const yearPeriod: ReportTypeDesc['period'] = (r) => text(r.year)
const taxpayerFigures = [fig('taxpayer_name', '纳税人名称'), fig('taxpayer_id', '纳税人识别号'), fig('period', '所属期间')]
const MONTH_NAMES = ['1月', '2月', '3月', '4月', '5月', '6月', '7月', '8月', '9月', '10月', '11月', '12月']
/** A stored amounts object shown as one more row under the table. */
const totalLine = (label: string, v: unknown) => ({ label, item: { id: 0, report_id: 0, ...((v ?? {}) as object) } as ReportItem })

// The auxiliary ledger's and summary's category columns.
const categoryColumns = [
  col('labor_amount', '人员人工费用'),
  col('direct_input_amount', '直接投入费用'),
  col('depreciation_amount', '折旧费用'),
  col('amortization_amount', '无形资产摊销'),
  col('design_amount', '新产品设计费等'),
]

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
  // The product reports.
  {
    seg: 'rd-product-trial',
    input: 'none',
    period: none,
    figures: [],
    columns: fixed([
      col('project_code', '项目编号'),
      col('project_name', '项目名称'),
      col('project_type', '项目类型'),
      col('rd_form_count', '研发预估产品数'),
      col('trial_product_qty', '试制入库数量'),
      col('material_cost', '材料费'),
      col('ratio', '材料费占比'),
    ]),
  },
  {
    seg: 'rd-product-trial-pass-rate',
    input: 'project',
    period: (r) => [text(r.project_code), text(r.project_name)].filter(Boolean).join(' '),
    figures: [fig('project_code', '项目编号'), fig('project_name', '项目名称')],
    columns: fixed([
      col('test_item', '试验项目'),
      col('test_standard', '试验标准'),
      col('test_qty', '试验数量'),
      col('qualified_qty', '合格数量'),
      col('unqualified_qty', '不合格数量'),
      col('pass_rate', '合格率'),
    ]),
  },
  {
    seg: 'rd-product-trial-pass-rate-summary',
    input: 'none',
    period: none,
    figures: [],
    columns: fixed([
      col('project_code', '项目编号'),
      col('project_name', '项目名称'),
      ...PASS_RATE_COLUMNS.map(([key, label]) => col(key, label)),
    ]),
  },
  {
    seg: 'rd-product-destination',
    input: 'none',
    period: none,
    figures: [],
    columns: fixed([
      col('project_code', '项目编号'),
      col('project_name', '项目名称'),
      col('estimated_qty', '研发预估数量'),
      col('inbound_qty', '入库数量'),
      col('sample_qty', '样品领用'),
      col('sale_qty', '销售转出'),
      col('scrap_qty', '报废转出'),
      col('remaining_qty', '结存数量'),
    ]),
  },
  // ledger-reports
  {
    seg: 'rd-aux',
    api: 'rd-aux-ledger',
    input: 'project-year',
    period: (r) => [text(r.year), text(r.project_code), text(r.project_name), text(r.expense_type)].filter(Boolean).join(' '),
    figures: [
      fig('project_code', '项目编号'),
      fig('project_name', '项目名称'),
      fig('expense_type', '支出类型'),
      fig('completion_status', '完成情况'),
      ...taxpayerFigures,
      fig('end_time', '截止日期'),
    ],
    columns: fixed([
      col('entry_date', '日期'),
      col('voucher_no', '凭证号'),
      col('summary', '摘要'),
      col('accounting_amount', '会计凭证记载金额'),
      col('tax_amount', '税法规定的归集金额'),
      ...categoryColumns,
      col('other_amount', '其他相关费用'),
      col('entrusted_domestic_amount', '委托境内机构或个人'),
      col('entrusted_overseas_amount', '委托境外机构'),
    ]),
    sources: true,
    totals: (d) => [totalLine('合计', (d as ReportDetail & { total?: unknown }).total)],
    regenerate: (r) => ({
      project_id: r.project_id ?? null,
      year: text(r.year),
      preferred_project_id: r.project_id ?? null,
      preferred_expense_type: text(r.expense_type),
    }),
  },
  {
    seg: 'rd-aux-summary',
    input: 'year',
    period: yearPeriod,
    figures: taxpayerFigures,
    columns: fixed([
      col('project_code', '项目编号'),
      col('project_name', '项目名称'),
      col('completion_status', '完成情况'),
      col('expense_type', '支出类型'),
      col('allowed_deduction_total', '允许扣除金额合计'),
      ...categoryColumns,
      col('first_five_subtotal', '前五项小计'),
      col('other_amount', '其他相关费用'),
      col('other_limited_amount', '其他相关费用限额'),
      col('entrusted_domestic_amount', '委托境内机构或个人'),
      col('entrusted_domestic_allowed_amount', '委托境内允许扣除（80%）'),
      col('entrusted_overseas_amount', '委托境外机构'),
      col('entrusted_overseas_limited_amount', '委托境外限额'),
    ]),
    sources: true,
    totals: (d) => {
      const s = ((d as ReportDetail & { summary?: Record<string, unknown> }).summary ?? {}) as Record<string, unknown>
      return [totalLine('资本化合计', s.capitalized), totalLine('费用化合计', s.expensed), totalLine('合计', s.total)]
    },
  },
  {
    seg: 'rd-annual-expense-summary',
    input: 'year',
    period: yearPeriod,
    figures: [fig('year', '统计年度')],
    columns: fixed([
      col('item_name', '项目'),
      ...MONTH_NAMES.map((m, i) =>
        col(`months.${i}`, m, { format: (item) => text(Array.isArray(item.months) ? (item.months as unknown[])[i] : '') }),
      ),
      col('total', '合计'),
    ]),
  },
  {
    seg: 'rd-monthly-expense-ledger',
    input: 'month',
    period: month,
    figures: [monthFigure],
    columns: fixed([
      col('project_code', '项目编号'),
      col('project_name', '项目名称'),
      col('order_numbers', '订单号'),
      col('nature', '性质', { format: (item) => ({ capitalized: '资本化', expensed: '费用化' })[text(item.nature)] ?? '' }),
      col('owner_name', '负责人'),
      col('start_time', '开始时间'),
      col('end_time', '结束时间'),
      col('budget', '预算'),
      col('opening_balance', '年初余额'),
      col('year_increase', '本年增加'),
      col('month_increase', '本月增加'),
      col('intangible_asset', '转无形资产'),
      col('year_profit_loss', '本年转损益'),
      col('month_profit_loss', '本月转损益'),
      col('closing_balance', '期末余额'),
      col('cumulative_amount', '累计发生额'),
    ]),
  },
  // end ledger-reports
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
  account_code: '科目编码',
  entry_date: '日期',
  voucher_no: '凭证号',
  summary: '摘要',
  amount: '金额',
  expense_type: '支出类型',
  summary_bucket: '费用类别',
}

/** Who generated a stored report (the auxiliary ledger keeps it as its creator). */
export function generatorOf(r: ReportHeader): string {
  return text(r.generated_by) || text(r.creator)
}

/** The API segment of a page's report type. */
export function apiSegOf(seg: string): string {
  return REPORT_TYPES.get(seg)?.api ?? seg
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

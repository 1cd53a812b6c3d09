import { describe, expect, it } from 'vitest'
import { sourceMeta } from '@/api/reports'
import { REPORT_TYPES, csvTable, groupSources } from '@/pages/reports/reportTypes'

describe('report type descriptions', () => {
  it('give the headcount one column per position of the header, in its order, with 0 for a missing count', () => {
    const desc = REPORT_TYPES.get('project-headcount')!
    const detail = {
      report: { id: 1, report_no: 'PH-2025-01', generated_by: 'a', created_by: 1, created_at: '', positions: ['工程师', '未填写'] },
      items: [{ id: 5, report_id: 1, project_code: 'P1', project_name: '甲', counts: { 工程师: 2 }, total: 2 }],
    }
    const { headers, rows } = csvTable(desc.columns(detail), detail.items)
    expect(headers).toEqual(['项目编号', '项目名称', '工程师', '未填写', '合计'])
    expect(rows).toEqual([['P1', '甲', '2', '0', '2']])
  })

  it('give the budget compare one column per month of the header and the cost compare percentages', () => {
    const desc = REPORT_TYPES.get('budget-compare')!
    const detail = {
      report: { id: 1, report_no: 'BC-2025-01', generated_by: 'a', created_by: 1, created_at: '', months: ['202403', '202404'], project_code: 'P1', project_name: '甲' },
      items: [
        { id: 5, report_id: 1, subject: '直接投入费用', parent_seq: 0, budget_num: 3, monthly: { '202404': 1.5 }, actual_num: 1.5, diff_num: 1.5 },
        { id: 6, report_id: 1, subject: '设备费', parent_seq: 2, budget_num: 0, monthly: {}, actual_num: 0, diff_num: 0 },
      ],
    }
    const { headers, rows } = csvTable(desc.columns(detail), detail.items)
    expect(headers).toEqual(['费用科目', '预算（万元）', '2024-03', '2024-04', '实际（万元）', '差额（万元）'])
    expect(rows).toEqual([
      ['直接投入费用', '3', '0', '1.5', '1.5', '1.5'],
      ['　设备费', '0', '0', '0', '0', '0'],
    ])
    expect(desc.period(detail.report)).toBe('P1 甲')
    const cost = REPORT_TYPES.get('cost-compare')!
    const share = cost.columns(detail).find((c) => c.key === 'ratio')!
    expect(share.format!({ id: 1, report_id: 1, ratio: 0.3333 })).toBe('33.33%')
  })

  it('show flags as 是/否 and periods per type', () => {
    const ratio = REPORT_TYPES.get('rd-project-person-ratio')!
    const d = { report: { id: 1, report_no: '', generated_by: '', created_by: null, created_at: '' }, items: [] }
    const flag = ratio.columns(d).find((c) => c.key === 'ratio_over_limit')!
    expect(flag.format!({ id: 1, report_id: 1, ratio_over_limit: true })).toBe('是')
    expect(REPORT_TYPES.get('equipment-usage-time')!.period({ ...d.report, start_date: '2025-01-01', end_date: '2025-03-31' })).toBe(
      '2025-01-01 至 2025-03-31',
    )
    expect(ratio.period(d.report)).toBe('—')
  })

  it('group row sources by kind in their order and read their meta', () => {
    const s = (id: number, source_type: string, meta_json = '') => ({
      id, report_row_id: 1, source_type, source_id: id, source_sub_id: '', source_code: '', meta_json,
    })
    const groups = groupSources([s(1, 'work_log'), s(2, 'attendance'), s(3, 'attendance'), s(4, 'social_security')])
    expect(groups.map((g) => [g.label, g.items.length])).toEqual([['研发日志', 1], ['考勤', 2], ['工资社保', 1]])
    expect(sourceMeta(s(1, 'x', '{"hours":1.5}'))).toEqual({ hours: 1.5 })
    expect(sourceMeta(s(1, 'x', 'not json'))).toEqual({})
  })
})

import { describe, expect, it } from 'vitest'
import { REPORT_TYPES, apiSegOf, csvTable, generatorOf } from '@/pages/reports/reportTypes'

const head = { id: 9, report_no: 'RX-2025-01', generated_by: 'a', created_by: 1, created_at: '' }

describe('journal report descriptions', () => {
  it('serve the ledger page from the ledger routes and regenerate the shown ledger', () => {
    expect(apiSegOf('rd-aux')).toBe('rd-aux-ledger')
    expect(apiSegOf('rd-aux-summary')).toBe('rd-aux-summary')
    expect(generatorOf({ ...head, generated_by: '', creator: '张三' })).toBe('张三')
    expect(generatorOf(head)).toBe('a')
    const ledger = REPORT_TYPES.get('rd-aux')!
    expect(ledger.input).toBe('project-year')
    expect(ledger.regenerate!({ ...head, project_id: 7, year: '2025', expense_type: '资本化' })).toEqual({
      project_id: 7,
      year: '2025',
      preferred_project_id: 7,
      preferred_expense_type: '资本化',
    })
    const d = {
      report: head,
      items: [],
      total: { accounting_amount: 25, labor_amount: 20 },
    }
    const [total] = ledger.totals!(d)
    const cols = ledger.columns(d)
    const { rows } = csvTable(cols, [total.item])
    expect(total.label).toBe('合计')
    expect(rows[0][cols.findIndex((c) => c.key === 'accounting_amount')]).toBe('25')
  })

  it('show the annual summary month by month and the summary totals by expense type', () => {
    const annual = REPORT_TYPES.get('rd-annual-expense-summary')!
    const d = { report: head, items: [] }
    const item = { id: 1, report_id: 9, item_name: '资本化', months: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12.5], total: 78.5 }
    const { headers, rows } = csvTable(annual.columns(d), [item])
    expect(headers.slice(0, 3)).toEqual(['项目', '1月', '2月'])
    expect(rows[0].slice(-2)).toEqual(['12.5', '78.5'])
    const summary = REPORT_TYPES.get('rd-aux-summary')!
    const labels = summary.totals!({ ...d, summary: { capitalized: {}, expensed: {}, total: { labor_amount: 3 } } } as never)
    expect(labels.map((l) => l.label)).toEqual(['资本化合计', '费用化合计', '合计'])
    expect(REPORT_TYPES.get('rd-monthly-expense-ledger')!.columns(d).find((c) => c.key === 'nature')!.format!({ id: 1, report_id: 1, nature: 'expensed' })).toBe('费用化')
  })
})

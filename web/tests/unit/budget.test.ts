import { describe, expect, it } from 'vitest'
import { budgetTotals, formatAmount, parseAmount, round2, validAmount, type SheetLine } from '@/utils/budget'
import { budgetLines, budgetRows, generatedLines } from '@/pages/project-sheets/budgetLines'
import type { BudgetItem } from '@/api/projectSheets'

const subject = (s: string, amount: string): SheetLine => ({ subject: s, amount })
const detail = (parent: string, s: string, amount: string): SheetLine => ({ subject: s, amount, parent })

describe('budget amounts', () => {
  it.each([
    ['20.005', '20.01'],
    ['-0.125', '-0.13'],
    ['0.0049', '0'],
    ['1,5', '0'], // not a number: counts 0
    ['', '0'],
    ['+7.5', '7.5'],
  ])('%s rounds to %s', (text, want) => {
    expect(formatAmount(round2(parseAmount(text)))).toBe(want)
  })

  it.each([
    ['', true],
    ['12.3456', true],
    ['-3', true],
    ['12.34567', false],
    ['1e3', false],
    ['abc', false],
  ])('%s valid: %s', (text, ok) => {
    expect(validAmount(text)).toBe(ok)
  })
})

describe('budget totals', () => {
  it.each([
    ['details drive their subject', [subject('直接投入费用', '100'), detail('直接投入费用', '设备费', '30'), detail('直接投入费用', '材料费', '20.005')], '50.01', true],
    ['zero details leave the own amount', [subject('直接投入费用', '100'), detail('直接投入费用', '设备费', '0')], '100', false],
    ['a subject on two lines counts once', [subject('其他相关费用', '10'), subject('其他相关费用', '5')], '15', false],
    ['a non-zero detail replaces the own lines', [subject('其他相关费用', '10'), subject('其他相关费用', '5'), detail('其他相关费用', '其他费', '2')], '2', true],
    ['details that are no preset are ignored', [subject('直接投入费用', '4'), detail('直接投入费用', '差旅费', '9')], '4', false],
  ] as [string, SheetLine[], string, boolean][])('%s', (_name, lines, want, driven) => {
    const t = budgetTotals(lines)
    expect(formatAmount(t.subjects[0].total)).toBe(want)
    expect(t.subjects[0].detailDriven).toBe(driven)
    expect(formatAmount(t.total)).toBe(want)
  })
})

describe('budget sheet lines', () => {
  const item = (id: number, subjectName: string, amount: number | string, parent: number | null = null): BudgetItem => ({
    id,
    project_id: 1,
    sheet_type: 'budget',
    parent_id: parent,
    seq: id,
    subject: subjectName,
    amount,
  })

  it('puts stored amounts on the standard lines and keeps other subjects', () => {
    const lines = budgetLines([item(1, '直接投入费用', 100), item(2, '设备费', 30, 1), item(3, '自定义科目', '1.5'), item(4, '自定义科目', 2)])
    expect(lines.filter((l) => l.parent === undefined).map((l) => l.subject)).toEqual([
      '人员人工费用',
      '直接投入费用',
      '折旧费用',
      '无形资产摊销',
      '新产品设计费等',
      '其他相关费用',
      '委托研发',
      '自定义科目',
    ])
    expect(lines.find((l) => l.subject === '直接投入费用')?.amount).toBe('100')
    expect(lines.find((l) => l.parent === '直接投入费用' && l.subject === '设备费')?.amount).toBe('30')
    expect(lines.find((l) => l.subject === '自定义科目')?.amount).toBe('3.5')
    expect(lines).toHaveLength(7 + 5 + 3 + 1)
  })

  it('numbers the save rows in page order with the details under their subject', () => {
    const rows = budgetRows(budgetLines([]))
    expect(rows.map((r) => r.seq)).toEqual(rows.map((_r, i) => i + 1))
    const direct = rows.find((r) => r.subject === '直接投入费用')!
    expect(rows.filter((r) => r.parent_seq === direct.seq).map((r) => r.subject)).toEqual(['设备费', '材料费', '测试化验加工费', '燃料动力费', '其他'])
    expect(rows.every((r) => r.amount === '0')).toBe(true)
  })

  it('fills the lines from a proposed final budget, details under their subject', () => {
    const details = ['设备费', '材料费', '测试化验加工费', '燃料动力费', '其他']
    const proposed = [
      { seq: 1, subject: '人员人工费用', amount: 1.74, parent_seq: 0 },
      { seq: 2, subject: '直接投入费用', amount: 0.5, parent_seq: 0 },
      ...details.map((d, i) => ({ seq: 3 + i, subject: d, amount: d === '材料费' ? 0.5 : 0, parent_seq: 2 })),
      { seq: 8, subject: '委托研发', amount: '2', parent_seq: 0 },
    ]
    const lines = generatedLines(proposed)
    expect(lines.find((l) => l.subject === '人员人工费用')?.amount).toBe('1.74')
    expect(lines.find((l) => l.parent === '直接投入费用' && l.subject === '材料费')?.amount).toBe('0.5')
    expect(lines.find((l) => l.parent === '直接投入费用' && l.subject === '设备费')?.amount).toBe('0')
    expect(lines.find((l) => l.subject === '委托研发')?.amount).toBe('2')
    // Saved as any sheet: the details keep their subject's number.
    const rows = budgetRows(lines)
    const direct = rows.find((r) => r.subject === '直接投入费用')!
    expect(rows.find((r) => r.subject === '材料费')).toMatchObject({ amount: '0.5', parent_seq: direct.seq })
    expect(lines).toHaveLength(15)
  })
})

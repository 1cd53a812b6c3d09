import { describe, expect, it } from 'vitest'
import { nextTick, shallowRef } from 'vue'
import { lastPage, pageRows, sortRows, useRowPages } from '@/components/rowPages'
import { latestMonthWithRows, monthOf, monthRange, shiftMonth } from '@/components/periods'

interface Row {
  id: number
  name: string
  hours: number | null
}

const rows: Row[] = Array.from({ length: 125 }, (_, i) => ({ id: i + 1, name: `员工${(i % 7) + 1}`, hours: i % 10 === 0 ? null : i % 9 }))

describe('row pages', () => {
  it('give one page of every row, with the count of all of them', async () => {
    const source = shallowRef(rows)
    const p = useRowPages(() => source.value, { pageSize: 50 })
    expect(p.total.value).toBe(125)
    expect(p.shown.value.map((r) => r.id)).toEqual(rows.slice(0, 50).map((r) => r.id))
    p.onPage(3)
    expect(p.shown.value.map((r) => r.id)).toEqual([101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125])
    expect(p.offset.value).toBe(100)
    p.onPage(9)
    expect(p.page.value).toBe(3)
    p.onPageSize(20)
    expect(p.page.value).toBe(1)
    expect(p.shown.value).toHaveLength(20)

    // A reload that leaves fewer rows moves a page past the end back to the last one.
    p.onPage(7)
    source.value = rows.slice(0, 45)
    await nextTick()
    expect(p.page.value).toBe(3)
    expect(p.shown.value.map((r) => r.id)).toEqual([41, 42, 43, 44, 45])
  })

  it('show a new query from its first page, while a reload of the same query keeps the page', async () => {
    const source = shallowRef(rows)
    const query = shallowRef<object>({ project_id: '' })
    const p = useRowPages(() => source.value, { pageSize: 10, query: () => query.value })
    p.onPage(9)
    source.value = rows.slice()
    await nextTick()
    expect(p.page.value).toBe(9)
    // Another query answering as many rows, then one answering fewer than the page reached.
    query.value = { project_id: 3 }
    source.value = rows.slice()
    await nextTick()
    expect(p.page.value).toBe(1)
    p.onPage(9)
    query.value = { project_id: 4 }
    source.value = rows.slice(0, 30)
    await nextTick()
    expect(p.page.value).toBe(1)
  })

  it('filter and sort over all rows, not over the page shown', async () => {
    const keyword = shallowRef('')
    const p = useRowPages(() => rows, {
      pageSize: 10,
      filter: () => (keyword.value ? (r: Row) => r.name === keyword.value : null),
    })
    p.onPage(4)
    keyword.value = '员工3'
    await nextTick()
    expect(p.page.value).toBe(1)
    expect(p.total.value).toBe(18)
    expect(p.filtered.value.every((r) => r.name === '员工3')).toBe(true)

    p.onSort({ prop: 'hours', order: 'descending' })
    const hours = p.sorted.value.map((r) => r.hours)
    expect(hours.slice(0, 3)).toEqual([8, 8, 7])
    // Blank cells come last in both orders.
    expect(hours.slice(-1)).toEqual([null])
    expect(p.shown.value.map((r) => r.hours)).toEqual(hours.slice(0, 10))
    p.onSort({ prop: 'hours', order: null })
    expect(p.sorted.value.map((r) => r.id)).toEqual(p.filtered.value.map((r) => r.id))
  })

  it.each([
    ['numbers by value', [10, 9, 100], 'ascending', [9, 10, 100]],
    ['codes with digit runs by value', ['RZ-2025-10', 'RZ-2025-9', 'RZ-2025-100'], 'ascending', ['RZ-2025-9', 'RZ-2025-10', 'RZ-2025-100']],
    ['blanks last when descending', ['b', '', 'a', null], 'descending', ['b', 'a', '', null]],
    ['equal cells keep their order', ['x', 'x', 'x'], 'descending', ['x', 'x', 'x']],
  ] as [string, unknown[], 'ascending' | 'descending', unknown[]][])('sort %s', (_name, values, order, expected) => {
    const input = values.map((v, i) => ({ i, v }))
    const out = sortRows(input, { prop: 'v', order })
    expect(out.map((r) => r.v)).toEqual(expected)
    expect(input.map((r) => r.i)).toEqual(values.map((_, i) => i))
    if (_name.startsWith('equal')) expect(out.map((r) => r.i)).toEqual([0, 1, 2])
  })

  it('count pages of an empty list as one', () => {
    expect(lastPage(0, 50)).toBe(1)
    expect(lastPage(101, 50)).toBe(3)
    expect(pageRows([1, 2, 3], 2, 2)).toEqual([3])
  })
})

describe('default periods', () => {
  it.each([
    ['2026-12', -1, '2026-11'],
    ['2026-01', -1, '2025-12'],
    ['2025-12', 1, '2026-01'],
    ['2026-03', -27, '2023-12'],
  ])('%s shifted by %i is %s', (month, steps, expected) => {
    expect(shiftMonth(month, steps)).toBe(expected)
  })

  it('know the month of a day and the days of a month', () => {
    expect(monthOf(new Date(2026, 0, 31))).toBe('2026-01')
    expect(monthRange('2024-02')).toEqual({ start: '2024-02-01', end: '2024-02-29' })
    expect(monthRange('2026-12')).toEqual({ start: '2026-12-01', end: '2026-12-31' })
  })

  it('find the latest month with rows, asking the current month alone, then a few at a time', async () => {
    const held: Record<string, number[]> = { '2026-08': [1, 2], '2026-07': [3], '2025-01': [4] }
    const asked: string[] = []
    const load = async (m: string) => {
      asked.push(m)
      return held[m] ?? []
    }
    // The newest month of a batch wins, though an older one of it has rows too.
    expect(await latestMonthWithRows('2026-12', load)).toEqual({ month: '2026-08', rows: [1, 2] })
    expect(asked).toEqual(['2026-12', '2026-11', '2026-10', '2026-09', '2026-08', '2026-07', '2026-06'])
    asked.length = 0
    held['2026-12'] = [9]
    expect(await latestMonthWithRows('2026-12', load)).toEqual({ month: '2026-12', rows: [9] })
    expect(asked).toEqual(['2026-12'])
  })

  it('stay on the starting month when no month within reach has rows', async () => {
    const asked: string[] = []
    const found = await latestMonthWithRows('2026-12', async (m) => (asked.push(m), m === '2020-01' ? [1] : []), undefined, 12)
    expect(found).toEqual({ month: '2026-12', rows: [] })
    expect(asked).toHaveLength(13)
    expect(asked.at(-1)).toBe('2025-12')
  })

  it('judge a month by what the page counts as rows', async () => {
    // A journal month always answers its opening row: only booked lines count.
    const replies: Record<string, { opening?: boolean }[]> = { '2026-12': [{ opening: true }], '2026-11': [{ opening: true }, {}] }
    const found = await latestMonthWithRows('2026-12', async (m) => replies[m] ?? [], (r) => r.some((x) => !x.opening))
    expect(found.month).toBe('2026-11')
  })
})

// Paging of a list that the server answers whole. A project's year of work
// logs, a month of attendance or a journal period can be thousands of rows:
// the table gets one page of them, while the filter, the sort, the count and
// any totals work over every loaded row.

import { computed, ref, shallowRef, watch, type Ref } from 'vue'
import { PAGE_SIZES, type TableOrder } from './listQuery'

export { PAGE_SIZES }

/** The page size a whole-list table starts with. */
export const ROW_PAGE_SIZE = 20

export interface RowSort {
  prop: string
  order: TableOrder
}

const collator = new Intl.Collator('zh-CN', { numeric: true })

/** Numbers by value, anything else as text (Chinese by pinyin, digit runs by value); blanks last. */
export function compareCells(a: unknown, b: unknown): number {
  const blankA = a === null || a === undefined || a === ''
  const blankB = b === null || b === undefined || b === ''
  if (blankA || blankB) return blankA === blankB ? 0 : blankA ? 1 : -1
  if (typeof a === 'number' && typeof b === 'number') return a - b
  return collator.compare(String(a), String(b))
}

const cellOf = (row: unknown, prop: string): unknown => (row && typeof row === 'object' ? (row as Record<string, unknown>)[prop] : undefined)

/**
 * The rows in the chosen order, as a new array (the rows given stay as they
 * are); rows that compare equal keep their order. Blank cells stay last either way.
 */
export function sortRows<T>(rows: readonly T[], sort: RowSort | null | undefined, valueOf: (row: T, prop: string) => unknown = cellOf): T[] {
  if (!sort || !sort.prop || (sort.order !== 'ascending' && sort.order !== 'descending')) return rows.slice()
  const sign = sort.order === 'descending' ? -1 : 1
  const keyed = rows.map((row, i) => ({ row, i, v: valueOf(row, sort.prop) }))
  keyed.sort((x, y) => {
    const blankX = x.v === null || x.v === undefined || x.v === ''
    const blankY = y.v === null || y.v === undefined || y.v === ''
    if (blankX !== blankY) return blankX ? 1 : -1
    return sign * compareCells(x.v, y.v) || x.i - y.i
  })
  return keyed.map((k) => k.row)
}

/** The last page that holds rows (1 when there are none). */
export function lastPage(total: number, size: number): number {
  return Math.max(1, Math.ceil(total / Math.max(1, size)))
}

/** The rows of one page (pages count from 1). */
export function pageRows<T>(rows: readonly T[], page: number, size: number): T[] {
  const start = (Math.max(1, page) - 1) * size
  return rows.slice(start, start + size)
}

export interface RowPagesOptions<T> {
  /** The filter over the loaded rows; a new filter shows page 1. */
  filter?: () => ((row: T) => boolean) | null | undefined
  /**
   * The query the server answered the rows for (a new object per search). A new
   * query (another project, subject or period) is a new list and shows page 1,
   * where a plain reload of the same rows keeps the page.
   */
  query?: () => unknown
  /** A cell's value to sort by, when the row's own field is not it. */
  sortValue?: (row: T, prop: string) => unknown
  pageSize?: number
}

/** What the row pager drives. */
export interface RowPager {
  page: Ref<number>
  pageSize: Ref<number>
  total: Readonly<Ref<number>>
  onPage(page: number): void
  onPageSize(size: number): void
}

/**
 * One page of the rows the source gives, after the filter and the sort. The
 * source is read as a whole array and never changed; when it is replaced
 * (a reload) the page stays, moved back when it would lie past the end; a
 * new query (opts.query) starts again at page 1.
 */
export function useRowPages<T>(source: () => readonly T[], opts: RowPagesOptions<T> = {}) {
  const page = ref(1)
  const pageSize = ref(opts.pageSize ?? ROW_PAGE_SIZE)
  const sort = shallowRef<RowSort | null>(null)

  const filtered = computed<readonly T[]>(() => {
    const rows = source() ?? []
    const keep = opts.filter?.()
    return keep ? rows.filter(keep) : rows
  })
  const sorted = computed<readonly T[]>(() => (sort.value ? sortRows(filtered.value, sort.value, opts.sortValue) : filtered.value))
  const total = computed(() => filtered.value.length)
  const shown = computed(() => pageRows(sorted.value, page.value, pageSize.value))
  /** The number of rows before the page shown, for a running row number. */
  const offset = computed(() => (page.value - 1) * pageSize.value)

  if (opts.filter) {
    watch(opts.filter, () => {
      page.value = 1
    })
  }
  if (opts.query) {
    watch(opts.query, () => {
      page.value = 1
    })
  }
  watch(total, (n) => {
    const last = lastPage(n, pageSize.value)
    if (page.value > last) page.value = last
  })

  function onPage(p: number): void {
    page.value = Math.min(Math.max(1, p), lastPage(total.value, pageSize.value))
  }
  function onPageSize(size: number): void {
    pageSize.value = size
    page.value = 1
  }
  /** The table's sort-change event (columns marked sortable="custom"). */
  function onSort({ prop, order }: { prop: string | null; order: string | null }): void {
    const o = order === 'ascending' || order === 'descending' ? order : null
    sort.value = o && prop ? { prop, order: o } : null
    page.value = 1
  }

  return { page, pageSize, sort, filtered, sorted, total, shown, offset, onPage, onPageSize, onSort }
}

// The state of a paged, sorted and filtered list page and the query it sends.

import { reactive, ref, type Ref } from 'vue'
import type { ListPage, Query } from '@/api/client'

export const PAGE_SIZES = [10, 20, 50, 100, 200]

export type TableOrder = 'ascending' | 'descending' | null | undefined

/**
 * The server reads "desc" (or "descend") as descending and anything else as
 * ascending, so the table's own words must be translated, not passed on.
 */
export function sortOrderParam(order: TableOrder): 'asc' | 'desc' | undefined {
  if (order === 'descending') return 'desc'
  if (order === 'ascending') return 'asc'
  return undefined
}

export interface ListParams {
  page: number
  pageSize: number
  sortField?: string
  sortOrder?: TableOrder
  filters: Record<string, string | null | undefined>
}

/** The non-blank filters, trimmed. A cleared select holds no text at all, and is left out too. */
export function filterQueryOf(filters: Record<string, string | null | undefined>): Query {
  const q: Query = {}
  for (const [key, value] of Object.entries(filters)) {
    const text = (value ?? '').trim()
    if (text !== '') q[key] = text
  }
  return q
}

/** The list request's query: paging, the sort when one is chosen, and the non-blank filters. */
export function listQueryOf(p: ListParams): Query {
  const q: Query = { page: p.page, page_size: p.pageSize }
  const order = sortOrderParam(p.sortOrder)
  if (p.sortField && order) {
    q.sort_field = p.sortField
    q.sort_order = order
  }
  return { ...q, ...filterQueryOf(p.filters) }
}

/** Why a read failed, as the page says it after 加载失败：(the server's message, or the client's). */
export function failureText(e: unknown): string {
  return e instanceof Error && e.message ? e.message : '请求失败'
}

/** A list's reading: under way, or why the last read failed ('' when it did not). */
export interface ReadState {
  loading: Ref<boolean>
  failure: Ref<string>
  /** Reads again what was asked last. */
  reload(): unknown
}

/** What the list page frame drives: the pager, the filter bar's two buttons, and a failed read. */
export interface ListControls extends ReadState {
  page: Ref<number>
  pageSize: Ref<number>
  total: Ref<number>
  /** The rows shown; a failed read keeps them. */
  rows: { value: readonly unknown[] }
  reload(): Promise<void>
  search(): Promise<void>
  resetFilters(): Promise<void>
  onPage(page: number): Promise<void>
  onPageSize(size: number): Promise<void>
}

/**
 * A list page's rows and controls. Filters apply when searched (page 1);
 * paging and sorting apply at once. A failed load keeps the rows shown and
 * says why until a read succeeds (the client has already shown the failure).
 */
export function useListPage<T>(load: (q: Query) => Promise<ListPage<T>>, filterKeys: string[]) {
  const filters = reactive<Record<string, string | undefined>>(Object.fromEntries(filterKeys.map((k) => [k, ''])))
  const applied = ref<Record<string, string | undefined>>({ ...filters })
  const page = ref(1)
  const pageSize = ref(10)
  const sortField = ref<string | undefined>()
  const sortOrder = ref<TableOrder>(null)
  const rows = ref<T[]>([]) as { value: T[] }
  const total = ref(0)
  const loading = ref(false)
  const failure = ref('')
  let serial = 0

  async function reload(): Promise<void> {
    const mine = ++serial
    loading.value = true
    try {
      const data = await load(
        listQueryOf({ page: page.value, pageSize: pageSize.value, sortField: sortField.value, sortOrder: sortOrder.value, filters: applied.value }),
      )
      if (mine !== serial) return
      failure.value = ''
      rows.value = Array.isArray(data?.items) ? data.items : []
      total.value = typeof data?.total === 'number' ? data.total : rows.value.length
      // A deletion can empty the last page: show the page that now is last.
      const last = Math.max(1, Math.ceil(total.value / pageSize.value))
      if (rows.value.length === 0 && total.value > 0 && page.value > last) {
        page.value = last
        await reload()
      }
    } catch (e) {
      if (mine === serial) failure.value = failureText(e)
    } finally {
      if (mine === serial) loading.value = false
    }
  }

  function search(): Promise<void> {
    applied.value = { ...filters }
    page.value = 1
    return reload()
  }

  function resetFilters(): Promise<void> {
    for (const k of filterKeys) filters[k] = ''
    return search()
  }

  function onSort({ prop, order }: { prop: string | null; order: string | null }): Promise<void> {
    const o = order === 'ascending' || order === 'descending' ? order : null
    sortField.value = o && prop ? prop : undefined
    sortOrder.value = o
    page.value = 1
    return reload()
  }

  function onPage(p: number): Promise<void> {
    page.value = p
    return reload()
  }

  function onPageSize(size: number): Promise<void> {
    pageSize.value = size
    page.value = 1
    return reload()
  }

  /** The filters of the rows shown (those last searched), for a whole-list export. */
  function appliedQuery(): Query {
    return filterQueryOf(applied.value)
  }

  return { filters, page, pageSize, rows, total, loading, failure, reload, search, resetFilters, onSort, onPage, onPageSize, appliedQuery }
}

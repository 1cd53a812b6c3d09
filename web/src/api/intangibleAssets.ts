import { del, get, post, put, type ListPage, type Query } from './client'

/** One registered intangible asset of the current organisation. */
export interface IntangibleAsset {
  id: number
  org_id: number | null
  order_number: string
  description: string
  asset_name: string
  asset_code: string
  amount: number
  capitalization_date: string
  created_at?: string
  updated_at?: string
}

export type IntangibleAssetBody = Pick<
  IntangibleAsset,
  'order_number' | 'description' | 'asset_name' | 'asset_code' | 'amount' | 'capitalization_date'
>

const BASE = '/finance/intangible-assets'
const one = (id: number | string) => `${BASE}/${encodeURIComponent(String(id))}`

export const listIntangibleAssets = (query: Query) => get<ListPage<IntangibleAsset>>(BASE, query)
export const getIntangibleAsset = (id: number | string) => get<IntangibleAsset>(one(id))
export const createIntangibleAsset = (body: IntangibleAssetBody) => post<IntangibleAsset>(BASE, body)
export const updateIntangibleAsset = (id: number | string, body: IntangibleAssetBody) => put<IntangibleAsset>(one(id), body)
export const deleteIntangibleAsset = (id: number | string) => del<{ deleted: boolean }>(one(id))

/** The order numbers of the organisation's projects, one per number, sorted. */
export async function intangibleOrderNumbers(): Promise<string[]> {
  const list = await get<string[]>(`${BASE}/order-numbers`)
  return Array.isArray(list) ? list.filter((s) => typeof s === 'string') : []
}

/** The amount as the form shows it: two places. */
export function formatAmount(v: number | string | null | undefined): string {
  const n = typeof v === 'number' ? v : Number(v)
  return Number.isFinite(n) ? n.toFixed(2) : ''
}

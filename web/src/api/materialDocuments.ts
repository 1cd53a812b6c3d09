// The material documents of a project (收料单, 发料单, 入库单, 出库单): lists by
// type, one document with its lines, drafts, states, and the issue drawn from
// an effective receipt.
import { del, get, post, put } from './client'

export type MaterialDocType = 'receipt' | 'issue' | 'inbound' | 'outbound'

export interface MaterialDocTypeInfo {
  label: string
  /** The form of the catalogue that governs the type. */
  form: string
}

export const MATERIAL_DOC_TYPES: Record<MaterialDocType, MaterialDocTypeInfo> = {
  receipt: { label: '收料单', form: 'material_receipt' },
  issue: { label: '发料单', form: 'material_issue' },
  inbound: { label: '入库单', form: 'material_inbound' },
  outbound: { label: '出库单', form: 'material_outbound' },
}

export const OUTBOUND_DESTINATIONS = ['销售转出', '报废转出', '样品领用']

export function isMaterialDocType(v: unknown): v is MaterialDocType {
  return typeof v === 'string' && Object.prototype.hasOwnProperty.call(MATERIAL_DOC_TYPES, v)
}

export interface IssueDocRef {
  id: number
  code: string
}

export interface MaterialDoc {
  id: number
  org_id: number
  project_id: number
  creator_user_id: number | null
  doc_type: string
  code: string
  voucher_no: string
  parent_id: number | null
  doc_date: string
  status: 'draft' | 'effective'
  template_key: string
  destination: string
  snapshot_url: string
  creator: string
  total_qty: number | string
  total_amount: number | string
  created_at?: string
  updated_at?: string
}

export interface MaterialDocListItem extends MaterialDoc {
  issue_docs: IssueDocRef[] | null
}

export interface MaterialDocItem {
  id?: number
  seq: number
  material_id: number | null
  material_code: string
  material_name: string
  spec: string
  unit: string
  qty: number | string
  price: number | string
  amount?: number | string
}

export interface MaterialDocDetail extends MaterialDoc {
  items: MaterialDocItem[]
  parent_code: string
  issue_docs: IssueDocRef[] | null
  issue_remaining: boolean
}

export interface IssuePreview {
  source_id: number
  source_code: string
  source_doc_date: string
  items: MaterialDocItem[]
}

export interface MaterialDocBody {
  doc_type: string
  doc_date: string
  creator: string
  destination: string
  parent_id?: number | null
  items: MaterialDocItem[]
}

export const listMaterialDocs = (projectId: string | number, docType: string) =>
  get<MaterialDocListItem[]>(`/projects/${projectId}/material-docs`, { doc_type: docType })
export const getMaterialDoc = (id: string | number) => get<MaterialDocDetail>(`/material-docs/${id}`)
export const createMaterialDoc = (projectId: string | number, body: MaterialDocBody) =>
  post<MaterialDoc>(`/projects/${projectId}/material-docs`, body)
export const updateMaterialDoc = (id: string | number, body: MaterialDocBody) => put<MaterialDoc>(`/material-docs/${id}`, body)
export const deleteMaterialDoc = (id: string | number) => del(`/material-docs/${id}`)
export const effectMaterialDoc = (id: string | number) => post<MaterialDoc>(`/material-docs/${id}/effect`)
export const uneffectMaterialDoc = (id: string | number) => post<MaterialDoc>(`/material-docs/${id}/uneffect`)
export const getIssuePreview = (id: string | number) => get<IssuePreview>(`/material-docs/${id}/issue-preview`)
export const materialDocSnapshotRoute = (id: string | number) => `/material-docs/${id}/snapshot`

/**
 * The lines of a save: seq is the line's position from 1, and the amount is
 * left out so that the server computes it from quantity and price.
 */
export function itemsForSave(items: MaterialDocItem[]): MaterialDocItem[] {
  return items.map((it, i) => {
    const { amount: _amount, id: _id, ...rest } = it
    void _amount
    void _id
    const number = (v: number | string) => (String(v).trim() === '' ? 0 : v)
    return { ...rest, seq: i + 1, qty: number(rest.qty), price: number(rest.price) }
  })
}

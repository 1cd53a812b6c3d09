// The project's R&D estimate with the bills of materials of its products, the
// over-issue analysis, the project inventory and the material ledgers (the
// project's and the organisation's), with the receipt import and range delete
// of the organisation's stock page.
import { cleanQuery as clean } from './accounting'
import { del, get, listAll, post, put, uploadPercent } from './client'
import { downloadDateStamp, saveBlob } from '@/utils/download'

export interface EstimateItem {
  id?: number
  seq: number
  material_id?: number | null
  material_code: string
  material_name: string
  spec: string
  unit: string
  qty: number
  price: number
  amount: number
}

export interface Estimate {
  id: number
  code: string
  status: string
  doc_date: string
  creator: string
  total_qty: number
  total_amount: number
  items: EstimateItem[]
}

export interface EstimateBody {
  doc_date: string
  creator: string
  items: EstimateItem[]
}

export interface BomNode {
  id?: number
  seq: number
  material_id?: number | null
  material_code: string
  material_name: string
  spec: string
  unit: string
  qty: number
  children: BomNode[] | null
}

export interface OverIssueItem {
  material_code: string
  material_name: string
  spec: string
  unit: string
  bom_qty: number
  required_qty: number
}

export interface OverIssueProduct {
  product_code: string
  product_name: string
  spec: string
  unit: string
  qty: number
  items: OverIssueItem[]
}

export interface OverIssueRow {
  material_code: string
  material_name: string
  spec: string
  unit: string
  required_qty: number
  issued_qty: number
  diff_qty: number
  over_issued: boolean
}

export interface OverIssueAnalysis {
  products: OverIssueProduct[]
  summary: OverIssueRow[]
  estimate_date: string
}

export interface InventoryRow {
  subject: string
  material_code: string
  material_name: string
  unit: string
  issued_qty: number
  used_qty: number
  balance_qty: number
}

export interface LedgerRow {
  doc_id: number
  doc_type: string
  doc_code: string
  voucher_no: string
  doc_date: string
  project_id: number
  project_name: string
  material_id: number | null
  material_code: string
  material_name: string
  spec: string
  unit: string
  in_qty: number
  in_price: number
  in_amount: number
  out_qty: number
  out_price: number
  out_amount: number
  balance_qty: number
  balance_price: number
  balance_amount: number
}

export interface LedgerQuery {
  account_code?: string
  start_date?: string
  end_date?: string
  project_id?: string | number
}

export interface ReceiveImportResult {
  imported_doc_count: number
  imported_item_count: number
  created_material_count: number
  skipped_row_count: number
}

/** The ledger's 18 columns, as the export writes them. */
export const LEDGER_COLUMNS: [keyof LedgerRow, string][] = [
  ['doc_date', '日期'],
  ['doc_type', '单据类型'],
  ['doc_code', '单据号'],
  ['voucher_no', '凭证编号'],
  ['project_name', '项目名称'],
  ['material_code', '物料编码'],
  ['material_name', '物料名称'],
  ['spec', '规格'],
  ['unit', '单位'],
  ['in_qty', '收到数量'],
  ['in_price', '收到单价'],
  ['in_amount', '收到金额'],
  ['out_qty', '发出数量'],
  ['out_price', '发出单价'],
  ['out_amount', '发出金额'],
  ['balance_qty', '结存数量'],
  ['balance_price', '结存单价'],
  ['balance_amount', '结存金额'],
]

const DOC_TYPE_LABELS: Record<string, string> = { receipt: '收料单', issue: '发料单', inbound: '入库单', outbound: '出库单' }

export function docTypeLabel(t: string): string {
  return DOC_TYPE_LABELS[t] ?? t
}

const pid = (id: number | string) => encodeURIComponent(String(id))

export function getEstimate(project: number | string): Promise<Estimate | null> {
  return get<Estimate | null>(`/projects/${pid(project)}/estimate`)
}

export function saveEstimate(project: number | string, body: EstimateBody): Promise<Estimate> {
  return put<Estimate>(`/projects/${pid(project)}/estimate`, body)
}

export function getBOM(itemId: number): Promise<BomNode[]> {
  return get<BomNode[]>(`/material-doc-items/${itemId}/bom`)
}

export function saveBOM(itemId: number, nodes: BomNode[]): Promise<{ saved: boolean }> {
  return put<{ saved: boolean }>(`/material-doc-items/${itemId}/bom`, nodes)
}

export function getOverIssue(project: number | string): Promise<OverIssueAnalysis> {
  return get<OverIssueAnalysis>(`/projects/${pid(project)}/material-over-issue`)
}

export function getInventory(project: number | string): Promise<InventoryRow[]> {
  return get<InventoryRow[]>(`/projects/${pid(project)}/inventory`)
}

export function listProjectLedger(
  project: number | string,
  q: { subject?: string; material_code?: string; material_name?: string; start_date?: string; end_date?: string },
): Promise<LedgerRow[]> {
  return get<LedgerRow[]>(`/projects/${pid(project)}/material-ledger`, clean(q))
}

export function listLedger(q: LedgerQuery): Promise<LedgerRow[]> {
  return get<LedgerRow[]>('/material-ledger', clean(q))
}

export async function exportLedger(q: LedgerQuery): Promise<void> {
  const blob = await get<unknown>('/material-ledger/export', clean(q), { responseType: 'blob' })
  if (!(blob instanceof Blob)) throw new Error('导出失败：服务器没有返回表格文件')
  saveBlob(blob, `数量金额式明细账_${downloadDateStamp()}.xlsx`)
}

export function importReceipts(file: File, opts: { onProgress?: (percent: number) => void } = {}): Promise<ReceiveImportResult> {
  const form = new FormData()
  form.append('file', file, file.name)
  return post<ReceiveImportResult>('/material-docs/receive/import', form, { onUploadProgress: uploadPercent(opts.onProgress) })
}

export function receiptImportSummary(r: ReceiveImportResult): string {
  const skipped = r.skipped_row_count ? `，跳过 ${r.skipped_row_count} 行` : ''
  return `导入收料单 ${r.imported_doc_count} 张、明细 ${r.imported_item_count} 条，新增物料 ${r.created_material_count} 个${skipped}`
}

export function deleteReceiptRange(q: { start_date: string; end_date: string }): Promise<{ deleted_count: number; skipped_count: number }> {
  return del<{ deleted_count: number; skipped_count: number }>('/material-docs/receive', q)
}

/** The projects the user may open, for the stock page's project filter. */
export function listLedgerProjects(): Promise<{ id: number; code: string; name: string }[]> {
  return listAll<{ id: number; code: string; name: string }>('/projects', {}, { silent: true })
}

import { del, get, post, put, uploadPercent, type Query } from './client'
import { downloadDateStamp, saveBlob } from '@/utils/download'

export interface AccountSubject {
  id: number
  org_id: number | null
  creator_user_id: number | null
  code: string
  name: string
  parent_id: number | null
  level: number
  created_at?: string
  updated_at?: string
}

export interface AccountSubjectBody {
  code: string
  name: string
  parent_id: number | null
  level: number
}

export interface MappedSubject {
  code: string
  path: string
}

export interface MappingRow {
  standard_subject_id: number
  standard_subject_code: string
  standard_subject_name: string
  standard_subject_path: string
  mapped_subjects: MappedSubject[]
  updated_at: string | null
}

export interface JournalEntry {
  id: number
  project_id: number | null
  project_name: string
  account_code: string
  entry_date: string
  voucher_no: string
  summary: string
  order_number: string
  cost_element_name: string
  material_name: string
  qty: number
  debit: number
  credit: number
  direction: string
  balance: number
  is_opening?: boolean
}

export interface JournalQuery {
  account_code?: string
  start_date?: string
  end_date?: string
  order_number?: string
  project_name?: string
  voucher_no?: string
  amount_min?: string
  amount_max?: string
}

export interface JournalImportResult {
  imported_count: number
  created_subject_count: number
  created_material_count: number
}

/** The export's header row; the query table shows the same ten columns. */
export const JOURNAL_COLUMNS = ['日期', '凭证号数', '摘要', '订单号', '成本要素名称', '项目名称', '借方', '贷方', '方向', '余额']

export interface SubjectNode extends AccountSubject {
  label: string
  children: SubjectNode[]
}

/** The flat subject list as a tree: children under their parent, in list (code) order. */
export function subjectTree(rows: AccountSubject[]): SubjectNode[] {
  const nodes = new Map<number, SubjectNode>()
  for (const r of rows) nodes.set(r.id, { ...r, label: `${r.code} ${r.name}`, children: [] })
  const roots: SubjectNode[] = []
  for (const r of rows) {
    const n = nodes.get(r.id)!
    const parent = r.parent_id != null ? nodes.get(r.parent_id) : undefined
    if (parent && parent !== n) parent.children.push(n)
    else roots.push(n)
  }
  return roots
}

export function listAccountSubjects(): Promise<AccountSubject[]> {
  return get<AccountSubject[]>('/account-subjects')
}

export function createAccountSubject(body: AccountSubjectBody): Promise<AccountSubject> {
  return post<AccountSubject>('/account-subjects', body)
}

export function listSubjectMappings(): Promise<MappingRow[]> {
  return get<MappingRow[]>('/account-subject-mappings')
}

export function saveSubjectMappings(id: number | string, items: MappedSubject[]): Promise<{ standard_subject_id: number; mapped_subjects: MappedSubject[] }> {
  return put(`/account-subject-mappings/${encodeURIComponent(String(id))}`, { mapped_subjects: items })
}

export function deleteSubjectMappings(id: number | string): Promise<{ standard_subject_id: number; mapped_subjects: MappedSubject[] }> {
  return del(`/account-subject-mappings/${encodeURIComponent(String(id))}`)
}

/** The query's non-blank values, trimmed. */
export function cleanQuery(q: object): Query {
  const out: Query = {}
  for (const [k, v] of Object.entries(q)) {
    const t = (v ?? '').toString().trim()
    if (t !== '') out[k] = t
  }
  return out
}

export function listJournal(q: JournalQuery): Promise<JournalEntry[]> {
  return get<JournalEntry[]>('/journal-entries', cleanQuery(q))
}

export async function exportJournal(q: JournalQuery): Promise<void> {
  const blob = await get<unknown>('/journal-entries/export', cleanQuery(q), { responseType: 'blob' })
  if (!(blob instanceof Blob)) throw new Error('导出失败：服务器没有返回表格文件')
  saveBlob(blob, `研发支出序时账_${downloadDateStamp()}.xlsx`)
}

export function importJournal(file: File, opts: { onProgress?: (percent: number) => void } = {}): Promise<JournalImportResult> {
  const form = new FormData()
  form.append('file', file, file.name)
  return post<JournalImportResult>('/journal-entries/import', form, { onUploadProgress: uploadPercent(opts.onProgress) })
}

export function deleteJournalRange(q: { account_code: string; start_date: string; end_date: string }): Promise<{ deleted_count: number }> {
  return del<{ deleted_count: number }>('/journal-entries', q)
}

export function journalImportSummary(r: JournalImportResult): string {
  return `导入 ${r.imported_count} 条，新增科目 ${r.created_subject_count} 个，新增物料 ${r.created_material_count} 个`
}

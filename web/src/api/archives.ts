// Archives (档案) bound from project documents, member and report attachments.

import { del, get, post } from './client'

export interface ArchiveCategory {
  key: string
  name: string
  department: string
  archive_count: number
  project_count: number
  report_count: number
}

export interface Archive {
  id: number
  org_id: number | null
  category: string
  code: string
  archive_code: string
  project_id: number
  member_id: number
  report_id: number
  report_count: number
  report_names: string
  project_code: string
  project_name: string
  total_budget: number
  year: string
  start_time: string
  end_time: string
  owner: string
  pages: number
  created_at: string
  updated_at: string
}

export interface ArchiveDocument {
  id: number
  archive_id: number
  source_document_id: number
  category: string
  name: string
  file_url: string
  file_type: string
  cert_type: string
  size: string
  creator: string
  document_created_at: string | null
  created_at: string
  updated_at: string
}

export interface ArchiveSkip {
  member_id?: number
  report_id?: number
  report_no?: string
  name: string
  reason: string
}

export interface BindResult {
  archives: Archive[]
  skipped: ArchiveSkip[]
}

export interface BindRequest {
  category: string
  project_id?: number
  member_ids?: number[]
  report_ids?: number[]
}

/** The categories whose binding the client offers. */
export const BINDABLE_CATEGORIES = ['high-tech', 'personnel', 'accounting'] as const

/**
 * The archive's span as stored: the start and end texts (dates, or the period
 * summary of an accounting archive) joined. They are texts, not time stamps.
 */
export function archiveSpan(a: Pick<Archive, 'start_time' | 'end_time'>): string {
  return [a.start_time, a.end_time].filter((t) => t && t.trim()).join(' 至 ')
}

export function listArchiveCategories(): Promise<ArchiveCategory[]> {
  return get<ArchiveCategory[]>('/archive-categories')
}

export function listArchives(category: string): Promise<Archive[]> {
  return get<Archive[]>('/archives', { category })
}

export function getArchive(id: number): Promise<Archive> {
  return get<Archive>(`/archives/${id}`)
}

export function listArchiveDocuments(id: number): Promise<ArchiveDocument[]> {
  return get<ArchiveDocument[]>(`/archives/${id}/documents`)
}

/**
 * Binds archives. A project binding answers the one archive; personnel and
 * accounting bindings answer their archives with the skipped entries: both
 * come back in the one shape.
 */
export async function bindArchives(req: BindRequest): Promise<BindResult> {
  const reply = await post<Archive | BindResult>('/archives', req)
  if (reply && Array.isArray((reply as BindResult).archives)) {
    const r = reply as BindResult
    return { archives: r.archives, skipped: r.skipped ?? [] }
  }
  return { archives: [reply as Archive], skipped: [] }
}

export function deleteArchive(id: number): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/archives/${id}`)
}

/** Groups the documents by their category, in the order the groups first appear. */
export function groupDocuments(docs: ArchiveDocument[]): { category: string; documents: ArchiveDocument[] }[] {
  const groups = new Map<string, ArchiveDocument[]>()
  for (const d of docs) {
    const key = d.category || '未分类'
    const list = groups.get(key)
    if (list) list.push(d)
    else groups.set(key, [d])
  }
  return [...groups].map(([category, documents]) => ({ category, documents }))
}

/** How the preview shows a document's file: inline PDF, inline image, or a link only. */
export function previewKind(d: Pick<ArchiveDocument, 'file_type'>): 'pdf' | 'image' | 'other' {
  const t = (d.file_type || '').toLowerCase()
  if (t === 'pdf') return 'pdf'
  if (['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'svg'].includes(t)) return 'image'
  return 'other'
}

/** A stored report offered for an accounting archive. */
export interface ArchiveReportOption {
  id: number
  report_type: string
  report_type_label: string
  report_no: string
  project_code: string
  project_name: string
  period_value: string
  expense_type: string
  generated_by: string
  created_at: string
  bindable_count: number
}

export function listArchiveReportOptions(): Promise<ArchiveReportOption[]> {
  return get<ArchiveReportOption[]>('/reports/archive-options')
}

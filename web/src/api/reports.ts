import { del, get, post } from './client'

// The stored reports of the report centre. Every report type answers the same
// three routes under its own path segment; rows and sources are shared.

/** The common fields of a stored report's header; each type adds its own. */
export interface ReportHeader {
  id: number
  report_no: string
  generated_by: string
  created_by: number | null
  created_at: string
  updated_at?: string
  [field: string]: unknown
}

export interface ReportItem {
  id: number
  report_id: number
  [field: string]: unknown
}

export interface ReportDetail {
  report: ReportHeader
  items: ReportItem[]
}

/** One record a stored row was computed from. */
export interface RowSource {
  id: number
  report_row_id: number
  source_type: string
  source_id: number | null
  source_sub_id: string
  source_code: string
  /** Free JSON text chosen by the generator ("" for none). */
  meta_json: string
}

const seg = (s: string) => `/reports/${encodeURIComponent(s)}`

export const listReports = (type: string) => get<ReportHeader[]>(seg(type))
export const getReport = (type: string, id: number | string) =>
  get<ReportDetail>(`${seg(type)}/${encodeURIComponent(String(id))}`)
export const generateReport = (type: string, body: Record<string, unknown> | undefined) =>
  post<{ ok: boolean; id: number }>(`${seg(type)}/generate`, body ?? {})
export const deleteReport = (id: number | string) =>
  del<{ ok: boolean }>(`/reports/aggregate/${encodeURIComponent(String(id))}`)
/** The records behind one row of a report; an answer that is no list gives none. */
export async function listRowSources(reportId: number | string, rowId: number | string): Promise<RowSource[]> {
  const list = await get<RowSource[]>(
    `/reports/aggregate/${encodeURIComponent(String(reportId))}/rows/${encodeURIComponent(String(rowId))}/sources`,
  )
  return Array.isArray(list) ? list : []
}

/** The meta of a source as an object; text that is no JSON object gives {}. */
export function sourceMeta(s: Pick<RowSource, 'meta_json'>): Record<string, unknown> {
  if (!s.meta_json || !s.meta_json.trim()) return {}
  try {
    const v: unknown = JSON.parse(s.meta_json)
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {}
  } catch {
    return {}
  }
}

import { del, get, post, uploadPercent } from './client'

export type HRRecordType = 'attendance' | 'social_security'

export interface HRRecord {
  id: number
  org_id: number | null
  member_id: number | null
  record_type: HRRecordType
  name: string
  position: string
  month: string
  work_date: string
  start_time: string
  end_time: string
  work_hours: number
  remark: string
  salary: number
  social_insurance: number
  housing_fund: number
  created_at?: string
  updated_at?: string
}

export interface HRDeleteCheck {
  blocked: boolean
  message: string
  conflicts: unknown[] | null
}

export interface HRImportResult {
  imported_count: number
  created_member_count: number
  latest_month: string
}

/** The rows to delete: the chosen ids, or else a whole month. */
export type HRDeleteTarget = { ids: number[] } | { month: string }

/** The headers of each import file, in the template's order. */
export const HR_IMPORT_HEADERS: Record<HRRecordType, string[]> = {
  attendance: ['姓名', '日期', '上班时间', '下班时间', '工作时长', '备注'],
  social_security: ['姓名', '月份', '应付工资', '社保金额', '公积金'],
}

export const HR_RECORD_TYPE_LABELS: Record<HRRecordType, string> = {
  attendance: '考勤',
  social_security: '工资社保公积金',
}

const targetQuery = (type: HRRecordType, target: HRDeleteTarget) =>
  'ids' in target ? { record_type: type, ids: target.ids.join(',') } : { record_type: type, month: target.month }

export function listHRRecords(type: HRRecordType, month = ''): Promise<HRRecord[]> {
  return get<HRRecord[]>('/hr-records', month ? { record_type: type, month } : { record_type: type })
}

export function checkHRRecordDelete(type: HRRecordType, target: HRDeleteTarget): Promise<HRDeleteCheck> {
  return get<HRDeleteCheck>('/hr-records/delete-check', targetQuery(type, target))
}

export function deleteHRRecords(type: HRRecordType, target: HRDeleteTarget): Promise<{ deleted_count: number }> {
  return del<{ deleted_count: number }>('/hr-records', targetQuery(type, target))
}

export function importHRRecords(
  type: HRRecordType,
  file: File,
  opts: { silent?: boolean; onProgress?: (percent: number) => void } = {},
): Promise<HRImportResult> {
  const form = new FormData()
  form.append('record_type', type)
  form.append('file', file, file.name)
  return post<HRImportResult>('/hr-records/import', form, { silent: opts.silent, onUploadProgress: uploadPercent(opts.onProgress) })
}

/** The line that reports a finished HR import. */
export function hrImportSummary(r: HRImportResult | null | undefined): string {
  const imported = r?.imported_count ?? 0
  const created = r?.created_member_count ?? 0
  let line = `导入成功：共导入 ${imported} 条`
  if (created > 0) line += `，新建研发人员 ${created} 人`
  if (r?.latest_month) line += `，最新月份 ${r.latest_month}`
  return line
}

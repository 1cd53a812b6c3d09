// Work logs of a project: the daily record of R&D work with its task rows, the
// day's hour budget, the month locks, the weekly hours, the import and the
// phone signing of effective logs.
import { del, get, post, put, uploadPercent, type RequestOptions } from './client'
import { h5Request } from './h5'
import { formatDate } from '@/utils/format'

export interface WorkLogTask {
  id?: number
  work_log_id?: number
  seq: number
  process_id: number | null
  process: string
  equipment_id: number | null
  equipment: string
  done_qty: number
  start_time: string
  end_time: string
  hours: number
  operator_member_id: number | null
  operator: string
  duty_type?: string
  content: string
}

export interface WorkLogSignature {
  signer_name: string
  signature: string
  signed_at: string | null
}

export interface WorkLog {
  id: number
  project_id: number
  creator_user_id: number | null
  code: string
  work_date: string
  plan: string
  order_numbers: string
  product_id: number | null
  product_code: string
  product_name: string
  batch_no: string
  dev_qty: number
  work_content: string
  trial_purpose: string
  process_requirements: string
  material_requisition: string
  trial_situation: string
  status: string
  template_key: string
  snapshot_url: string
  creator: string
  tasks: WorkLogTask[]
  created_at?: string
  updated_at?: string
  signer_total: number
  signer_signed: number
  signatures?: WorkLogSignature[]
  unsigned_signers?: string[]
}

/** The header of the printed sheet. */
export interface WorkLogSheet {
  company_name: string
  project_code: string
  project_name: string
  order_numbers: string
  reporter: string
}

/** What a save sends: the header fields and the rows. */
export type WorkLogBody = Pick<
  WorkLog,
  | 'work_date'
  | 'plan'
  | 'order_numbers'
  | 'product_id'
  | 'product_code'
  | 'product_name'
  | 'batch_no'
  | 'dev_qty'
  | 'work_content'
  | 'trial_purpose'
  | 'process_requirements'
  | 'material_requisition'
  | 'trial_situation'
> & { tasks: WorkLogTask[] }

export interface DailyHoursItem {
  member_id: number | null
  name: string
  start_time: string
  end_time: string
  work_hours: number
  used_hours: number
  last_end_time: string
}

export interface MonthLock {
  month: string
  locked: boolean
  report_type?: string
  report_name?: string
  report_no?: string
  generated_by?: string
  generated_at?: string
}

export interface MaterialRequisition {
  work_date: string
  text: string
  doc_count: number
  item_count: number
}

export type SignStatus = 'none' | 'pending' | 'expired' | 'signed'

export interface SignTask {
  signer_name: string
  status: SignStatus
  sign_url?: string
  expires_at?: string
  signed_at?: string
  lan_only: boolean
  reset?: boolean
}

export interface SignTaskList {
  items: SignTask[]
  signed: number
  total: number
}

export interface ImportWorkLogsResult {
  imported_count: number
  task_count: number
  work_dates: string[]
}

export interface WeekProjectHours {
  project_id: number
  project_name: string
  hours: number
  effective_hours: number
  draft_hours: number
  is_current: boolean
}

export interface WeekWorkPeriod {
  start_time: string
  end_time: string
  project_id: number
  project_name: string
  hours: number
  is_current: boolean
}

export interface WeekDay {
  date: string
  has_attendance: boolean
  available_hours: number
  start_time: string
  end_time: string
  used_hours: number
  effective_hours: number
  draft_hours: number
  remaining_hours: number
  projects: WeekProjectHours[]
  work_periods: WeekWorkPeriod[]
}

export interface WeekMember {
  project_member_id: number
  member_id: number | null
  member_source: string
  name: string
  project_role: string
  has_attendance: boolean
  attendance_days: number
  available_hours: number
  used_hours: number
  effective_hours: number
  draft_hours: number
  remaining_hours: number
  current_project_hours: number
  other_project_hours: number
  projects: WeekProjectHours[]
  days: WeekDay[]
}

export interface EffectiveWeek {
  week_start: string
  week_end: string
  project_id: number
  project_name: string
  members: WeekMember[]
  total_available_hours: number
  total_used_hours: number
  total_effective_hours: number
  total_draft_hours: number
  total_remaining_hours: number
}

/** What the phone page reads through its link. */
export interface H5WorkLog {
  work_log: WorkLog
  sheet: WorkLogSheet
  signer_name: string
  signatures: WorkLogSignature[]
  reserved_signature: string
  reserved_signature_valid: boolean
  reserved_signature_signed_at: string | null
  reserved_signature_expires_at: string | null
}

export type SignMode = 'hand' | 'electronic'

const enc = (v: number | string) => encodeURIComponent(String(v))
const projectPath = (projectId: number | string) => `/projects/${enc(projectId)}/worklogs`
const logPath = (id: number | string) => `/worklogs/${enc(id)}`

/** The logs of a project; `period` is "", a year "2025" or a month "2025-03". */
export async function listWorkLogs(projectId: number | string, period = ''): Promise<WorkLog[]> {
  const rows = await get<WorkLog[]>(projectPath(projectId), period ? { month: period } : undefined)
  return Array.isArray(rows) ? rows : []
}

export function getWorkLog(id: number | string): Promise<{ sheet: WorkLogSheet; work_log: WorkLog }> {
  return get(logPath(id))
}

export function createWorkLog(projectId: number | string, body: WorkLogBody): Promise<WorkLog> {
  return post<WorkLog>(projectPath(projectId), body)
}

export function updateWorkLog(id: number | string, body: WorkLogBody): Promise<WorkLog> {
  return put<WorkLog>(logPath(id), body)
}

/** The edit of a log in a closed month: texts, product and per row process, equipment, quantity and content. */
export function improveWorkLog(id: number | string, body: WorkLogBody): Promise<WorkLog> {
  return put<WorkLog>(`${logPath(id)}/improve`, body)
}

export function deleteWorkLog(id: number | string): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(logPath(id))
}

export function effectWorkLog(id: number | string): Promise<WorkLog> {
  return post<WorkLog>(`${logPath(id)}/effect`)
}

export function uneffectWorkLog(id: number | string): Promise<WorkLog> {
  return post<WorkLog>(`${logPath(id)}/uneffect`)
}

/** The route that stores the picture of an effective log. */
export const workLogSnapshotRoute = (id: number | string) => `${logPath(id)}/snapshot`

export function listSignTasks(id: number | string): Promise<SignTaskList> {
  return get<SignTaskList>(`${logPath(id)}/sign-tasks`)
}

export function issueSignTask(id: number | string, signerName: string): Promise<SignTask> {
  return post<SignTask>(`${logPath(id)}/sign-tasks`, { signer_name: signerName })
}

export async function dailyHours(workDate: string, excludeId?: number | null, opts: RequestOptions = {}): Promise<DailyHoursItem[]> {
  const rows = await get<DailyHoursItem[]>('/worklogs/daily-hours', { work_date: workDate, exclude_work_log_id: excludeId || undefined }, opts)
  return Array.isArray(rows) ? rows : []
}

export function monthLock(month: string, opts: RequestOptions = {}): Promise<MonthLock> {
  return get<MonthLock>('/worklogs/month-lock', { month }, opts)
}

/** The proposed 材料领用 text of a day; read quietly, a failure is the caller's to ignore. */
export function materialRequisition(projectId: number | string, workDate: string): Promise<MaterialRequisition> {
  return get<MaterialRequisition>(`${projectPath(projectId)}/material-requisition`, { work_date: workDate }, { silent: true })
}

export function effectiveWeek(projectId: number | string, weekStart: string): Promise<EffectiveWeek> {
  return get<EffectiveWeek>(`${projectPath(projectId)}/effective-hours`, { week_start: weekStart })
}

export function importWorkLogs(
  projectId: number | string,
  file: File,
  opts: { onProgress?: (percent: number) => void } = {},
): Promise<ImportWorkLogsResult> {
  const form = new FormData()
  form.append('file', file, file.name)
  return post<ImportWorkLogsResult>(`${projectPath(projectId)}/import`, form, {
    kind: 'attachmentUpload',
    onUploadProgress: uploadPercent(opts.onProgress),
  })
}

export function h5WorkLog(token: string): Promise<H5WorkLog> {
  return h5Request<H5WorkLog>('/h5/worklog', token)
}

export function h5SignWorkLog(token: string, body: { signature: string; snapshot: string; mode: SignMode }): Promise<{ signed: boolean }> {
  return h5Request<{ signed: boolean }>('/h5/worklog/sign', token, { method: 'PUT', body })
}

// ---- texts and figures -----------------------------------------------------

/** The headers of the import sheet, in the order the template lists them. */
export const WORKLOG_IMPORT_HEADERS = [
  '工作日期',
  '责任人',
  '操作人员',
  '工序',
  '燃动设备',
  '报废数量',
  '工作时间起',
  '工作时间止',
  '工时',
  '工作内容',
  '订单号',
  '产品编码',
  '产品名称',
  '批次号',
  '研发数量',
  '项目阶段',
  '试制目的',
  '工艺要求',
  '材料领用',
  '试制情况',
  '当天工作内容',
]

/** The day's free texts of a log, in the order the form and the sheet show them. */
export const WORKLOG_TEXT_FIELDS = [
  { key: 'work_content', label: '当天工作内容' },
  { key: 'trial_purpose', label: '试制目的' },
  { key: 'process_requirements', label: '工艺要求' },
  { key: 'material_requisition', label: '材料领用' },
  { key: 'trial_situation', label: '试制情况' },
] as const

/** The columns of a task row after its number, as the form and the sheet head them. */
export const TASK_HEADERS = ['工序', '燃动设备', '报废数量', '工作时间起', '工作时间止', '工时', '操作人员', '工作内容']

export const SIGN_STATUS_LABELS: Record<SignStatus, string> = {
  none: '未发起',
  pending: '待签字',
  expired: '已过期',
  signed: '已签字',
}

export function importSummaryOf(r: ImportWorkLogsResult | null | undefined): string {
  const logs = r?.imported_count ?? 0
  const tasks = r?.task_count ?? 0
  const dates = (r?.work_dates ?? []).join('、')
  return `导入成功：共导入 ${logs} 份日志，${tasks} 条派工行` + (dates ? `（工作日期：${dates}）` : '')
}

/**
 * The single numbers of a project's order-number list: split at line breaks,
 * commas, semicolons and 、 (ASCII and full-width), trimmed, blanks and exact
 * repeats dropped, first order kept.
 */
export function splitOrderNumbers(text: string | null | undefined): string[] {
  const out: string[] = []
  for (const part of (text ?? '').split(/[\r\n,;、，；]/)) {
    const n = part.trim()
    if (n && !out.includes(n)) out.push(n)
  }
  return out
}

/** The month "YYYY-MM" of a work date, or "" when the date does not begin with one. */
export function monthOfDate(date: string | null | undefined): string {
  const m = /^(\d{4})-(0[1-9]|1[0-2])/.exec((date ?? '').trim())
  return m ? `${m[1]}-${m[2]}` : ''
}

/** Hours written with two decimals. */
export const hoursText = (n: number | null | undefined) => (Number.isFinite(Number(n)) ? Number(n) : 0).toFixed(2)

const round2 = (n: number) => Math.round((n + Number.EPSILON) * 100) / 100

/** The sum of a log's row hours, rounded to two places. */
export const totalHours = (tasks: Pick<WorkLogTask, 'hours'>[]) => round2(tasks.reduce((s, t) => s + (Number(t.hours) || 0), 0))

/**
 * The operator of a row as the principal's row names it: the first row's operator,
 * else the log's creator (the printed sheet's 汇报人).
 */
export function reporterOf(log: Pick<WorkLog, 'tasks' | 'creator'>): string {
  const principal = log.tasks.find((t, i) => (t.duty_type ? t.duty_type === 'principal' : i === 0) && t.operator.trim())
  return principal ? principal.operator.trim() : log.creator
}

/**
 * Texts stored by the import carry their line breaks as "<br>" and their
 * special characters escaped; they are shown as plain text with the breaks.
 */
export function plainText(text: string | null | undefined): string {
  return (text ?? '')
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&')
}

/** One person's day while a log is filled: attendance, hours booked elsewhere, this log's and what is left. */
export interface DayBudgetRow {
  member_id: number | null
  name: string
  start_time: string
  end_time: string
  has_attendance: boolean
  work_hours: number
  used_hours: number
  this_hours: number
  remaining_hours: number
  /** This log takes the person past the attendance (or books hours without any). */
  over: boolean
}

interface PersonKey {
  member_id: number | null
  name: string
}

/** The same person: the same member id when both have one, else the same non-empty name. */
function samePerson(a: PersonKey, b: PersonKey): boolean {
  if (a.member_id && b.member_id) return a.member_id === b.member_id
  const n = a.name.trim()
  return n !== '' && n === b.name.trim()
}

/**
 * The day's figures beside the rows being filled: each person of the day (in
 * the server's order) and each operator of the rows who has none, with the
 * rows' hours per person as the server counts them in its budget check.
 */
export function dayBudget(day: DailyHoursItem[], tasks: Pick<WorkLogTask, 'operator_member_id' | 'operator' | 'hours'>[]): DayBudgetRow[] {
  const rows: DayBudgetRow[] = day.map((d) => ({
    member_id: d.member_id,
    name: d.name,
    start_time: d.start_time,
    end_time: d.end_time,
    // The day lists people met only in other logs' rows too; they have no attendance.
    has_attendance: (Number(d.work_hours) || 0) > 0 || (d.start_time ?? '').trim() !== '' || (d.end_time ?? '').trim() !== '',
    work_hours: Number(d.work_hours) || 0,
    used_hours: Number(d.used_hours) || 0,
    this_hours: 0,
    remaining_hours: 0,
    over: false,
  }))
  for (const t of tasks) {
    const key = { member_id: t.operator_member_id, name: t.operator ?? '' }
    if (!key.member_id && !key.name.trim()) continue
    let row = rows.find((r) => samePerson(r, key))
    if (!row) {
      row = {
        member_id: key.member_id,
        name: key.name.trim(),
        start_time: '',
        end_time: '',
        has_attendance: false,
        work_hours: 0,
        used_hours: 0,
        this_hours: 0,
        remaining_hours: 0,
        over: false,
      }
      rows.push(row)
    } else if (!row.name) {
      row.name = key.name.trim()
    }
    row.this_hours += Number(t.hours) || 0
  }
  for (const r of rows) {
    r.this_hours = round2(r.this_hours)
    r.remaining_hours = round2(r.work_hours - r.used_hours - r.this_hours)
    r.over = r.this_hours > 0 && (r.work_hours <= 0 || r.remaining_hours < 0)
  }
  return rows
}

// ---- weeks -------------------------------------------------------------------

function parseDate(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim())
  if (!m) return null
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))
  return d.getMonth() === Number(m[2]) - 1 ? d : null
}

/** The Monday on or before a date (a Sunday belongs to the week before); "" for no date. */
export function mondayOf(text: string): string {
  const d = parseDate(text)
  if (!d) return ''
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7))
  return formatDate(d)
}

/** A date moved by whole days. */
export function addDays(text: string, days: number): string {
  const d = parseDate(text)
  if (!d) return ''
  d.setDate(d.getDate() + days)
  return formatDate(d)
}

export const WEEKDAY_LABELS = ['周一', '周二', '周三', '周四', '周五', '周六', '周日']

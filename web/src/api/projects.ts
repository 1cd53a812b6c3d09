import { del, get, listAll, post, put, type ListPage, type Query, type RequestOptions, uploadPercent } from './client'
import { dispositionFileName, saveBlob } from '@/utils/download'
import { labelOf, type Choice } from '@/utils/format'
import { registerPeople } from './projectSheets'

export interface ProjectOption {
  id: number
  code: string
  name: string
  org_id: number | null
}

/** A project as the server stores it. */
export interface Project {
  id: number
  code: string
  org_id: number | null
  creator_user_id: number | null
  name: string
  apply_unit: string
  credit_code: string
  province: string
  city: string
  district: string
  address: string
  apply_category: string
  budget: number
  field_type: string
  project_type: string
  status: string
  template_key: string
  owner_id: number | null
  start_time: string
  end_time: string
  description: string
  other_participating_units: string
  expected_papers_patents: string
  order_numbers: string
  created_at?: string
  updated_at?: string
}

/** A list row: the project, its manager's name and whether the user holds a grant. */
export interface ProjectRow extends Project {
  owner_name: string
  has_access: boolean
}

export interface ProjectDetail extends Project {
  owner_name: string
}

/** What users type for a project. */
export type ProjectFields = Pick<
  Project,
  | 'name'
  | 'apply_unit'
  | 'credit_code'
  | 'province'
  | 'city'
  | 'district'
  | 'address'
  | 'apply_category'
  | 'budget'
  | 'field_type'
  | 'project_type'
  | 'owner_id'
  | 'start_time'
  | 'end_time'
  | 'description'
>

/** The body of create and update ("status" counts on create only). */
export interface ProjectBody extends ProjectFields {
  status?: string
}

export const PROJECT_STATUSES: Choice[] = [
  { value: 'applying', label: '立项中' },
  { value: 'implementing', label: '实施中' },
  { value: 'accepting', label: '验收中' },
  { value: 'accepted', label: '已验收' },
]

/** 项目级别 and 项目领域 are stored as their chosen values joined by ",". */
export const PROJECT_LEVELS = ['国家计划', '地方计划', '自主研发', '合作研发', '集中研发']
export const PROJECT_FIELDS = ['新技术', '新工艺', '新产品', '新材料', '新装备', '其他应用技术', '国际标准', '行业标准', '地方标准', '企业标准']
export const PROJECT_TYPES = ['基础研究', '试验发展', '应用研究']

export const projectStatusLabel = (v: string | null | undefined) => labelOf(PROJECT_STATUSES, v)

/** The values of a stored list ("a,b"), blanks dropped. */
export function splitValues(text: string | null | undefined): string[] {
  return (text ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '')
}

export const joinValues = (values: string[]) => values.map((s) => s.trim()).filter((s) => s !== '').join(',')

export function listProjects(query: Query): Promise<ListPage<ProjectRow>> {
  return get<ListPage<ProjectRow>>('/projects', query)
}

export function getProject(id: number | string, opts: RequestOptions = {}): Promise<ProjectDetail> {
  return get<ProjectDetail>(`/projects/${encodeURIComponent(String(id))}`, undefined, opts)
}

export function createProject(body: ProjectBody): Promise<Project> {
  return post<Project>('/projects', body)
}

export function updateProject(id: number | string, body: ProjectBody): Promise<Project> {
  return put<Project>(`/projects/${encodeURIComponent(String(id))}`, body)
}

export function updateProjectStatus(id: number | string, status: string): Promise<Project> {
  return put<Project>(`/projects/${encodeURIComponent(String(id))}/status`, { status })
}

export function deleteProject(id: number | string): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/projects/${encodeURIComponent(String(id))}`)
}

export function importProjects(file: File, opts: { onProgress?: (percent: number) => void } = {}): Promise<{ imported_count: number }> {
  const form = new FormData()
  form.append('file', file, file.name)
  return post<{ imported_count: number }>('/projects/import', form, {
    kind: 'attachmentUpload',
    onUploadProgress: uploadPercent(opts.onProgress),
  })
}

async function downloadCsv(path: string, query: Query, fileName: string): Promise<void> {
  const blob = await get<unknown>(path, query, { responseType: 'blob' })
  if (!(blob instanceof Blob)) throw new Error('下载失败：服务器没有返回文件')
  saveBlob(blob, fileName)
}

/** The CSV of every project the list finds with these filters. */
export function exportProjects(query: Query): Promise<void> {
  return downloadCsv('/projects/export', query, '立项信息导出.csv')
}

export function downloadProjectTemplate(): Promise<void> {
  return downloadCsv('/projects/import/template', {}, '立项信息导入模板.csv')
}

// ---- form export -----------------------------------------------------------

export interface ExportForm {
  code: string
  name: string
  /** Exported only within a date window. */
  dated: boolean
}

/** The forms that can be downloaded over all listed projects, in catalogue order. */
export const EXPORT_FORMS: ExportForm[] = [
  { code: 'project_application', name: '立项申请表', dated: false },
  { code: 'project_members', name: '项目成员', dated: false },
  { code: 'project_budget', name: '预算表', dated: false },
  { code: 'project_stage_targets', name: '阶段目标', dated: false },
  { code: 'project_goals', name: '功能目标', dated: false },
  { code: 'material_estimate', name: '研发预估', dated: false },
  { code: 'material_receipt', name: '收料单', dated: true },
  { code: 'material_issue', name: '发料单', dated: true },
  { code: 'material_inbound', name: '入库单', dated: true },
  { code: 'material_outbound', name: '出库单', dated: true },
  { code: 'inspection_doc', name: '检测单', dated: true },
  { code: 'work_log', name: '工作日志', dated: true },
  { code: 'project_final_budget', name: '决算表', dated: false },
  { code: 'project_final_goals', name: '验收功能目标', dated: false },
]

export interface FormExportQuery {
  form: string
  status?: string
  keyword?: string
  start_date?: string
  end_date?: string
}

/** The file name the server gives, else the form's name with today's date. */
export function formExportFallbackName(q: FormExportQuery, today: string): string {
  const name = EXPORT_FORMS.find((f) => f.code === q.form)?.name ?? '表单导出'
  const window = q.start_date && q.end_date ? `_${q.start_date}_${q.end_date}` : ''
  return `${name}${window}_${today}.xlsx`
}

/** GET "/projects/form-export": one form over the listed projects, saved under the server's name. */
export async function downloadFormExport(q: FormExportQuery, today: string): Promise<string> {
  const query: Query = {}
  for (const [k, v] of Object.entries(q)) {
    if (typeof v === 'string' && v.trim() !== '') query[k] = v.trim()
  }
  let fileName = ''
  const blob = await get<unknown>('/projects/form-export', query, {
    responseType: 'blob',
    timeout: 120_000,
    onResponseHeaders: (h) => {
      fileName = dispositionFileName(h.get('content-disposition'))
    },
  })
  if (!(blob instanceof Blob)) throw new Error('下载失败：服务器没有返回文件')
  const name = fileName || formExportFallbackName(q, today)
  saveBlob(blob, name)
  return name
}

/** Every project of the given organisations, granted or not (needs permission_management). */
export function projectOptionsOf(orgIds: number[], opts: RequestOptions = {}): Promise<ProjectOption[]> {
  if (orgIds.length === 0) return Promise.resolve([])
  return listAll<ProjectOption>('/projects/options', { org_ids: orgIds.join(',') }, opts)
}

// ---- project managers ----------------------------------------------------

export interface MemberChoice {
  id: number
  name: string
  code: string
}

/**
 * The members of the current organisation for the manager picker; an empty
 * list, without a message, while the member register is not available.
 */
export function memberChoices(): Promise<MemberChoice[]> {
  return registerPeople()
}

// ---- batch numbers -------------------------------------------------------

export interface ProjectBatch {
  id: number
  org_id: number
  project_id: number
  code: string
  prefix: string
  year: string
  seq: number
  created_by: number | null
  created_at?: string
}

export interface SeqRange {
  start: number
  end: number
}

export interface BatchAvailability {
  prefix: string
  year: string
  used: number[]
  available: SeqRange[]
  used_count: number
  available_count: number
}

export const BATCH_PREFIXES = ['SN', 'SC']

const batchPath = (projectId: number | string) => `/projects/${encodeURIComponent(String(projectId))}/batches`

export function listBatches(projectId: number | string): Promise<ProjectBatch[]> {
  return get<ProjectBatch[]>(batchPath(projectId))
}

export function batchAvailability(projectId: number | string, prefix: string, year: string): Promise<BatchAvailability> {
  return get<BatchAvailability>(`${batchPath(projectId)}/availability`, { prefix, year })
}

export function generateBatch(projectId: number | string, body: { prefix: string; year: string; seq: number }): Promise<ProjectBatch> {
  return post<ProjectBatch>(batchPath(projectId), body)
}

/** "SN" + "26" + 7 -> "SN26007". */
export function batchCode(prefix: string, year: string, seq: number): string {
  return `${prefix}${year}${String(seq).padStart(3, '0')}`
}

/** "3-4" for a range, "6" for a single sequence, with three digits. */
export function rangeLabel(r: SeqRange): string {
  const p = (n: number) => String(n).padStart(3, '0')
  return r.start === r.end ? p(r.start) : `${p(r.start)}-${p(r.end)}`
}

// ---- order numbers -------------------------------------------------------

/** Where one order number is used: work logs, intangible assets or a stored report type. */
export interface OrderNumberUsageSource {
  key: string
  label: string
  count: number
  unit: string
}

export interface OrderNumberUsage {
  order_number: string
  sources: OrderNumberUsageSource[]
}

/** Replaces the project's order numbers; refused while a dropped number is still in use. */
export function updateOrderNumbers(id: number | string, orderNumbers: string): Promise<{ order_numbers: string }> {
  return put<{ order_numbers: string }>(`/projects/${encodeURIComponent(String(id))}/order-numbers`, { order_numbers: orderNumbers })
}

/** The numbers of the project's list that are in use, with their uses. */
export async function orderNumberUsages(id: number | string): Promise<OrderNumberUsage[]> {
  const data = await get<{ usages: OrderNumberUsage[] }>(`/projects/${encodeURIComponent(String(id))}/order-numbers/usage`)
  return Array.isArray(data?.usages) ? data.usages : []
}

/** "工时记录 3 条、研发月度人工成本分配统计 1 张". */
export const usageText = (u: OrderNumberUsage) => u.sources.map((s) => `${s.label} ${s.count} ${s.unit}`).join('、')

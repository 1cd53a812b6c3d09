import { get, post } from './client'
import { saveBlob } from '@/utils/download'

export interface AIAnalysis {
  id: number
  org_id: number | null
  analysis_type: string
  project_name: string
  title: string
  content: string
  status: string
  source_name: string
  external_task_id: string
  external_report_id: string
  stage: string
  progress: number
  error_message: string
  result_file_name: string
  created_at?: string
  updated_at?: string
  report?: unknown
  warnings?: string[]
  has_result_file: boolean
}

export interface ReviewConfig {
  enabled: boolean
  formats: string[]
  max_batch_files: number
  max_file_mb: number
  reason: string
}

export type ExportFormat = 'pdf' | 'docx' | 'json'

/** The analysis types by key, with their titles. */
export const ANALYSIS_TYPE_LABELS: Record<string, string> = {
  repeat: '研发项目重复性分析',
  tax_risk: '研发内容税务风险检测',
  completeness: '过程资料内容完整度检测',
  rd_judgement: '研发判断',
  compliance: '合规与预警',
  consistency: '内容一致性',
}

const STATUS_LABELS: Record<string, string> = {
  queued: '排队中',
  processing: '检测中',
  completed: '已完成',
  completed_with_warnings: '已完成（有提示）',
  failed: '失败',
  cancelled: '已取消',
}

const FINAL = new Set(['completed', 'completed_with_warnings', 'failed', 'cancelled'])

export const analysisTypeLabel = (t: string): string => ANALYSIS_TYPE_LABELS[t] ?? t
/** The service's own statuses are shown as they come. */
export const analysisStatusLabel = (s: string): string => STATUS_LABELS[s] ?? s
export const isFinished = (a: Pick<AIAnalysis, 'status'>): boolean => FINAL.has(a.status)
export const reportReady = (a: Pick<AIAnalysis, 'status'>): boolean =>
  a.status === 'completed' || a.status === 'completed_with_warnings'

/** A fresh random request id (a version-4 UUID), also where crypto.randomUUID is missing. */
export function newRequestId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16))
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`
}

export function listAnalyses(): Promise<AIAnalysis[]> {
  return get<AIAnalysis[]>('/ai-analyses')
}

export function getAnalysis(id: number, opts: { silent?: boolean } = {}): Promise<AIAnalysis> {
  return get<AIAnalysis>(`/ai-analyses/${id}`, undefined, { kind: 'aiAnalysis', silent: opts.silent })
}

export function generateAnalysis(analysisType: string, projectName: string): Promise<AIAnalysis> {
  return post<AIAnalysis>('/ai-analyses/generate', { analysis_type: analysisType, project_name: projectName })
}

export function getReviewConfig(): Promise<ReviewConfig> {
  return get<ReviewConfig>('/ai-analyses/review-config')
}

interface SubmitFields {
  projectName: string
  analysisType: string
}

function reviewForm(fields: SubmitFields): FormData {
  const form = new FormData()
  form.append('project_name', fields.projectName)
  form.append('analysis_type', fields.analysisType)
  form.append('request_id', newRequestId())
  return form
}

/** One document for the single-project pre-check. */
export function submitAudit(file: File, fields: SubmitFields): Promise<AIAnalysis> {
  const form = reviewForm(fields)
  form.append('file', file, file.name)
  return post<AIAnalysis>('/ai-analyses/audit-reviews', form, { kind: 'aiReview' })
}

/** Several documents for the duplicate comparison. */
export function submitBatch(files: File[], fields: SubmitFields): Promise<AIAnalysis> {
  const form = reviewForm(fields)
  for (const f of files) form.append('files', f, f.name)
  return post<AIAnalysis>('/ai-analyses/batch-reviews', form, { kind: 'aiReview' })
}

/** The result PDF, for the inline viewer. */
export async function fetchResultPdf(id: number): Promise<Blob> {
  const blob = await get<unknown>(`/ai-analyses/${id}/file`, undefined, { kind: 'aiResultDownload', responseType: 'blob' })
  if (!(blob instanceof Blob)) throw new Error('下载失败：服务器没有返回文件')
  return blob
}

export async function exportReport(a: Pick<AIAnalysis, 'id' | 'title'>, format: ExportFormat): Promise<void> {
  const blob = await get<unknown>(`/ai-analyses/${a.id}/export/${format}`, undefined, {
    kind: 'aiResultDownload',
    responseType: 'blob',
  })
  if (!(blob instanceof Blob)) throw new Error('下载失败：服务器没有返回文件')
  saveBlob(blob, `${a.title || '栎评报告'}.${format}`)
}

/** Why the files cannot be sent, or "" when they can. */
export function checkReviewFiles(files: File[], cfg: ReviewConfig, least: number, most: number): string {
  if (files.length < least) return `至少选择 ${least} 份文件`
  if (files.length > most) return `一次最多上传 ${most} 份文件`
  for (const f of files) {
    const dot = f.name.lastIndexOf('.')
    const ext = dot < 0 ? '' : f.name.slice(dot).toLowerCase()
    if (ext !== '.pdf' && ext !== '.docx') return '仅支持 PDF 或 DOCX 文件（旧版 .doc 请另存为 .docx）'
    if (f.size === 0) return '文件内容为空'
    if (f.size > cfg.max_file_mb * 1024 * 1024) return `文件不能超过 ${cfg.max_file_mb}MB`
  }
  return ''
}

// A project's documents: uploaded files and online Word documents, their states, the
// enabled templates of a category, the editor configuration and saving as PDF.
import { del, get, post, put } from './client'

export interface ProjectDocument {
  id: number
  project_id: number
  category: string
  name: string
  create_mode: string
  status: 'draft' | 'final' | string
  content: string
  file_url: string
  oss_key: string
  code: string
  cert_type: string
  size: string
  creator: string
  created_at: string
  updated_at: string
}

export interface DocumentBody {
  category: string
  name: string
  create_mode: string
  content?: string
  file_url: string
  code: string
  cert_type?: string
  size: string
  creator?: string
}

export interface EnabledTemplate {
  id: number
  key: string
  group: string
  category: string
  name: string
  remark?: string
}

export interface EditorConfig {
  docserver_base: string
  config: Record<string, unknown>
  readonly: boolean
}

/** The document categories by project stage, in menu order. */
export const DOCUMENT_GROUPS: { label: string; categories: string[] }[] = [
  { label: '立项管理', categories: ['立项报告', '会议纪要', '查新报告', '其他文件'] },
  { label: '实施管理', categories: ['检测测试报告', '采销合同', '项目变更', '阶段性小结', '实施其他文件'] },
  { label: '项目验收', categories: ['验收申请', '验收报告', '项目成果', '验收其他文件'] },
]

/** Kinds of achievement in 项目成果. */
export const CERT_TYPES = ['软著', '专利', '论文', '新产品']

export const MODE_UPLOAD = '上传'
export const MODE_ONLINE = '在线'

export function groupOf(category: string): string {
  return DOCUMENT_GROUPS.find((g) => g.categories.includes(category))?.label ?? ''
}

const pid = (id: number | string) => encodeURIComponent(String(id))

export function listDocuments(projectId: number | string, category: string): Promise<ProjectDocument[]> {
  return get<ProjectDocument[]>(`/projects/${pid(projectId)}/documents`, { category })
}

export function createDocument(projectId: number | string, body: DocumentBody): Promise<ProjectDocument> {
  return post<ProjectDocument>(`/projects/${pid(projectId)}/documents`, body)
}

/** Stores the file with POST /upload; gives its "/uploads/..." address. */
export async function uploadFile(file: File): Promise<string> {
  const form = new FormData()
  form.append('file', file, file.name)
  const reply = await post<{ url: string }>('/upload', form, { kind: 'attachmentUpload' })
  if (!reply || typeof reply.url !== 'string' || !reply.url) throw new Error('上传文件失败')
  return reply.url
}

/** Silent: a server without online documents answers 10005, and the page then hides online creation. */
export function listEnabledTemplates(projectId: number | string, category: string): Promise<EnabledTemplate[]> {
  return get<EnabledTemplate[]>(`/projects/${pid(projectId)}/document-templates`, { category }, { silent: true })
}

export function createOnlineDocument(
  projectId: number | string,
  body: { category: string; template_key: string; cert_type?: string },
): Promise<ProjectDocument> {
  return post<ProjectDocument>(`/projects/${pid(projectId)}/documents/online`, body)
}

export function updateDocument(id: number, body: DocumentBody): Promise<ProjectDocument> {
  return put<ProjectDocument>(`/documents/${id}`, body)
}

export function deleteDocument(id: number): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/documents/${id}`)
}

export function finalizeDocument(id: number): Promise<ProjectDocument> {
  return post<ProjectDocument>(`/documents/${id}/finalize`)
}

export function unfinalizeDocument(id: number): Promise<ProjectDocument> {
  return post<ProjectDocument>(`/documents/${id}/unfinalize`)
}

export function editorConfig(id: number | string): Promise<EditorConfig> {
  return get<EditorConfig>(`/documents/${encodeURIComponent(String(id))}/onlyoffice-config`)
}

export function exportPdf(id: number | string, url: string): Promise<ProjectDocument> {
  return post<ProjectDocument>(`/documents/${encodeURIComponent(String(id))}/export-pdf`, { url })
}

/** The lower-case extension of a document ("." included). */
export function docExtension(d: Pick<ProjectDocument, 'name' | 'file_url'>): string {
  const ext = (s: string) => {
    const sep = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'))
    const dot = s.lastIndexOf('.')
    return dot > sep ? s.slice(dot).toLowerCase() : ''
  }
  return ext(d.name.trim()) || ext(d.file_url.split('?')[0].split('#')[0].trim())
}

/**
 * The address to download an uploaded document from: only a stored upload ("/uploads/"
 * and a file name). The address is whatever a client registered, so anything else (a
 * "javascript:" address, another site) is never offered as a link.
 */
export function downloadUrl(d: Pick<ProjectDocument, 'file_url'>): string {
  const url = d.file_url.trim()
  return /^\/uploads\/[^/\\?#]+$/.test(url) && !url.includes('..') ? url : ''
}

/** Whether the editor can open the document. */
export function editableOnline(d: ProjectDocument): boolean {
  return d.create_mode === MODE_ONLINE || (d.create_mode === MODE_UPLOAD && docExtension(d) === '.docx')
}

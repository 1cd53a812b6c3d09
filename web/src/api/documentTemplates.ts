// Each company's library of .docx templates for project documents: the catalogue by
// category with the enabled set, uploads, file replacement, remarks, downloads and
// deletion (administrators with system_config only).

import { saveBlob } from '@/utils/download'
import { del, get, post, put } from './client'

export interface DocumentCategory {
  key: string
  label: string
  group: string
}

export interface DocumentTemplate {
  id: number
  key: string
  group: string
  category: string
  name: string
  remark: string
  source: 'builtin' | 'uploaded' | string
  overridden: boolean
  size_bytes?: number
  created_at: string
}

export interface CatalogTemplate extends DocumentTemplate {
  enabled: boolean
}

export interface DocumentTemplateCatalog {
  org_id: number
  categories: DocumentCategory[]
  templates: CatalogTemplate[]
}

export interface DocumentTemplateSettings {
  org_id: number
  template_keys: string[]
}

/** The largest template file the server takes: 20 MiB. */
export const TEMPLATE_MAX_BYTES = 20 * 1024 * 1024
export const TEMPLATE_TOO_LARGE = '模板文件不能超过 20MB'
export const TEMPLATE_DOCX_ONLY = '模板只支持 .docx 文件'

/** The client-side check before an upload: an empty text when the file may go. */
export function templateFileProblem(file: { name: string; size: number }): string {
  if (!file.name.toLowerCase().endsWith('.docx')) return TEMPLATE_DOCX_ONLY
  if (file.size > TEMPLATE_MAX_BYTES) return TEMPLATE_TOO_LARGE
  return ''
}

export function fetchDocumentTemplateCatalog(orgId: number): Promise<DocumentTemplateCatalog> {
  return get<DocumentTemplateCatalog>('/document-template-catalog', { org_id: orgId })
}

export function saveDocumentTemplateSettings(orgId: number, keys: string[]): Promise<DocumentTemplateSettings> {
  return put<DocumentTemplateSettings>('/document-template-settings', { org_id: orgId, template_keys: keys })
}

export function uploadDocumentTemplate(orgId: number, file: Blob, fileName: string, category: string, remark: string): Promise<DocumentTemplate> {
  const form = new FormData()
  form.append('category', category)
  form.append('remark', remark)
  form.append('file', file, fileName)
  return post<DocumentTemplate>('/document-templates', form, { query: { org_id: orgId }, kind: 'attachmentUpload' })
}

export function replaceDocumentTemplateFile(orgId: number, id: number, file: Blob, fileName: string): Promise<DocumentTemplate> {
  const form = new FormData()
  form.append('file', file, fileName)
  return put<DocumentTemplate>(`/document-templates/${id}/file`, form, { query: { org_id: orgId }, kind: 'attachmentUpload' })
}

export function updateDocumentTemplateRemark(orgId: number, id: number, remark: string): Promise<DocumentTemplate> {
  return put<DocumentTemplate>(`/document-templates/${id}/remark`, { remark }, { query: { org_id: orgId } })
}

export function deleteDocumentTemplate(orgId: number, id: number): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/document-templates/${id}`, { org_id: orgId })
}

/** The download name the server gives: the template's name with ".docx" unless it has it. */
export function templateFileName(t: { name: string }): string {
  return t.name.toLowerCase().endsWith('.docx') ? t.name : `${t.name}.docx`
}

/** Fetches the template's file with the session and saves it under its name. */
export async function downloadDocumentTemplate(orgId: number, t: DocumentTemplate): Promise<void> {
  const blob = await get<unknown>(`/document-templates/${t.id}/file`, { org_id: orgId }, { responseType: 'blob' })
  if (!(blob instanceof Blob)) throw new Error('下载失败：服务器没有返回文件')
  saveBlob(blob, templateFileName(t))
}

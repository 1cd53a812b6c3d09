// Files attached to members, materials, equipment, inspection documents and
// stored reports.

import { saveBlob } from '@/utils/download'
import { del, get, post } from './client'

export type AttachmentOwnerType = 'member' | 'report' | 'material' | 'equipment' | 'inspection_doc'

export interface Attachment {
  id: number
  org_id: number
  owner_type: AttachmentOwnerType
  owner_id: number
  name: string
  file_url: string
  size_bytes: number
  creator_user_id: number | null
  creator: string
  created_at: string
}

/** The largest file the server takes. */
export const ATTACHMENT_MAX_BYTES = 10 * 1024 * 1024

export function listAttachments(ownerType: AttachmentOwnerType, ownerId: number): Promise<Attachment[]> {
  return get<Attachment[]>('/attachments', { owner_type: ownerType, owner_id: ownerId })
}

export function uploadAttachment(ownerType: AttachmentOwnerType, ownerId: number, file: Blob, fileName: string): Promise<Attachment> {
  const form = new FormData()
  form.append('owner_type', ownerType)
  form.append('owner_id', String(ownerId))
  form.append('file', file, fileName)
  return post<Attachment>('/attachments', form, { kind: 'attachmentUpload' })
}

/** Fetches the file with the session and hands it to the browser under its own name. */
export async function downloadAttachment(a: Attachment): Promise<void> {
  const blob = await get<unknown>(`/attachments/${a.id}/download`, undefined, { responseType: 'blob' })
  if (!(blob instanceof Blob)) throw new Error('下载失败：服务器没有返回文件')
  saveBlob(blob, a.name)
}

export function deleteAttachment(id: number): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/attachments/${id}`)
}

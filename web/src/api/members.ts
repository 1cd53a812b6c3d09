import { del, get, post, put, uploadPercent, type ListPage, type Query } from './client'
import type { SignatureInfo, SignLink } from './users'
import type { ImportCounts } from '@/utils/importResult'
import { labelOf, type Choice } from '@/utils/format'

/** The fields of a member that its form edits. */
export interface MemberFields {
  name: string
  category: string
  gender: string
  phone: string
  id_card: string
  title: string
  position: string
  cost_center_code: string
  cost_center_name: string
  education: string
  major: string
  hire_date: string
  first_contract_date: string
  contract_count: number
  contract_expire_date: string
  leave_date: string
  remark: string
}

/** A person of the R&D personnel register, as lists and the single read give it. */
export interface Member extends MemberFields, SignatureInfo {
  id: number
  code: string
  org_id: number | null
  user_id: number | null
  created_at?: string
  updated_at?: string
}

/**
 * The body of create and update: every field is sent (a missing one is stored
 * empty); "signature" only to change the reserved signature ("" clears it).
 */
export interface MemberBody extends MemberFields {
  /** The linked login user; sent back as read, so a save keeps the link. */
  user_id?: number | null
  signature?: string
}

export const MEMBER_CATEGORIES: Choice[] = [
  { value: 'employee', label: '员工' },
  { value: 'external', label: '外聘' },
]

export const categoryLabel = (v: string | null | undefined) => labelOf(MEMBER_CATEGORIES, v)

/** The headers of the import file, in the template's order. */
export const MEMBER_IMPORT_HEADERS = [
  '成员编码',
  '姓名',
  '类别',
  '性别',
  '联系电话',
  '身份证号码',
  '职称',
  '岗位',
  '成本中心编码',
  '成本中心名称',
  '学历',
  '专业',
  '入职日期',
  '第一次合同签订日期',
  '合同签订次数',
  '合同到期日期',
  '离职日期',
]

const path = (id: number | string) => `/members/${encodeURIComponent(String(id))}`

export function listMembers(query: Query): Promise<ListPage<Member>> {
  return get<ListPage<Member>>('/members', query)
}

export function getMember(id: number | string): Promise<Member> {
  return get<Member>(path(id))
}

export function createMember(body: MemberBody): Promise<Member> {
  return post<Member>('/members', body)
}

export function updateMember(id: number | string, body: MemberBody): Promise<Member> {
  return put<Member>(path(id), body)
}

export function deleteMember(id: number | string): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(path(id))
}

export function issueMemberSignLink(id: number | string): Promise<SignLink> {
  return post<SignLink>(`${path(id)}/sign-tokens`)
}

export function importMembers(file: File, opts: { silent?: boolean; onProgress?: (percent: number) => void } = {}): Promise<ImportCounts> {
  const form = new FormData()
  form.append('file', file, file.name)
  return post<ImportCounts>('/members/import', form, { silent: opts.silent, onUploadProgress: uploadPercent(opts.onProgress) })
}

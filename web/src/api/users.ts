import { del, get, listAll, post, put, type ListPage, type Query, type RequestOptions } from './client'
import type { User } from './auth'

export type { User }

/** A user as the user routes show it. */
export interface UserRow extends User {
  /** The image itself only in the detail; list rows carry "". */
  signature: string
  signature_expires_at: string | null
  signature_valid: boolean
  role_ids: number[]
  organization_ids: number[]
  project_ids: number[]
}

export interface UserOption {
  id: number
  code: string
  account: string
  name: string
}

export interface SignatureInfo {
  signature: string
  signature_signed_at: string | null
  signature_expires_at: string | null
  signature_valid: boolean
}

export interface CreateUserBody {
  account: string
  password: string
  name: string
  status: string
  role_ids: number[]
  organization_ids: number[]
  project_ids: number[]
}

/**
 * Saving a user replaces its roles, organisations and projects with the lists
 * sent (a missing list counts as empty), so every save sends all three. An
 * empty password keeps the old one; "signature" is sent only to change it
 * ("" clears it).
 */
export interface UpdateUserBody extends Omit<CreateUserBody, 'account'> {
  signature?: string
}

export interface SignLink {
  token: string
  expires_at: string
  sign_url: string
  lan_only: boolean
}

export const USER_STATUS_LABELS: Record<string, string> = { enabled: '启用', disabled: '停用' }

export function statusLabel(status: string): string {
  return USER_STATUS_LABELS[status] ?? status
}

export function listUsers(query: Query): Promise<ListPage<UserRow>> {
  return get<ListPage<UserRow>>('/users', query)
}

/** Every user as a selector option (id, code, account, name). */
export function allUserOptions(opts: RequestOptions = {}): Promise<UserOption[]> {
  return listAll<UserOption>('/users/options', {}, opts)
}

export function getUser(id: number): Promise<UserRow> {
  return get<UserRow>(`/users/${id}`)
}

export function createUser(body: CreateUserBody): Promise<User> {
  return post<User>('/users', body)
}

export function updateUser(id: number, body: UpdateUserBody): Promise<User> {
  return put<User>(`/users/${id}`, body)
}

export function deleteUser(id: number): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/users/${id}`)
}

/** A new random password; the reply is the only place it is ever shown. */
export function resetPassword(id: number): Promise<{ password: string }> {
  return post<{ password: string }>(`/users/${id}/reset-password`)
}

export function getUserSignature(id: number): Promise<SignatureInfo> {
  return get<SignatureInfo>(`/users/${id}/signature`)
}

/** A one-time phone-signing link for the user; earlier open links stop working. */
export function issueSignLink(id: number): Promise<SignLink> {
  return post<SignLink>(`/users/${id}/sign-tokens`)
}

export function getMySignature(): Promise<SignatureInfo> {
  return get<SignatureInfo>('/auth/me/signature')
}

export function saveMySignature(signature: string): Promise<SignatureInfo> {
  return put<SignatureInfo>('/auth/me/signature', { signature })
}

/** The body that saves a user as the detail shows it, with some fields changed. */
export function updateBodyOf(user: UserRow, change: Partial<UpdateUserBody> = {}): UpdateUserBody {
  return {
    password: '',
    name: user.name,
    status: user.status,
    role_ids: [...(user.role_ids ?? [])],
    organization_ids: [...(user.organization_ids ?? [])],
    project_ids: [...(user.project_ids ?? [])],
    ...change,
  }
}

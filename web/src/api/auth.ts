import { get, post, put, type RequestOptions } from './client'

export interface User {
  id: number
  code: string
  account: string
  name: string
  status: string
  must_change_password: boolean
  signature_signed_at?: string | null
  created_at?: string
  updated_at?: string
}

export interface Role {
  id: number
  code: string
  name: string
  created_at?: string
  updated_at?: string
}

export interface Organization {
  id: number
  code: string
  name: string
  credit_code?: string
  province?: string
  city?: string
  district?: string
  address?: string
  created_at?: string
  updated_at?: string
}

export interface LoginResult {
  token: string
  user: User
}

export interface MeResult {
  user: User
  roles: Role[]
  modules: string[]
  organization: Organization | null
  organizations: Organization[]
}

export interface PasswordChangeResult {
  changed: boolean
  token: string
}

export function login(account: string, password: string): Promise<LoginResult> {
  return post<LoginResult>('/auth/login', { account, password })
}

export function fetchMe(opts: RequestOptions = {}): Promise<MeResult> {
  return get<MeResult>('/auth/me', undefined, opts)
}

export function changePassword(oldPassword: string, newPassword: string): Promise<PasswordChangeResult> {
  return put<PasswordChangeResult>('/auth/me/password', { old_password: oldPassword, new_password: newPassword })
}

import { del, get, listAll, post, put, type ListPage, type Query, type RequestOptions } from './client'
import type { Role } from './auth'
import type { ModulePermission } from '@/utils/moduleTree'
import { uniqueIds } from './organizations'

export type { Role }

export interface RoleRow extends Role {
  user_count: number
}

export interface RolePermissionRow extends ModulePermission {
  id: number
  role_id: number
}

export interface RoleDetail extends Role {
  permissions: RolePermissionRow[]
  user_ids: number[]
}

export interface RoleBody {
  name: string
  permissions: ModulePermission[]
}

export function listRoles(query: Query): Promise<ListPage<RoleRow>> {
  return get<ListPage<RoleRow>>('/roles', query)
}

export function allRoles(opts: RequestOptions = {}): Promise<RoleRow[]> {
  return listAll<RoleRow>('/roles', {}, opts)
}

export function getRole(id: number): Promise<RoleDetail> {
  return get<RoleDetail>(`/roles/${id}`)
}

export function createRole(body: RoleBody): Promise<Role> {
  return post<Role>('/roles', body)
}

export function updateRole(id: number, body: RoleBody): Promise<Role> {
  return put<Role>(`/roles/${id}`, body)
}

export function deleteRole(id: number): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/roles/${id}`)
}

/** Gives the role to exactly these users. */
export function setRoleUsers(id: number, userIds: number[]): Promise<{ ok: boolean }> {
  return put<{ ok: boolean }>(`/roles/${id}/users`, { user_ids: uniqueIds(userIds) })
}

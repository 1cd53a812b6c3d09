import { del, get, listAll, post, put, type ListPage, type Query, type RequestOptions } from './client'
import type { Organization } from './auth'

export type { Organization }

/** A row of the organisation list. */
export interface OrganizationRow extends Organization {
  user_count: number
  project_count: number
}

export interface OrganizationDetail extends Organization {
  user_ids: number[]
}

/** The editable fields; saving sends all of them, so an emptied field is cleared. */
export interface OrganizationProfile {
  name: string
  credit_code: string
  province: string
  city: string
  district: string
  address: string
}

export function listOrganizations(query: Query): Promise<ListPage<OrganizationRow>> {
  return get<ListPage<OrganizationRow>>('/organizations', query)
}

/** Every organisation, for selectors. */
export function allOrganizations(opts: RequestOptions = {}): Promise<OrganizationRow[]> {
  return listAll<OrganizationRow>('/organizations', {}, opts)
}

export function getOrganization(id: number): Promise<OrganizationDetail> {
  return get<OrganizationDetail>(`/organizations/${id}`)
}

export function createOrganization(profile: OrganizationProfile): Promise<Organization> {
  return post<Organization>('/organizations', profile)
}

export function updateOrganization(id: number, profile: OrganizationProfile): Promise<Organization> {
  return put<Organization>(`/organizations/${id}`, profile)
}

export function deleteOrganization(id: number): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/organizations/${id}`)
}

/** Replaces the members of an organisation with these users. */
export function setOrganizationUsers(id: number, userIds: number[]): Promise<{ ok: boolean }> {
  return put<{ ok: boolean }>(`/organizations/${id}/users`, { user_ids: uniqueIds(userIds) })
}

/**
 * The ids once each, in their first order. The member and role-user lists
 * are stored as given, and a repeated id makes the server refuse the whole
 * change.
 */
export function uniqueIds(ids: Iterable<number>): number[] {
  return Array.from(new Set(ids))
}

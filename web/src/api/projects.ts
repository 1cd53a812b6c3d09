import { listAll, type RequestOptions } from './client'

export interface ProjectOption {
  id: number
  code: string
  name: string
  org_id: number | null
}

/** Every project of the given organisations, granted or not (needs permission_management). */
export function projectOptionsOf(orgIds: number[], opts: RequestOptions = {}): Promise<ProjectOption[]> {
  if (orgIds.length === 0) return Promise.resolve([])
  return listAll<ProjectOption>('/projects/options', { org_ids: orgIds.join(',') }, opts)
}

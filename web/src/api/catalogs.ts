// The three master-data catalogues of the current organisation: materials,
// equipment and processes. They share one shape of routes (list, read, create,
// update, delete, import), so one set of calls serves each under its base path.
import { del, get, listAll, post, put, uploadPercent, type ListPage, type Query } from './client'
import type { ImportCounts } from '@/utils/importResult'

export interface Material {
  id: number
  org_id: number | null
  creator_user_id: number | null
  code: string
  name: string
  category: string
  seq: string
  spec: string
  unit: string
  image_url: string
  created_at?: string
  updated_at?: string
}

export interface Equipment {
  id: number
  org_id: number | null
  creator_user_id: number | null
  code: string
  name: string
  model: string
  asset_no: string
  created_at?: string
  updated_at?: string
}

export interface Process {
  id: number
  org_id: number | null
  creator_user_id: number | null
  code: string
  name: string
  base_minutes: number
  created_at?: string
  updated_at?: string
  equipment_id_list: number[] | null
  equipment_names: string[] | null
  equipment_codes: string[] | null
}

export interface MaterialBody {
  code: string
  name: string
  category: string
  seq: string
  spec: string
  unit: string
  image_url: string
}

export interface EquipmentBody {
  code: string
  name: string
  model: string
  asset_no: string
}

export interface ProcessBody {
  code: string
  name: string
  equipment_ids: number[]
  base_minutes: number
}

export type CatalogKind = 'materials' | 'equipments' | 'processes'

export interface CatalogApi<T, B> {
  list(query: Query): Promise<ListPage<T>>
  listAll(query?: Query): Promise<T[]>
  get(id: number): Promise<T>
  create(body: B): Promise<T>
  update(id: number, body: B): Promise<T>
  /** A refusal (a record still in use) is not shown by the client: the page shows its text. */
  remove(id: number): Promise<{ deleted: boolean }>
  importFile(file: File, opts?: { onProgress?: (percent: number) => void }): Promise<ImportCounts>
}

function catalogApi<T, B>(base: string): CatalogApi<T, B> {
  const one = (id: number) => `${base}/${encodeURIComponent(String(id))}`
  return {
    list: (query) => get<ListPage<T>>(base, query),
    listAll: (query = {}) => listAll<T>(base, query),
    get: (id) => get<T>(one(id)),
    create: (body) => post<T>(base, body),
    update: (id, body) => put<T>(one(id), body),
    remove: (id) => del<{ deleted: boolean }>(one(id), undefined, { silent: true }),
    importFile(file, opts = {}) {
      const form = new FormData()
      form.append('file', file, file.name)
      return post<ImportCounts>(`${base}/import`, form, { onUploadProgress: uploadPercent(opts.onProgress) })
    },
  }
}

export const materialsApi = catalogApi<Material, MaterialBody>('/materials')
export const equipmentsApi = catalogApi<Equipment, EquipmentBody>('/equipments')
export const processesApi = catalogApi<Process, ProcessBody>('/processes')

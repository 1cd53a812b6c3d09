// Inspection documents (检测单) of a project: the option lists of the form,
// the project's documents, one document with its test rows, and its states.
import { del, get, post, put } from './client'
import { getEstimate } from './materialStock'

export interface InspectionMeta {
  materials: string[]
  /** Four rows of four cells: "-" a free slot, "" no cell. */
  exec_standard_grid: string[][]
  exec_standard_options: string[]
  exec_standard_custom_limit: number
  exec_standard_custom_slot: string
  test_items: string[]
  test_item_standards: Record<string, string[]>
  test_standards: string[]
  conclusions: string[]
}

export interface InspectionDoc {
  id: number
  org_id: number
  project_id: number
  code: string
  doc_date: string
  status: 'draft' | 'effective'
  template_key: string
  product_material_id: number | null
  product_code: string
  product_model: string
  sample_qty: number
  batch_no: string
  snapshot_url: string
  creator_user_id: number | null
  creator: string
  created_at?: string
  updated_at?: string
}

export interface InspectionItem {
  id?: number
  seq: number
  test_item: string
  test_standard: string
  conclusion: string
}

export interface InspectionDocDetail extends InspectionDoc {
  items: InspectionItem[]
  materials: string[]
  exec_standards: string[]
  exec_standards_extra: string[]
}

export interface InspectionDocBody {
  doc_date: string
  product_material_id: number | null
  product_model: string
  sample_qty: number
  batch_no: string
  materials: string[]
  exec_standards: string[]
  exec_standards_extra: string[]
  items: InspectionItem[]
}

/** A product of the project's estimate that the form offers. */
export interface EstimateProduct {
  material_id: number | null
  material_code: string
  material_name: string
  spec: string
}

export const CONCLUSION_LABELS: Record<string, string> = { qualified: '合格', unqualified: '不合格' }

export const getInspectionMeta = () => get<InspectionMeta>('/inspection-docs/meta')
export const listInspectionDocs = (projectId: string | number) => get<InspectionDoc[]>(`/projects/${projectId}/inspection-docs`)
export const getInspectionDoc = (id: string | number) => get<InspectionDocDetail>(`/inspection-docs/${id}`)
export const createInspectionDoc = (projectId: string | number, body: InspectionDocBody) =>
  post<InspectionDoc>(`/projects/${projectId}/inspection-docs`, body)
export const updateInspectionDoc = (id: string | number, body: InspectionDocBody) => put<InspectionDoc>(`/inspection-docs/${id}`, body)
export const deleteInspectionDoc = (id: string | number) => del(`/inspection-docs/${id}`)
export const effectInspectionDoc = (id: string | number) => post<InspectionDoc>(`/inspection-docs/${id}/effect`)
export const uneffectInspectionDoc = (id: string | number) => post<InspectionDoc>(`/inspection-docs/${id}/uneffect`)
export const inspectionSnapshotRoute = (id: string | number) => `/inspection-docs/${id}/snapshot`

/**
 * The products of the project's estimate (none when it has no estimate). A
 * failed read (shown by the client) leaves the form usable without products:
 * a draft may be saved without one.
 */
export async function estimateProducts(projectId: string | number): Promise<EstimateProduct[]> {
  try {
    const estimate = await getEstimate(projectId)
    return (estimate?.items ?? []).map((it) => ({
      material_id: it.material_id ?? null,
      material_code: it.material_code,
      material_name: it.material_name,
      spec: it.spec,
    }))
  } catch {
    return []
  }
}

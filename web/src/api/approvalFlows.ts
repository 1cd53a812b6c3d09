import { del, get, listAll, post, put, type ListPage, type Query } from './client'
import { labelOf, type Choice } from '@/utils/format'

export interface ApprovalFlowNode {
  seq: number
  approver_type: string
  approver_id: number | null
  approver_name: string
}

export interface ApprovalFlow {
  id: number
  code: string
  name: string
  doc_type: string
  created_at?: string
  updated_at?: string
}

export interface ApprovalFlowRow extends ApprovalFlow {
  node_count: number
}

export interface ApprovalFlowDetail extends ApprovalFlow {
  nodes: ApprovalFlowNode[] | null
}

export interface ApprovalFlowBody {
  name: string
  doc_type: string
  nodes: ApprovalFlowNode[]
}

/** The document kinds a flow can be for. */
export const DOC_TYPES: Choice[] = [
  { value: 'issue', label: '发料单' },
  { value: 'inbound', label: '入库单' },
  { value: 'outbound', label: '出库单' },
]

export const APPROVER_TYPES: Choice[] = [
  { value: 'initiator', label: '发起者' },
  { value: 'member', label: '成员' },
  { value: 'role', label: '角色' },
]

export const docTypeLabel = (v: string) => labelOf(DOC_TYPES, v)
export const approverTypeLabel = (v: string) => labelOf(APPROVER_TYPES, v)

export function listApprovalFlows(query: Query): Promise<ListPage<ApprovalFlowRow>> {
  return get<ListPage<ApprovalFlowRow>>('/approval-flows', query)
}

export function getApprovalFlow(id: number): Promise<ApprovalFlowDetail> {
  return get<ApprovalFlowDetail>(`/approval-flows/${id}`)
}

export function createApprovalFlow(body: ApprovalFlowBody): Promise<ApprovalFlow> {
  return post<ApprovalFlow>('/approval-flows', body)
}

export function updateApprovalFlow(id: number, body: ApprovalFlowBody): Promise<ApprovalFlow> {
  return put<ApprovalFlow>(`/approval-flows/${id}`, body)
}

export function deleteApprovalFlow(id: number): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/approval-flows/${id}`)
}

export interface ApproverOption {
  id: number
  name: string
  /** A second line for telling equal names apart (a code). */
  extra?: string
}

interface Named {
  id: number
  name?: string
  code?: string
}

function toOptions(rows: Named[]): ApproverOption[] {
  return rows
    .filter((r) => typeof r?.id === 'number')
    .map((r) => ({ id: r.id, name: (r.name ?? '').trim() || String(r.id), extra: r.code || undefined }))
}

/** The roles to pick from; read quietly, the page says when they cannot be had. */
export async function fetchRoleOptions(): Promise<ApproverOption[]> {
  return toOptions(await listAll<Named>('/roles', {}, { silent: true }))
}

/** The R&D members of the current organisation to pick from. */
export async function fetchMemberOptions(): Promise<ApproverOption[]> {
  return toOptions(await listAll<Named>('/members', {}, { silent: true }))
}

// The node list of an approval flow as the editor holds it, and the request
// body made from it. Nodes are sent in list order numbered 1, 2, 3 …; a node
// read from the server keeps what the editor does not offer (an approver type
// of its own, a member or role that no longer exists) so that saving the flow
// loses nothing.

import type { ApprovalFlowBody, ApprovalFlowNode, ApproverOption } from '@/api/approvalFlows'
import { approverTypeLabel } from '@/api/approvalFlows'

export interface NodeRow {
  /** Stable key for the list while rows move. */
  key: number
  approver_type: string
  approver_id: number | null
  approver_name: string
}

let nextKey = 1
const newKey = () => nextKey++

export const INITIATOR_NAME = '发起者'

export function newNodeRow(type = 'initiator'): NodeRow {
  return { key: newKey(), approver_type: type, approver_id: null, approver_name: type === 'initiator' ? INITIATOR_NAME : '' }
}

/** Rows from the stored nodes, in step order (the order sent is the order kept). */
export function rowsFromNodes(nodes: ApprovalFlowNode[] | null | undefined): NodeRow[] {
  const list = Array.isArray(nodes) ? nodes.map((n, i) => ({ n, i })) : []
  list.sort((a, b) => (Number(a.n?.seq) || 0) - (Number(b.n?.seq) || 0) || a.i - b.i)
  return list.map(({ n }) => ({
    key: newKey(),
    approver_type: typeof n?.approver_type === 'string' ? n.approver_type : '',
    approver_id: typeof n?.approver_id === 'number' ? n.approver_id : null,
    approver_name: typeof n?.approver_name === 'string' ? n.approver_name : '',
  }))
}

export function needsApprover(type: string): boolean {
  return type === 'member' || type === 'role'
}

/** Changes a row's approver type; the approver chosen for the old type no longer applies. */
export function setRowType(row: NodeRow, type: string): NodeRow {
  if (type === row.approver_type) return row
  return { ...row, approver_type: type, approver_id: null, approver_name: type === 'initiator' ? INITIATOR_NAME : '' }
}

/** Picks a member or role for a row; an id not among the options keeps the row's name. */
export function setRowApprover(row: NodeRow, id: number | null, options: ApproverOption[]): NodeRow {
  const picked = id === null ? undefined : options.find((o) => o.id === id)
  return { ...row, approver_id: id, approver_name: picked ? picked.name : id === row.approver_id ? row.approver_name : '' }
}

export function moveRow(rows: NodeRow[], index: number, delta: -1 | 1): NodeRow[] {
  const to = index + delta
  if (index < 0 || index >= rows.length || to < 0 || to >= rows.length) return rows
  const out = rows.slice()
  ;[out[index], out[to]] = [out[to], out[index]]
  return out
}

export function removeRow(rows: NodeRow[], index: number): NodeRow[] {
  return rows.filter((_, i) => i !== index)
}

/** The first problem of the node list, or null. */
export function nodesError(rows: NodeRow[]): string | null {
  if (rows.length === 0) return '请至少添加一个审批节点'
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i]
    if (!r.approver_type) return `第${i + 1}个节点请选择审批人类型`
    if (needsApprover(r.approver_type) && r.approver_id === null) return `第${i + 1}个节点请选择审批人`
  }
  return null
}

export function flowBody(name: string, docType: string, rows: NodeRow[]): ApprovalFlowBody {
  return {
    name: name.trim(),
    doc_type: docType.trim(),
    nodes: rows.map((r, i) => ({
      seq: i + 1,
      approver_type: r.approver_type,
      approver_id: r.approver_type === 'initiator' ? null : r.approver_id,
      approver_name: r.approver_type === 'initiator' && !r.approver_name ? INITIATOR_NAME : r.approver_name,
    })),
  }
}

/** One line per flow: "1. 发起者 → 2. 角色：研发主管". */
export function describeNodes(nodes: ApprovalFlowNode[] | null | undefined): string {
  const rows = rowsFromNodes(nodes)
  if (rows.length === 0) return '无审批节点'
  return rows
    .map((r, i) => {
      const type = approverTypeLabel(r.approver_type) || '未知类型'
      const who = r.approver_type === 'initiator' ? '' : `：${r.approver_name || (r.approver_id ?? '')}`
      return `${i + 1}. ${type}${who}`
    })
    .join(' → ')
}

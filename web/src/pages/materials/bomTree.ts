// The bill-of-materials tree as the editor holds it: nested nodes with a local
// key, flattened for the table with each node's depth.
import type { BomNode } from '@/api/materialStock'

/** The most levels a tree may have (the server refuses deeper ones). */
export const MAX_BOM_DEPTH = 10

export interface EditNode {
  key: number
  material_code: string
  material_name: string
  spec: string
  unit: string
  qty: string
  children: EditNode[]
}

export interface FlatNode {
  node: EditNode
  depth: number
  siblings: EditNode[]
}

let nextKey = 1

export function blankNode(): EditNode {
  return { key: nextKey++, material_code: '', material_name: '', spec: '', unit: '', qty: '', children: [] }
}

export function fromServer(nodes: BomNode[] | null): EditNode[] {
  return (nodes ?? []).map((n) => ({
    key: nextKey++,
    material_code: n.material_code,
    material_name: n.material_name,
    spec: n.spec,
    unit: n.unit,
    qty: String(n.qty ?? ''),
    children: fromServer(n.children),
  }))
}

export function toServer(nodes: EditNode[]): BomNode[] {
  return nodes.map((n, i) => ({
    seq: i + 1,
    material_code: n.material_code.trim(),
    material_name: n.material_name.trim(),
    spec: n.spec.trim(),
    unit: n.unit.trim(),
    qty: Number(n.qty.trim() || '0'),
    children: toServer(n.children),
  }))
}

export function flatten(nodes: EditNode[], depth = 1, out: FlatNode[] = []): FlatNode[] {
  for (const n of nodes) {
    out.push({ node: n, depth, siblings: nodes })
    flatten(n.children, depth + 1, out)
  }
  return out
}

/** The first problem of the tree, or null. */
export function treeProblem(nodes: EditNode[]): string | null {
  for (const f of flatten(nodes)) {
    if (!f.node.material_code.trim() && !f.node.material_name.trim()) return '请填写物料编码或物料名称'
    const q = f.node.qty.trim()
    if (q !== '' && !/^-?\d+(\.\d{1,4})?$/.test(q)) return '数量格式不正确，最多四位小数'
  }
  return null
}

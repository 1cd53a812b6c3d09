// The module keys that roles grant, as the role form shows them: a tree of the
// ten main modules, with the reports under the report centre and the
// master-data pages under master data.

import { MASTER_DATA_ENTRIES, REPORTS } from '@/router/menu'

export interface ModuleNode {
  key: string
  label: string
  children?: ModuleNode[]
}

export interface ModulePermission {
  module: string
  enabled: boolean
}

export const MODULE_TREE: ModuleNode[] = [
  { key: 'dashboard', label: '仪表盘' },
  { key: 'project', label: '项目管理' },
  { key: 'finance', label: '财务管理' },
  { key: 'hr', label: '人事管理' },
  { key: 'report', label: '报表中心', children: REPORTS.map((r) => ({ key: r.key, label: r.title })) },
  { key: 'archive', label: '档案管理' },
  { key: 'ai', label: '智能协同' },
  {
    key: 'master_data',
    label: '基础资料',
    children: MASTER_DATA_ENTRIES.map(([path, label]) => ({ key: `master_data_${path.replace(/-/g, '_')}`, label })),
  },
  { key: 'permission_management', label: '权限管理' },
  { key: 'system_config', label: '系统配置' },
]

const MAIN_KEYS = MODULE_TREE.map((n) => n.key)
const childKeys = (key: string) => MODULE_TREE.find((n) => n.key === key)?.children?.map((c) => c.key) ?? []

/** Every key the client knows, main modules first, then reports, then master data. */
export const ALL_MODULE_KEYS: string[] = [...MAIN_KEYS, ...childKeys('report'), ...childKeys('master_data')]

const PARENT = new Map<string, string>()
for (const node of MODULE_TREE) for (const child of node.children ?? []) PARENT.set(child.key, node.key)

/** The label of a key, with its group in front for sub-keys ("报表中心 / 项目月度工时统计"). */
export function moduleLabel(key: string): string {
  for (const node of MODULE_TREE) {
    if (node.key === key) return node.label
    const child = node.children?.find((c) => c.key === key)
    if (child) return `${node.label} / ${child.label}`
  }
  return key
}

/** The keys a role's stored rows grant: enabled rows of keys the client knows. */
export function enabledModules(permissions: ModulePermission[] | null | undefined): string[] {
  const on = new Set((permissions ?? []).filter((p) => p.enabled).map((p) => p.module))
  return ALL_MODULE_KEYS.filter((k) => on.has(k))
}

/**
 * The permission list a role is saved with: one item for every known key, in
 * the order of the key list, each with its flag. Saving replaces the role's
 * rows whole, so a key left out would be lost rather than kept.
 */
export function toPermissions(checked: Iterable<string>): ModulePermission[] {
  const on = new Set(checked)
  return ALL_MODULE_KEYS.map((module) => ({ module, enabled: on.has(module) }))
}

/**
 * Checks or unchecks one key and keeps the tree coherent. A report or
 * master-data page shows only under its group, so checking a sub-key checks
 * its group, and unchecking a group unchecks its sub-keys. Checking a group
 * none of whose sub-keys is checked checks all of them; a group with some
 * checked keeps that choice.
 */
export function toggleModule(checked: Iterable<string>, key: string, on: boolean): string[] {
  const next = new Set(checked)
  const parent = PARENT.get(key)
  const children = childKeys(key)
  if (on) {
    next.add(key)
    if (parent) next.add(parent)
    if (children.length > 0 && !children.some((c) => next.has(c))) children.forEach((c) => next.add(c))
  } else {
    next.delete(key)
    children.forEach((c) => next.delete(c))
  }
  return ALL_MODULE_KEYS.filter((k) => next.has(k))
}

// The side menu: a fixed tree filtered by the user's module keys. The menu only
// hides; the server decides what each user may do.

export interface MenuEntry {
  /** Route path of an entry; a group's own key otherwise. */
  path: string
  label: string
  module: string
  children?: MenuEntry[]
}

export interface ReportDef {
  /** Path under "/reports". */
  path: string
  /** Module key: "report_" and the path with "-" written as "_". */
  key: string
  title: string
}

// In the order of the report centre.
const REPORT_TITLES: [string, string][] = [
  ['worktime', '项目月度工时统计'],
  ['rd-salary-allocation', '研发月度人工成本分配统计'],
  ['rd-labor-cost-summary', '月度研发人工成本汇总'],
  ['rd-cost-center-allocation', '月度研发人员成本中心分摊'],
  ['rd-aux', '研发支出辅助账'],
  ['rd-aux-summary', '研发支出辅助账汇总表'],
  ['budget-compare', '项目费用月度汇总与预算对比'],
  ['cost-compare', '研发支出成本占比对照表'],
  ['rd-product-trial', '研发产品试制统计'],
  ['rd-product-trial-pass-rate', '研发项目试制合格率统计'],
  ['rd-product-trial-pass-rate-summary', '研发产品试制合格率汇总'],
  ['rd-product-destination', '各项目研发产品去向'],
  ['project-headcount', '各项目人数汇总'],
  ['rd-project-person-ratio', '研发人员涉及项目占比'],
  ['rd-annual-worktime', '研发人员年度工时汇总'],
  ['equipment-usage-time', '期间设备使用时间'],
  ['rd-annual-expense-summary', '年度研发费汇总'],
  ['rd-monthly-expense-ledger', '研发费月度累计台账'],
  ['rd-monthly-worktime-summary', '研发月度工时汇总'],
]

export const REPORTS: ReportDef[] = REPORT_TITLES.map(([path, title]) => ({
  path,
  key: `report_${path.replace(/-/g, '_')}`,
  title,
}))

export const MASTER_DATA_ENTRIES: [string, string][] = [
  ['members', '研发人员'],
  ['materials', '物料信息'],
  ['code-rules', '编码规则'],
  ['equipments', '研发设备'],
  ['processes', '工序清单'],
  ['subject-mappings', '科目映射'],
]

export const MENU: MenuEntry[] = [
  { path: '/', label: '仪表盘', module: 'dashboard' },
  {
    path: 'group:project',
    label: '项目管理',
    module: 'project',
    children: [
      { path: '/project', label: '自研项目', module: 'project' },
      { path: '/inventory', label: '存货进销存', module: 'project' },
    ],
  },
  {
    path: 'group:finance',
    label: '财务管理',
    module: 'finance',
    children: [
      { path: '/finance/journal', label: '序时账', module: 'finance' },
      { path: '/finance/monthly-burn', label: '月度燃动费', module: 'finance' },
      { path: '/finance/monthly-equipment-fee', label: '月度设备费', module: 'finance' },
      { path: '/finance/intangible-assets', label: '无形资产登记', module: 'finance' },
    ],
  },
  { path: '/hr', label: '人事管理', module: 'hr' },
  { path: '/reports', label: '报表中心', module: 'report' },
  { path: '/archive', label: '档案管理', module: 'archive' },
  { path: '/ai', label: '智能协同', module: 'ai' },
  {
    path: '/system',
    label: '权限管理',
    module: 'permission_management',
    children: [
      { path: '/system/users', label: '用户管理', module: 'permission_management' },
      { path: '/system/roles', label: '角色管理', module: 'permission_management' },
      { path: '/system/approval-flows', label: '审批流程', module: 'permission_management' },
    ],
  },
  {
    path: '/master-data',
    label: '基础资料',
    module: 'master_data',
    children: MASTER_DATA_ENTRIES.map(([key, label]) => ({
      path: `/master-data/${key}`,
      label,
      module: `master_data_${key.replace(/-/g, '_')}`,
    })),
  },
  {
    path: 'group:system-config',
    label: '系统配置',
    module: 'system_config',
    children: [
      { path: '/system/forms', label: '单据配置', module: 'system_config' },
      { path: '/system/document-templates', label: '模板配置', module: 'system_config' },
      { path: '/system/organizations', label: '组织管理', module: 'system_config' },
      { path: '/system/backups', label: '数据备份', module: 'system_config' },
      { path: '/system/upgrade', label: '系统升级', module: 'system_config' },
    ],
  },
]

export function visibleReports(modules: Iterable<string>): ReportDef[] {
  const held = new Set(modules)
  if (!held.has('report')) return []
  return REPORTS.filter((r) => held.has(r.key))
}

/** The menu as the user sees it. */
export function buildMenu(modules: Iterable<string>): MenuEntry[] {
  const held = new Set(modules)
  const hasReports = visibleReports(held).length > 0
  const shown = (e: MenuEntry) => held.has(e.module) && (e.path !== '/reports' || hasReports)
  const out: MenuEntry[] = []
  for (const entry of MENU) {
    if (!entry.children) {
      if (shown(entry)) out.push(entry)
      continue
    }
    if (!held.has(entry.module)) continue
    const children = entry.children.filter(shown)
    if (children.length > 0) out.push({ ...entry, children })
  }
  return out
}

/** The first page of a menu, walking it top to bottom. */
export function firstMenuPath(menu: MenuEntry[]): string | null {
  for (const entry of menu) {
    if (entry.children) {
      const p = firstMenuPath(entry.children)
      if (p) return p
    } else {
      return entry.path
    }
  }
  return null
}

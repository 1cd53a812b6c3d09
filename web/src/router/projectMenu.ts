// The side menu of one project. Entries guarded by a form stay visible when the
// organisation has switched the form off, marked "（已停用）"; their pages then
// show the records read-only.

export interface ProjectMenuEntry {
  /** Path below "/project/:id" ("" for the overview). */
  path: string
  label: string
  /** Form code whose setting governs the page. */
  form?: string
}

export interface ProjectMenuGroup {
  label: string
  entries: ProjectMenuEntry[]
}

const docs = (...categories: string[]): ProjectMenuEntry[] =>
  categories.map((c) => ({ path: `documents/${encodeURIComponent(c)}`, label: c }))

export const PROJECT_MENU: ProjectMenuGroup[] = [
  { label: '项目内容', entries: [{ path: '', label: '项目概览' }] },
  {
    label: '立项管理',
    entries: [
      { path: 'application', label: '立项申请表', form: 'project_application' },
      { path: 'members', label: '项目成员', form: 'project_members' },
      { path: 'budget', label: '预算表', form: 'project_budget' },
      { path: 'stage-targets', label: '阶段目标', form: 'project_stage_targets' },
      { path: 'goals', label: '功能目标', form: 'project_goals' },
      { path: 'estimate', label: '研发预估', form: 'material_estimate' },
      ...docs('立项报告', '会议纪要', '查新报告', '其他文件'),
    ],
  },
  {
    label: '实施管理',
    entries: [
      { path: 'worklogs', label: '工作日志', form: 'work_log' },
      { path: 'material-docs/receipt', label: '收料单', form: 'material_receipt' },
      { path: 'material-docs/issue', label: '发料单', form: 'material_issue' },
      { path: 'material-docs/inbound', label: '入库单', form: 'material_inbound' },
      { path: 'material-docs/outbound', label: '出库单', form: 'material_outbound' },
      { path: 'inspection-docs', label: '检测单', form: 'inspection_doc' },
      ...docs('检测测试报告', '采销合同', '项目变更', '阶段性小结', '实施其他文件'),
    ],
  },
  {
    label: '项目验收',
    entries: [
      { path: 'final-budgets', label: '决算表', form: 'project_final_budget' },
      { path: 'final-goals', label: '验收功能目标', form: 'project_final_goals' },
      ...docs('验收申请', '验收报告', '项目成果', '验收其他文件'),
    ],
  },
  {
    label: '项目报表',
    entries: [
      { path: 'ledger', label: '项目台账' },
      { path: 'rd-worktime-ratio', label: '研发工时占比' },
      { path: 'inventory', label: '项目库存' },
      { path: 'material-ledger', label: '项目物料台账' },
    ],
  },
]

export const DISABLED_SUFFIX = '（已停用）'

export function projectMenuLabel(entry: ProjectMenuEntry, isEnabled: (form: string) => boolean): string {
  return entry.form && !isEnabled(entry.form) ? entry.label + DISABLED_SUFFIX : entry.label
}

/**
 * The form that governs a page of a project, from the page's path below
 * "/project/:id" (e.g. "worklogs/edit/5", "material-docs/issue/new"): the form
 * of the menu entry with the longest path that the page lies under.
 */
export function projectPageForm(subPath: string): string | undefined {
  const path = subPath.replace(/^\/+|\/+$/g, '')
  let best: ProjectMenuEntry | undefined
  for (const group of PROJECT_MENU) {
    for (const e of group.entries) {
      if (!e.path) continue
      const under = path === e.path || path.startsWith(`${e.path}/`)
      if (under && (!best || e.path.length > best.path.length)) best = e
    }
  }
  return best?.form
}

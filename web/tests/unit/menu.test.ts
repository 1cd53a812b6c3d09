import { describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { createPinia, setActivePinia } from 'pinia'
import { buildMenu, firstMenuPath, MENU, REPORTS, visibleReports, type MenuEntry } from '@/router/menu'
import { PROJECT_MENU, projectMenuLabel } from '@/router/projectMenu'
import { routes } from '@/router/routes'
import { useTabsStore } from '@/stores/tabs'

const ALL = [
  'dashboard', 'project', 'finance', 'hr', 'report', 'archive', 'ai', 'master_data', 'permission_management', 'system_config',
  ...REPORTS.map((r) => r.key),
  'master_data_members', 'master_data_materials', 'master_data_code_rules', 'master_data_equipments', 'master_data_processes',
  'master_data_subject_mappings',
]

function outline(menu: MenuEntry[]): string[] {
  return menu.map((e) => (e.children ? `${e.label}[${e.children.map((c) => c.label).join(',')}]` : e.label))
}

describe('side menu', () => {
  it('shows everything to a holder of every key', () => {
    expect(outline(buildMenu(ALL))).toEqual([
      '仪表盘',
      '项目管理[自研项目,存货进销存]',
      '财务管理[序时账,月度燃动费,月度设备费,无形资产登记]',
      '人事管理',
      '报表中心',
      '档案管理',
      '智能协同',
      '权限管理[用户管理,角色管理,审批流程]',
      '基础资料[研发人员,物料信息,编码规则,研发设备,工序清单,科目映射]',
      '系统配置[单据配置,模板配置,组织管理,数据备份,系统升级]',
    ])
  })

  it.each([
    ['report centre needs a report key', ['report'], []],
    ['report keys alone show nothing', ['report_worktime'], []],
    ['report centre with one report', ['report', 'report_cost_compare'], ['报表中心']],
    ['master data shows only the held entries', ['master_data', 'master_data_materials'], ['基础资料[物料信息]']],
    ['a master-data entry needs the group key', ['master_data_members'], []],
    ['a group with all entries hidden is hidden', ['master_data'], []],
    ['single keys', ['hr', 'ai'], ['人事管理', '智能协同']],
  ])('%s', (_name, modules, expected) => {
    expect(outline(buildMenu(modules))).toEqual(expected)
  })

  it('leads to the first page of the menu', () => {
    expect(firstMenuPath(buildMenu(['finance', 'hr']))).toBe('/finance/journal')
    expect(firstMenuPath(buildMenu(['system_config']))).toBe('/system/forms')
    expect(firstMenuPath(buildMenu([]))).toBeNull()
  })

  it('names the 19 report keys after their paths', () => {
    expect(REPORTS).toHaveLength(19)
    expect(REPORTS[0].key).toBe('report_worktime')
    expect(REPORTS[18].key).toBe('report_rd_monthly_worktime_summary')
    expect(REPORTS.find((r) => r.path === 'rd-aux')?.key).toBe('report_rd_aux')
    expect(visibleReports(['report', 'report_rd_aux', 'report_worktime']).map((r) => r.path)).toEqual(['worktime', 'rd-aux'])
  })

  it('points every entry at a route', () => {
    const router = createRouter({ history: createMemoryHistory(), routes })
    const paths = [
      ...MENU.flatMap((e) => (e.children ? e.children.map((c) => c.path) : [e.path])),
      ...REPORTS.map((r) => `/reports/${r.path}`),
      ...PROJECT_MENU.flatMap((g) => g.entries.map((e) => `/project/1/${e.path}`)),
    ]
    for (const p of paths) expect(router.resolve(p).name, p).not.toBe('not-found')
  })
})

describe('project side menu', () => {
  it('keeps entries of disabled forms, marked', () => {
    const isEnabled = (code: string) => code !== 'work_log'
    const labels = PROJECT_MENU.flatMap((g) => g.entries).map((e) => projectMenuLabel(e, isEnabled))
    expect(labels).toContain('工作日志（已停用）')
    expect(labels).toContain('项目成员')
    expect(PROJECT_MENU.map((g) => g.label)).toEqual(['项目内容', '立项管理', '实施管理', '项目验收', '项目报表'])
  })
})

describe('page tabs', () => {
  it("gives a project's pages one tab and other pages their own", async () => {
    setActivePinia(createPinia())
    const router = createRouter({ history: createMemoryHistory(), routes })
    const tabs = useTabsStore()
    for (const p of ['/project/5', '/project/5/worklogs/detail/9', '/project/new', '/project/6/budget', '/hr']) {
      const r = router.resolve(p)
      tabs.open({ ...r, fullPath: r.fullPath } as never)
    }
    expect(tabs.tabs.map((t) => [t.key, t.fullPath, t.title])).toEqual([
      ['/project/5', '/project/5/worklogs/detail/9', '项目 5'],
      ['/project/new', '/project/new', '新建项目'],
      ['/project/6', '/project/6/budget', '项目 6'],
      ['/hr', '/hr', '人事管理'],
    ])
    tabs.setProjectTitle(5, '氢能储罐')
    expect(tabs.tabs[0].title).toBe('氢能储罐')
    expect(tabs.close('/project/new')?.key).toBe('/project/6')
    expect(tabs.close('/hr')?.key).toBe('/project/6')
  })
})

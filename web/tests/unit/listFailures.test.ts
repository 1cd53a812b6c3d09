import { describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import type { VueWrapper } from '@vue/test-utils'
import type { MeResult } from '@/api/auth'
import { useSessionStore } from '@/stores/session'
import ApprovalFlowListPage from '@/pages/approval-flows/ApprovalFlowListPage.vue'
import CatalogListPage from '@/pages/catalogs/CatalogListPage.vue'
import CodeRuleListPage from '@/pages/code-rules/CodeRuleListPage.vue'
import IntangibleAssetListPage from '@/pages/intangible-assets/IntangibleAssetListPage.vue'
import MemberListPage from '@/pages/members/MemberListPage.vue'
import OrganizationListPage from '@/pages/organizations/OrganizationListPage.vue'
import ProjectListPage from '@/pages/projects/ProjectListPage.vue'
import RoleListPage from '@/pages/roles/RoleListPage.vue'
import UserListPage from '@/pages/users/UserListPage.vue'
import WorklogListPage from '@/pages/worklogs/WorklogListPage.vue'
import { fail, ok, type FakeReply } from './helpers'
import { button, pageHarness, settle, signedInPerTest } from './pageHarness'

// A list the server refuses (busy, say) must not read as an empty list: the page
// says 加载失败 with the server's message and offers 重新加载, and a list that was
// shown stays shown.

const harness = pageHarness()
const { mountAt, serve, requests } = harness
signedInPerTest(harness)

const org = { id: 1, name: '衡川' }
const me = {
  user: { id: 1, account: 'admin', name: '管理员' },
  modules: ['project', 'master_data', 'master_data_members', 'master_data_materials', 'master_data_code_rules', 'finance', 'permission_management', 'system_config'],
  organization: org,
  organizations: [org],
} as unknown as MeResult
const signIn = () => {
  useSessionStore().me = me
}
const busy = () => fail(10008, '服务器繁忙，请稍后重试', 429)
const paged = (row: object) => ok({ items: [row], total: 1 })
const withKind = (component: object, kind: string) => defineComponent({ render: () => h(component as never, { kind }) })

/** Asks the list again as a user would: 查询 on a page with a filter bar, another period on 工作日志. */
type Again = (w: VueWrapper) => Promise<void>
const searchAgain: Again = async (w) => {
  await button(w, '查询').trigger('click')
}
const otherPeriod: Again = async (w) => {
  w.findAllComponents({ name: 'ElSelect' })[0].vm.$emit('update:modelValue', '')
}

const pages: [string, string, object, string, () => FakeReply, string, Again][] = [
  ['研发人员', '/master-data/members', MemberListPage, '/members', () => paged({ id: 1, code: 'MBR-1', name: '张三' }), '张三', searchAgain],
  ['物料信息', '/master-data/materials', withKind(CatalogListPage, 'materials'), '/materials', () => paged({ id: 1, code: 'M-1', name: '螺栓' }), '螺栓', searchAgain],
  ['自研项目', '/project', ProjectListPage, '/projects', () => paged({ id: 7, code: 'XM-001', name: '新材料', budget: 1, status: 'approving' }), '新材料', searchAgain],
  ['用户', '/system/users', UserListPage, '/users', () => paged({ id: 2, code: 'U-2', account: 'li', name: '李四', status: 'enabled', roles: [] }), '李四', searchAgain],
  ['角色', '/system/roles', RoleListPage, '/roles', () => paged({ id: 3, code: 'R-1', name: '财务' }), '财务', searchAgain],
  ['组织', '/system/organizations', OrganizationListPage, '/organizations', () => paged({ id: 1, code: 'ORG-1', name: '衡川' }), 'ORG-1', searchAgain],
  ['编码规则', '/master-data/code-rules', CodeRuleListPage, '/code-rules', () => paged({ id: 4, biz_type: 'project', prefix: 'ZX', date_format: 'YYYY', seq_length: 3, reset_cycle: 'yearly', status: 'enabled' }), 'ZX', searchAgain],
  ['审批流程', '/system/approval-flows', ApprovalFlowListPage, '/approval-flows', () => paged({ id: 5, name: '立项审批', doc_type: 'project', enabled: true, steps: [] }), '立项审批', searchAgain],
  ['无形资产', '/finance/intangible-assets', IntangibleAssetListPage, '/finance/intangible-assets', () => paged({ id: 6, order_number: 'A-1', asset_name: '专利甲', amount: 1 }), '专利甲', searchAgain],
  [
    '工作日志',
    '/project/3/worklogs',
    WorklogListPage,
    '/projects/3/worklogs',
    () => ok([{ id: 8, project_id: 3, creator_user_id: 1, code: 'RZ-2026-001', work_date: '2026-03-10', status: 'draft', signer_total: 0, signer_signed: 0, tasks: [] }]),
    'RZ-2026-001',
    otherPeriod,
  ],
]

describe('a refused list', () => {
  it.each(pages)('%s says why with 重新加载, and keeps the rows it showed', async (_name, path, component, route, rows, rowText, again) => {
    let answer = busy
    serve({ 'GET /auth/me': () => ok(me), [`GET ${route}`]: () => answer() })
    const w = await mountAt(path, component, {}, signIn)
    const table = () => w.find('.el-table')
    const bodyRows = () => table().findAll('.el-table__body-wrapper tbody tr')
    const failures = () => w.findAll('.list-failure')
    // (Without the page's locale the pager counts in English.)

    // Nothing was shown before: the table itself says why, and no count of nothing stands under it.
    expect(requests('GET', route)).toHaveLength(1)
    expect(bodyRows()).toHaveLength(0)
    const empty = table().find('.el-table__empty-text')
    expect(empty.find('.list-failure__text').text()).toBe('加载失败：服务器繁忙，请稍后重试')
    expect(failures()).toHaveLength(1)
    expect(w.text()).not.toContain('暂无')
    expect(w.find('.el-pagination__total').exists()).toBe(false)

    // 重新加载 asks again and shows what it got.
    answer = rows
    await empty.find('.list-failure__retry').trigger('click')
    await settle()
    expect(requests('GET', route)).toHaveLength(2)
    expect(bodyRows()).toHaveLength(1)
    expect(bodyRows()[0].text()).toContain(rowText)
    expect(failures()).toHaveLength(0)

    // Refused again: the row stays, with the failure and its button above the table.
    answer = busy
    await again(w)
    await settle()
    expect(requests('GET', route)).toHaveLength(3)
    expect(bodyRows()).toHaveLength(1)
    expect(bodyRows()[0].text()).toContain(rowText)
    expect(failures()).toHaveLength(1)
    expect(failures()[0].text()).toContain('加载失败：服务器繁忙，请稍后重试')
    expect(table().element.contains(failures()[0].element)).toBe(false)
    expect(w.find('.el-pagination__total').text()).toMatch(/\b1\b/)

    // And a read that succeeds takes the failure away.
    answer = rows
    await failures()[0].find('.list-failure__retry').trigger('click')
    await settle()
    expect(requests('GET', route)).toHaveLength(4)
    expect(failures()).toHaveLength(0)
    expect(bodyRows()).toHaveLength(1)
  })
})

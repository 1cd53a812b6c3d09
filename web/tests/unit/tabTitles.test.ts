import { describe, expect, it } from 'vitest'
import ProjectDetailLayout from '@/layouts/ProjectDetailLayout.vue'
import UserDetailPage from '@/pages/users/UserDetailPage.vue'
import UserFormPage from '@/pages/users/UserFormPage.vue'
import { useTabsStore } from '@/stores/tabs'
import { ok } from './helpers'
import { pageHarness, settle, signedInPerTest } from './pageHarness'

const harness = pageHarness()
const { mountAt, serve } = harness
const me = { user: { id: 1, account: 'u', name: 'u' }, modules: ['project', 'system'], organization: { id: 1, name: 'O' }, organizations: [] }
const page = (items: unknown[]) => () => ok({ items, total: items.length })

signedInPerTest(harness)

describe('page tabs', () => {
  it("name a project's pages after the project, on every page of it", async () => {
    serve({ 'GET /auth/me': () => ok(me), 'GET /projects/3': () => ok({ id: 3, code: 'P1', name: '高强度合金研发', status: 'ongoing' }) })
    await mountAt('/project/3/worklogs', ProjectDetailLayout)
    const tabs = useTabsStore()
    expect(tabs.tabs.map((t) => t.title)).toEqual(['P1 高强度合金研发'])
    await harness.router.push('/project/3/members')
    await settle()
    expect(tabs.tabs.map((t) => t.title)).toEqual(['P1 高强度合金研发'])
  })

  it.each([
    ['its detail page', '/system/users/7', UserDetailPage, '用户详情 李四'],
    ['its edit form', '/system/users/7/edit', UserFormPage, '编辑用户 李四'],
  ] as const)('name a record page after the record once it is read: %s', async (_name, path, component, title) => {
    serve({
      'GET /auth/me': () => ok(me),
      'GET /users/7': () =>
        ok({ id: 7, code: 'USR-7', account: 'li', name: '李四', status: 'enabled', must_change_password: false, signature: '', signature_expires_at: null, signature_valid: false, role_ids: [], organization_ids: [], project_ids: [] }),
      'GET /roles': page([]),
      'GET /organizations': page([]),
      'GET /projects/options': page([]),
    })
    await mountAt(path, component)
    expect(useTabsStore().tabs.map((t) => t.title)).toEqual([title])
  })
})

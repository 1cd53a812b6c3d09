import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { confirmAction } from '@/components/confirm'
import { resetErrorMessageMemory } from '@/api/errorMessage'
import { useTabsStore } from '@/stores/tabs'
import CodeRuleListPage from '@/pages/code-rules/CodeRuleListPage.vue'
import CodeRuleEditPage from '@/pages/code-rules/CodeRuleEditPage.vue'
import CodeRuleDetailPage from '@/pages/code-rules/CodeRuleDetailPage.vue'
import ApprovalFlowListPage from '@/pages/approval-flows/ApprovalFlowListPage.vue'
import OrganizationFormPage from '@/pages/organizations/OrganizationFormPage.vue'
import RoleFormPage from '@/pages/roles/RoleFormPage.vue'
import UserFormPage from '@/pages/users/UserFormPage.vue'
import UserDetailPage from '@/pages/users/UserDetailPage.vue'
import OrganizationDetailPage from '@/pages/organizations/OrganizationDetailPage.vue'
import { fail, ok, shownMessages, type FakeReply, type SeenRequest, WAIT } from './helpers'
import { button, pageHarness, settle, signedInPerTest, submitForm, type Routes } from './pageHarness'

vi.mock('@/components/confirm', () => ({ confirmAction: vi.fn(async () => true) }))

const harness = pageHarness()
const { mountAt, serve, requests } = harness

const rule = (id: number, over: Record<string, unknown> = {}) => ({
  id, org_id: 1, biz_type: 'project', prefix: `P${id}`, date_format: 'YYYY', gen_mode: 'seq', serial_length: 3,
  reset_cycle: 'year', separator: '-', current_seq: 0, last_reset_key: '', enabled: true, remark: '', ...over,
})
const flow = (id: number, name: string) => ({ id, code: `APF-2025-0${id}`, name, doc_type: 'issue', node_count: 1 })

/** A list route over stored rows: paging by page and page_size, as the server does. */
function paged(rows: () => unknown[]) {
  return (req: SeenRequest): FakeReply => {
    const all = rows()
    const size = Number(req.query.get('page_size'))
    const from = (Number(req.query.get('page')) - 1) * size
    return ok({ items: all.slice(from, from + size), total: all.length })
  }
}

const tabKeys = () => useTabsStore().tabs.map((t) => t.key)
const bodyText = () => document.body.textContent ?? ''
const pagerButton = (n: number) => harness.wrapper!.findAll('.el-pager li').find((li) => li.text() === String(n))!

afterEach(() => vi.restoreAllMocks())
signedInPerTest(harness)
beforeEach(() => {
  localStorage.clear()
  vi.mocked(confirmAction).mockClear()
})

describe('code-rule and approval-flow lists', () => {
  it('apply the filters when searched, keep them while paging, and export with them', async () => {
    const rules = Array.from({ length: 12 }, (_, i) => rule(i + 1))
    serve({ 'GET /code-rules': paged(() => rules), 'POST /exports/xlsx': () => ({ text: 'PK', headers: { 'Content-Type': 'application/octet-stream' } }) })
    vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:x')
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
    const w = await mountAt('/master-data/code-rules', CodeRuleListPage)
    const last = () => requests('GET', '/code-rules').at(-1)!.query
    expect([last().get('page'), last().get('page_size'), last().has('keyword')]).toEqual(['1', '10', false])

    await w.find('input[name="keyword"]').setValue(' P1 ')
    await w.find('form').trigger('submit')
    await settle()
    expect([last().get('keyword'), last().get('page')]).toEqual(['P1', '1'])

    // Typed but not searched: paging and the export keep to the rows shown.
    await w.find('input[name="keyword"]').setValue('P2')
    await pagerButton(2).trigger('click')
    await settle()
    expect([last().get('keyword'), last().get('page')]).toEqual(['P1', '2'])
    await button(w, '导出').trigger('click')
    await settle()
    expect([last().get('keyword'), last().get('page_size')]).toEqual(['P1', '200'])
    expect((requests('POST', '/exports/xlsx')[0].body as { rows: unknown[] }).rows).toHaveLength(12)
  })

  it.each([
    ['code rules', '/master-data/code-rules', CodeRuleListPage, '/code-rules', 'biz_type', '项目编码', 'project'],
    ['approval flows', '/system/approval-flows', ApprovalFlowListPage, '/approval-flows', 'doc_type', '发料单', 'issue'],
  ])('%s: choosing a kind searches at once, and clearing it searches everything again', async (_name, path, component, api, key, label, value) => {
    serve({ [`GET ${api}`]: paged(() => []) })
    const w = await mountAt(path, component)
    const last = () => requests('GET', api).at(-1)!.query
    await w.find('.list-frame__filters .el-select__wrapper').trigger('click')
    await settle()
    Array.from(document.querySelectorAll<HTMLElement>('.el-select-dropdown__item')).find((o) => o.textContent?.trim() === label)!.click()
    await settle()
    expect(last().get(key)).toBe(value)
    await w.find('.list-frame__filters .el-select__wrapper').trigger('mouseenter')
    await w.find('.list-frame__filters .el-select__clear').trigger('click')
    await settle()
    expect(requests('GET', api)).toHaveLength(3)
    expect(last().has(key)).toBe(false)
  })

  it.each([
    ['code rules', '/master-data/code-rules', CodeRuleListPage, '/code-rules', (i: number) => rule(i)],
    ['approval flows', '/system/approval-flows', ApprovalFlowListPage, '/approval-flows', (i: number) => flow(i, `流程${i}`)],
  ])('%s: deleting the only row of the last page shows the page before it', async (_name, path, component, api, make) => {
    let rows = Array.from({ length: 11 }, (_, i) => make(i + 1))
    serve({
      [`GET ${api}`]: paged(() => rows),
      [`DELETE ${api}/11`]: () => {
        rows = rows.slice(0, 10)
        return ok({ deleted: true })
      },
    })
    const w = await mountAt(path, component)
    await pagerButton(2).trigger('click')
    await settle()
    expect(w.findAll('.el-table__body tbody tr')).toHaveLength(1)
    await w.findAll('.el-table__body button').filter((b) => b.text() === '删除')[0].trigger('click')
    await settle()
    expect(requests('DELETE', `${api}/11`)).toHaveLength(1)
    expect(bodyText()).toContain('已删除')
    await vi.waitFor(() => expect(w.findAll('.el-table__body tbody tr')).toHaveLength(10), WAIT)
    expect(w.find('.el-pager li.is-active').text()).toBe('1')
  })

  it.each([
    ['declined', false, () => ok({ deleted: true }), 0],
    ['refused', true, () => fail(10001, '编码规则已被使用'), 1],
  ])('a %s deletion changes nothing on the page', async (_name, confirmed, reply, sent) => {
    vi.mocked(confirmAction).mockResolvedValueOnce(confirmed)
    serve({ 'GET /code-rules': paged(() => [rule(1)]), 'DELETE /code-rules/1': reply })
    const w = await mountAt('/master-data/code-rules', CodeRuleListPage)
    await w.find('.code-rule-list__delete').trigger('click')
    await settle()
    expect(requests('DELETE', '/code-rules/1')).toHaveLength(sent)
    expect(requests('GET', '/code-rules')).toHaveLength(1)
    expect(bodyText()).not.toContain('已删除')
  })

  it.each([
    ['code rules', '/master-data/code-rules', CodeRuleListPage, '/code-rules', (i: number) => rule(i)],
    ['approval flows', '/system/approval-flows', ApprovalFlowListPage, '/approval-flows', (i: number) => flow(i, `流程${i}`)],
  ])('%s: a delete answered 404 (deleted elsewhere) reads the list again and shows why', async (_name, path, component, api, make) => {
    resetErrorMessageMemory()
    let rows = [make(1), make(2)]
    serve({
      [`GET ${api}`]: paged(() => rows),
      [`DELETE ${api}/1`]: () => {
        rows = rows.slice(1)
        return fail(10004, '资源不存在', 404)
      },
    })
    const w = await mountAt(path, component)
    expect(w.findAll('.el-table__body tbody tr')).toHaveLength(2)
    await w.findAll('.el-table__body button').filter((b) => b.text() === '删除')[0].trigger('click')
    await settle()
    expect(requests('GET', api)).toHaveLength(2)
    await vi.waitFor(() => expect(w.findAll('.el-table__body tbody tr')).toHaveLength(1), WAIT)
    expect(shownMessages()).toEqual(['[10004] 资源不存在'])
    expect(bodyText()).not.toContain('已删除')
  })

  it('reads the steps of an opened flow again once the list is read again', async () => {
    let approver = '研发主管'
    serve({
      'GET /approval-flows': paged(() => [flow(7, '发料审批')]),
      'GET /approval-flows/7': () => ok({ ...flow(7, '发料审批'), nodes: [{ seq: 1, approver_type: 'role', approver_id: 1, approver_name: approver }] }),
    })
    const w = await mountAt('/system/approval-flows', ApprovalFlowListPage)
    const toggle = async () => {
      await w.find('.el-table__expand-icon').trigger('click')
      await settle()
    }
    await toggle()
    expect(w.find('.approval-flow-list__steps').text()).toBe('1. 角色：研发主管')
    approver = '财务'
    await w.find('form').trigger('submit')
    await settle()
    await toggle()
    await toggle()
    expect(requests('GET', '/approval-flows/7')).toHaveLength(2)
    expect(w.find('.approval-flow-list__steps').text()).toBe('1. 角色：财务')
  })
})

const storedRule = rule(3, { biz_type: 'inspection_doc', prefix: 'JC' })
const formRoutes: Routes = {
  'GET /organizations/5': () => ok({ id: 5, code: 'ORG-2025-05', name: '衡川科技', user_ids: [] }),
  'POST /organizations': () => ok({ id: 12, code: 'ORG-2025-12', name: '衡川科技' }),
  'GET /code-rules/3': () => ok(storedRule),
  'PUT /code-rules/3': () => ok(storedRule),
  'GET /roles/4': () => ok({ id: 4, code: 'ROL-2025-04', name: '财务', permissions: [], user_ids: [] }),
  'POST /roles': () => ok({ id: 4, code: 'ROL-2025-04', name: '财务' }),
  'GET /roles': paged(() => []),
  'GET /organizations': paged(() => []),
  'GET /users/options': paged(() => []),
}

describe('record forms', () => {
  it.each([
    ['a new organisation', '/system/organizations/new', OrganizationFormPage, 'POST /organizations', '/system/organizations/12'],
    ['a new role, on to its users', '/system/roles/new', RoleFormPage, 'POST /roles', '/system/roles/4/edit'],
    ['an edited code rule', '/master-data/code-rules/3/edit', CodeRuleEditPage, 'PUT /code-rules/3', '/master-data/code-rules/3'],
  ])('%s is shown in place of the form, whose tab closes', async (_name, path, component, save, target) => {
    serve(formRoutes)
    const w = await mountAt(path, component)
    if (path.endsWith('/new')) await w.find('input[name="name"]').setValue('衡川科技')
    await submitForm(w)
    const [method, api] = save.split(' ')
    expect(requests(method, api)).toHaveLength(1)
    await vi.waitFor(() => expect(harness.path()).toBe(target), WAIT)
    expect(bodyText()).toContain('已保存')
    expect(tabKeys()).toEqual([target])
  })

  it('sends a form once however often it is submitted while saving', async () => {
    let answer: (r: FakeReply) => void = () => {}
    serve({ 'POST /organizations': () => new Promise<FakeReply>((r) => (answer = r)) })
    const w = await mountAt('/system/organizations/new', OrganizationFormPage)
    await w.find('input[name="name"]').setValue('衡川科技')
    await submitForm(w)
    await submitForm(w)
    expect(requests('POST', '/organizations')).toHaveLength(1)
    answer(ok({ id: 12, code: 'ORG-2025-12', name: '衡川科技' }))
    await vi.waitFor(() => expect(harness.path()).toBe('/system/organizations/12'), WAIT)
  })

  it('keeps the form, its tab and what was typed when the save is refused, and says why', async () => {
    serve({ ...formRoutes, 'PUT /code-rules/3': () => fail(10001, '检测单编号已存在编码规则，不能重复配置') })
    const w = await mountAt('/master-data/code-rules/3/edit', CodeRuleEditPage)
    await w.find('input[name="prefix"]').setValue('JC2')
    await submitForm(w)
    expect(w.find('.code-rule-edit__failure').text()).toContain('检测单编号已存在编码规则，不能重复配置')
    expect(harness.path()).toBe('/master-data/code-rules/3/edit')
    expect(tabKeys()).toEqual(['/master-data/code-rules/3/edit'])
    expect((w.find('input[name="prefix"]').element as HTMLInputElement).value).toBe('JC2')
    expect(bodyText()).not.toContain('已保存')
  })

  it.each([
    ['/system/organizations/5/edit', '/system/organizations/5', OrganizationFormPage],
    ['/system/organizations/new', '/system/organizations', OrganizationFormPage],
    ['/system/roles/4/edit', '/system/roles', RoleFormPage],
    ['/system/users/new', '/system/users', UserFormPage],
    ['/master-data/code-rules/3/edit', '/master-data/code-rules/3', CodeRuleEditPage],
    ['/master-data/code-rules/new', '/master-data/code-rules', CodeRuleEditPage],
  ])('cancel on %s returns to %s and closes the form', async (path, target, component) => {
    serve(formRoutes)
    const w = await mountAt(path, component)
    await button(w, '取消').trigger('click')
    await settle()
    expect(harness.path()).toBe(target)
    expect(tabKeys()).toEqual([target])
    expect(harness.seen.filter((r) => r.method !== 'GET')).toEqual([])
  })

  // Read as numbers, such ids once made the edit page an empty new form that
  // created a record, and later asked the server for record 0.
  it.each([
    ['/system/organizations/abc/edit', OrganizationFormPage, '组织不存在', '新建组织'],
    ['/system/users/0/edit', UserFormPage, '用户不存在', '新建用户'],
    ['/system/roles/x1/edit', RoleFormPage, '角色不存在', '新建角色'],
    ['/system/roles/1e3/edit', RoleFormPage, '角色不存在', '新建角色'],
    ['/master-data/code-rules/-2/edit', CodeRuleEditPage, '编码规则不存在或已删除', '新建编码规则'],
  ])('%s shows the not-found state without a request', async (path, component, missing, fresh) => {
    serve(formRoutes)
    const w = await mountAt(path, component)
    expect(w.text()).toContain(missing)
    expect(w.text()).not.toContain(fresh)
    expect(w.find('form').exists()).toBe(false)
    expect(harness.seen).toEqual([])
  })
})

describe('detail pages', () => {
  it.each([
    ['/system/organizations/abc', OrganizationDetailPage, '组织不存在'],
    ['/system/users/0', UserDetailPage, '用户不存在'],
    ['/master-data/code-rules/7x', CodeRuleDetailPage, '编码规则不存在或已删除'],
  ])('%s shows the not-found state without a request', async (path, component, missing) => {
    serve(formRoutes)
    const w = await mountAt(path, component)
    expect(w.text()).toContain(missing)
    expect(harness.seen).toEqual([])
  })

  // A record deleted elsewhere meanwhile (404) is gone all the same.
  const deleted = () => ok({ deleted: true })
  const gone = () => fail(10004, '资源不存在', 404)
  it.each([
    ['/master-data/code-rules/3', 'deleted', CodeRuleDetailPage, 'DELETE /code-rules/3', '/master-data/code-rules', deleted],
    ['/system/users/7', 'deleted', UserDetailPage, 'DELETE /users/7', '/system/users', deleted],
    ['/master-data/code-rules/3', 'answered 404', CodeRuleDetailPage, 'DELETE /code-rules/3', '/master-data/code-rules', gone],
    ['/system/users/7', 'answered 404', UserDetailPage, 'DELETE /users/7', '/system/users', gone],
  ])('deleting on %s (%s) leaves for the list and closes the record', async (path, _how, component, remove, list, reply) => {
    serve({
      ...formRoutes,
      'GET /users/7': () => ok({ id: 7, code: 'USR-7', account: 'li', name: '李四', status: 'enabled', signature: '', signature_expires_at: null, signature_valid: false }),
      'GET /projects/options': paged(() => []),
      [remove]: reply,
    })
    const w = await mountAt(path, component)
    await button(w, '删除').trigger('click')
    await settle()
    expect(requests(...(remove.split(' ') as [string, string]))).toHaveLength(1)
    expect(harness.path()).toBe(list)
    expect(tabKeys()).toEqual([list])
  })
})

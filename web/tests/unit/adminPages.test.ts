import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h as render } from 'vue'
import type { VueWrapper } from '@vue/test-utils'
import { useTabsStore } from '@/stores/tabs'
import { ALL_MODULE_KEYS } from '@/utils/moduleTree'
import UserFormPage from '@/pages/users/UserFormPage.vue'
import UserDetailPage from '@/pages/users/UserDetailPage.vue'
import RoleFormPage from '@/pages/roles/RoleFormPage.vue'
import OrganizationFormPage from '@/pages/organizations/OrganizationFormPage.vue'
import OrganizationListPage from '@/pages/organizations/OrganizationListPage.vue'
import SignPage from '@/h5/SignPage.vue'
import { fail, ok, shownMessages, WAIT } from './helpers'
import { button, pageHarness, settle, signedInPerTest, submitForm, type Routes } from './pageHarness'

vi.mock('@/components/confirm', () => ({ confirmAction: vi.fn(async () => true) }))

const harness = pageHarness()
const { mountAt, serve, requests } = harness

const bodyButton = (text: string) => {
  const b = Array.from(document.body.querySelectorAll('button')).find((x) => x.textContent?.trim() === text)
  if (!b) throw new Error(`no button ${text}`)
  return b as HTMLButtonElement
}

const storedUser = {
  id: 7,
  code: 'USR-2025-03',
  account: 'li',
  name: '李四',
  status: 'enabled',
  must_change_password: false,
  signature: 'data:image/png;base64,iVBORw0KGgo=',
  signature_signed_at: '2025-01-02T10:00:00+08:00',
  signature_expires_at: '2025-04-02T10:00:00+08:00',
  signature_valid: false,
  role_ids: [2],
  organization_ids: [1],
  project_ids: [11, 12],
  created_at: '2025-01-01T09:00:00+08:00',
  updated_at: '2025-01-02T10:00:00+08:00',
}

const page = (items: unknown[]) => () => ok({ items, total: items.length })

signedInPerTest(harness)
beforeEach(() => localStorage.clear())

describe('user form', () => {
  const lists: Routes = {
    'GET /roles': page([{ id: 2, code: 'ROL-1', name: '研发主管', user_count: 1 }]),
    'GET /organizations': page([
      { id: 1, code: 'ORG-1', name: '衡川科技', user_count: 1, project_count: 2 },
      { id: 3, code: 'ORG-3', name: '衡川研究院', user_count: 0, project_count: 0 },
    ]),
  }

  it('saves all three lists and an empty password, so that nothing is lost', async () => {
    serve({
      ...lists,
      'GET /users/7': () => ok(storedUser),
      'GET /projects/options': page([
        { id: 11, code: 'P-11', name: '一号', org_id: 1 },
        { id: 12, code: 'P-12', name: '二号', org_id: 1 },
      ]),
      'PUT /users/7': () => ok(storedUser),
    })
    const w = await mountAt('/system/users/7/edit', UserFormPage)
    expect(requests('GET', '/projects/options')[0].query.get('org_ids')).toBe('1')
    expect(requests('GET', '/projects/options')[0].query.get('page_size')).toBe('200')
    expect((w.find('input[name="account"]').element as HTMLInputElement).disabled).toBe(true)
    await w.find('input[name="name"]').setValue('李四四')
    await submitForm(w)
    const put = requests('PUT', '/users/7')
    expect(put).toHaveLength(1)
    expect(put[0].body).toEqual({
      password: '',
      name: '李四四',
      status: 'enabled',
      role_ids: [2],
      organization_ids: [1],
      project_ids: [11, 12],
    })
    await vi.waitFor(() => expect(harness.router.currentRoute.value.path).toBe('/system/users/7'), WAIT)
  })

  it('keeps the projects as they are when the server offers no project list', async () => {
    serve({ ...lists, 'GET /users/7': () => ok(storedUser), 'PUT /users/7': () => ok(storedUser) })
    const w = await mountAt('/system/users/7/edit', UserFormPage)
    expect(w.text()).toContain('当前服务器未提供项目列表，项目权限保持不变')
    expect(shownMessages()).toEqual([])
    await submitForm(w)
    expect((requests('PUT', '/users/7')[0].body as { project_ids: number[] }).project_ids).toEqual([11, 12])
  })

  it('refuses a short password before sending anything and creates with the rule met', async () => {
    serve({ ...lists, 'POST /users': () => ok({ ...storedUser, id: 9 }) })
    const w = await mountAt('/system/users/new', UserFormPage)
    await w.find('input[name="account"]').setValue('wang')
    await w.find('input[name="name"]').setValue('王五')
    await w.find('input[name="password"]').setValue('short')
    await submitForm(w)
    expect(requests('POST', '/users')).toHaveLength(0)
    expect(w.text()).toContain('密码长度需为 8-72 个字符')
    await w.find('input[name="password"]').setValue('Longer-pass-1')
    await submitForm(w)
    expect(requests('POST', '/users')[0].body).toEqual({
      account: 'wang',
      password: 'Longer-pass-1',
      name: '王五',
      status: 'enabled',
      role_ids: [],
      organization_ids: [],
      project_ids: [],
    })
  })
})

describe('user detail', () => {
  function detailRoutes(extra: Routes = {}): Routes {
    return {
      'GET /users/7': () => ok(storedUser),
      'GET /roles': page([]),
      'GET /organizations': page([]),
      'GET /projects/options': page([]),
      ...extra,
    }
  }

  it('clears the signature with the user saved as it is', async () => {
    serve(
      detailRoutes({
        'PUT /users/7': () => ok(storedUser),
        'GET /users/7/signature': () => ok({ signature: '', signature_signed_at: null, signature_expires_at: null, signature_valid: false }),
      }),
    )
    const w = await mountAt('/system/users/7', UserDetailPage)
    expect(w.find('.signature-view').attributes('data-state')).toBe('expired')
    await button(w, '清除签名').trigger('click')
    await settle()
    expect(requests('PUT', '/users/7')[0].body).toEqual({
      password: '',
      name: '李四',
      status: 'enabled',
      role_ids: [2],
      organization_ids: [1],
      project_ids: [11, 12],
      signature: '',
    })
    await vi.waitFor(() => expect(w.find('.signature-view').attributes('data-state')).toBe('none'), WAIT)
  })

  it('shows a reset password once and forgets it when closed', async () => {
    serve(detailRoutes({ 'POST /users/7/reset-password': () => ok({ password: 'Xy7-kq2M-p9aZ' }) }))
    const w = await mountAt('/system/users/7', UserDetailPage)
    await button(w, '重置密码').trigger('click')
    await settle()
    expect(document.body.querySelector('.user-detail__password-text')?.textContent).toBe('Xy7-kq2M-p9aZ')
    bodyButton('我已记下').click()
    await vi.waitFor(() => expect(document.body.textContent).not.toContain('Xy7-kq2M-p9aZ'), WAIT)
  })

  it.each([
    [true, true],
    [false, false],
  ])('shows the signing link as a QR code with its expiry (LAN only: %s)', async (lanOnly, hinted) => {
    const url = `http://192.168.1.20:9000/h5/sign?token=${'ab'.repeat(32)}`
    serve(
      detailRoutes({
        'POST /users/7/sign-tokens': () => ok({ token: 'ab'.repeat(32), expires_at: '2025-05-01T10:00:00+08:00', sign_url: url, lan_only: lanOnly }),
      }),
    )
    const w = await mountAt('/system/users/7', UserDetailPage)
    await button(w, '手机签名二维码').trigger('click')
    await settle()
    expect(requests('POST', '/users/7/sign-tokens')).toHaveLength(1)
    const dialog = document.body.querySelector('.sign-link')!
    expect(dialog.querySelector('svg.qr-code path')?.getAttribute('d')).toMatch(/^M\d+ \d+h/)
    expect(dialog.querySelector('.sign-link__url')?.textContent).toBe(url)
    expect(dialog.querySelector('.sign-link__expires')?.textContent).toMatch(/^2025-05-0[12] \d\d:00:00$/)
    expect(dialog.textContent?.includes('此链接仅限局域网访问')).toBe(hinted)
  })
})

describe('role form', () => {
  const checkbox = (w: VueWrapper, key: string) =>
    w.find(`.el-tree-node[data-key="${key}"] > .el-tree-node__content input[type="checkbox"]`).element as HTMLInputElement

  it('shows the stored keys and saves every known key with its flag', async () => {
    serve({
      'GET /roles/4': () =>
        ok({
          id: 4,
          code: 'ROL-2025-01',
          name: '财务',
          permissions: [
            { id: 1, role_id: 4, module: 'project', enabled: true },
            { id: 2, role_id: 4, module: 'finance', enabled: false },
            { id: 3, role_id: 4, module: 'report', enabled: true },
            { id: 4, role_id: 4, module: 'report_worktime', enabled: true },
          ],
          user_ids: [7],
        }),
      'GET /users/options': page([{ id: 7, code: 'USR-1', account: 'li', name: '李四' }]),
      'PUT /roles/4': () => ok({ id: 4, code: 'ROL-2025-01', name: '财务' }),
    })
    const w = await mountAt('/system/roles/4/edit', RoleFormPage)
    expect(checkbox(w, 'project').checked).toBe(true)
    expect(checkbox(w, 'finance').checked).toBe(false)
    expect(checkbox(w, 'report_worktime').checked).toBe(true)
    expect(checkbox(w, 'report_rd_aux').checked).toBe(false)
    expect(w.text()).toContain('李四（li）')

    // Checking a master-data page checks master data; unchecking the report centre drops its reports.
    checkbox(w, 'master_data_materials').click()
    await settle()
    checkbox(w, 'report').click()
    await settle()
    await submitForm(w)
    const body = requests('PUT', '/roles/4')[0].body as { name: string; permissions: { module: string; enabled: boolean }[] }
    expect(body.name).toBe('财务')
    expect(body.permissions.map((p) => p.module)).toEqual(ALL_MODULE_KEYS)
    expect(body.permissions.filter((p) => p.enabled).map((p) => p.module)).toEqual(['project', 'master_data', 'master_data_materials'])
  })
})

describe('organisation pages', () => {
  it('creates with all six fields and opens the new organisation', async () => {
    serve({ 'POST /organizations': () => ok({ id: 12, code: 'ORG-2025-01', name: '衡川科技' }) })
    const w = await mountAt('/system/organizations/new', OrganizationFormPage)
    const tabs = useTabsStore()
    tabs.open(harness.router.currentRoute.value)
    await submitForm(w)
    expect(requests('POST', '/organizations')).toHaveLength(0)
    expect(w.text()).toContain('请输入公司名称')
    await w.find('input[name="name"]').setValue('衡川科技')
    await w.find('input[name="credit_code"]').setValue('91330100MA2XXXXX1X')
    await submitForm(w)
    expect(requests('POST', '/organizations')[0].body).toEqual({
      name: '衡川科技',
      credit_code: '91330100MA2XXXXX1X',
      province: '',
      city: '',
      district: '',
      address: '',
    })
    await vi.waitFor(() => expect(harness.router.currentRoute.value.path).toBe('/system/organizations/12'), WAIT)
    // The form's tab gives way to the saved record.
    expect(tabs.tabs.map((t) => t.key)).not.toContain('/system/organizations/new')
  })

  it('lists with the filter on search and sorts descending by code', async () => {
    serve({ 'GET /organizations': page([{ id: 1, code: 'ORG-2025-01', name: '衡川科技', user_count: 2, project_count: 3 }]) })
    const w = await mountAt('/system/organizations', OrganizationListPage)
    expect(w.find('.org-table').text()).toContain('衡川科技')
    await w.find('input[name="name"]').setValue('衡川')
    await w.find('form').trigger('submit')
    await settle()
    const q = requests('GET', '/organizations').at(-1)!.query
    expect([q.get('name'), q.get('page'), q.get('page_size')]).toEqual(['衡川', '1', '10'])
    const codeHeader = w.findAll('.org-table th').find((th) => th.text().includes('组织编码'))!
    await codeHeader.find('.sort-caret.descending').trigger('click')
    await settle()
    const sorted = requests('GET', '/organizations').at(-1)!.query
    expect([sorted.get('sort_field'), sorted.get('sort_order'), sorted.get('name')]).toEqual(['code', 'desc', '衡川'])
  })
})

describe('phone signing page', () => {
  // The pad cannot draw in this DOM; a stand-in hands over an image.
  const PadStub = defineComponent({
    props: { submitting: Boolean },
    emits: ['submit'],
    setup: (_p, { emit }) => () => render('button', { class: 'pad-stub', onClick: () => emit('submit', 'data:image/png;base64,iVBORw0KGgo=') }, '提交签名'),
  })
  const info = { name: '李四', signature: '', signature_signed_at: null, signature_expires_at: null, signature_valid: false }

  it('shows who signs, sends the image with the token and ends in the done state', async () => {
    serve({
      'GET /h5/sign/info': () => ok(info),
      'PUT /h5/sign': () => ok({ ...info, signature: 'data:image/png;base64,iVBORw0KGgo=', signature_valid: true }),
    })
    const w = await mountAt('/h5/sign?token=abc123', SignPage, { PadPanel: PadStub })
    expect(w.find('.h5-sign__name').text()).toBe('李四')
    expect(w.find('.signature-view').attributes('data-state')).toBe('none')
    await w.find('.pad-stub').trigger('click')
    await settle()
    const put = requests('PUT', '/h5/sign')[0]
    expect(put.query.get('token')).toBe('abc123')
    expect(put.headers['Authorization']).toBeUndefined()
    expect(put.body).toEqual({ signature: 'data:image/png;base64,iVBORw0KGgo=' })
    expect(w.find('[data-state="done"]').exists()).toBe(true)
  })

  it('shows an expired stored signature with its notice', async () => {
    serve({
      'GET /h5/sign/info': () =>
        ok({ ...info, signature: 'data:image/png;base64,iVBORw0KGgo=', signature_signed_at: '2024-01-01T00:00:00Z', signature_expires_at: '2024-03-31T00:00:00Z' }),
    })
    const w = await mountAt('/h5/sign?token=abc123', SignPage, { PadPanel: PadStub })
    expect(w.find('.signature-view img').attributes('src')).toContain('data:image/png;base64,')
    expect(w.text()).toContain('签名已过期')
  })

  it.each([
    [12005, 'used', '该签名链接已使用,请勿重复提交'],
    [12006, 'revoked', '该签名链接已失效,请向管理员索取新链接'],
  ])('turns a refused save with %i into the %s state', async (code, state, text) => {
    serve({ 'GET /h5/sign/info': () => ok(info), 'PUT /h5/sign': () => fail(code, 'x') })
    const w = await mountAt('/h5/sign?token=abc123', SignPage, { PadPanel: PadStub })
    await w.find('.pad-stub').trigger('click')
    await settle()
    expect(w.find(`[data-state="${state}"]`).text()).toContain(text)
    expect(w.find('.pad-stub').exists()).toBe(false)
  })

  it('keeps the pad with the reason when the image is refused', async () => {
    let answer = fail(10001, '请先手写签名')
    serve({ 'GET /h5/sign/info': () => ok(info), 'PUT /h5/sign': () => answer })
    const w = await mountAt('/h5/sign?token=abc123', SignPage, { PadPanel: PadStub })
    await w.find('.pad-stub').trigger('click')
    await settle()
    expect(w.find('.h5-sign__problem').text()).toContain('[10001] 请先手写签名')
    expect(shownMessages()).toEqual([])
    answer = ok(info)
    await w.find('.pad-stub').trigger('click')
    await settle()
    expect(w.find('[data-state="done"]').exists()).toBe(true)
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setNavigator } from '@/api/client'
import { adoptRememberedOrg, getOrgId, getRememberedOrg, getToken, rememberOrg, setOrgId, setToken } from '@/api/storage'
import { useFormSettingsStore } from '@/stores/formSettings'
import { useSessionStore } from '@/stores/session'
import { fail, mockFetch, ok, type SeenRequest } from './helpers'

function meOf(userId: number, orgId: number | null, mustChange = false) {
  const orgs = orgId === null ? [] : [{ id: orgId, code: 'C', name: '公司' }]
  return {
    user: { id: userId, code: 'U', account: 'a', name: '甲', status: 'enabled', must_change_password: mustChange },
    roles: [],
    modules: ['dashboard'],
    organization: orgs[0] ?? null,
    organizations: orgs,
  }
}

let seen: SeenRequest[]

function server(userId: number, mustChange = false) {
  seen = mockFetch((req) => {
    if (req.path === '/api/v1/auth/login') return ok({ token: 'tok-new', user: { id: userId, must_change_password: mustChange } })
    if (req.path === '/api/v1/auth/me') {
      const requested = req.headers['X-Org-ID'] ? Number(req.headers['X-Org-ID']) : 1
      return ok(meOf(userId, requested, mustChange))
    }
    if (req.path === '/api/v1/auth/me/password') return ok({ changed: true, token: 'tok-after-change' })
    return { status: 404, json: { code: 10004, data: {}, message: '' } }
  })
}

beforeEach(() => {
  sessionStorage.clear()
  localStorage.clear()
  setActivePinia(createPinia())
  setNavigator({ currentPath: () => '/login', go: () => {} })
})

afterEach(() => vi.unstubAllGlobals())

describe('log-in', () => {
  it('takes the organisation remembered for the same user', async () => {
    rememberOrg(5, 8)
    server(5)
    const next = await useSessionStore().login('a', 'pw')
    expect(next).toBe('/')
    expect(getToken()).toBe('tok-new')
    const meCall = seen.find((r) => r.path === '/api/v1/auth/me')!
    expect(meCall.headers['Authorization']).toBe('Bearer tok-new')
    expect(meCall.headers['X-Org-ID']).toBe('8')
    expect(getOrgId()).toBe('8')
    expect(getRememberedOrg()).toEqual({ userId: 5, orgId: 8 })
  })

  it("clears another user's remembered organisation and remembers the server's choice", async () => {
    rememberOrg(99, 8)
    setOrgId(8)
    server(5)
    await useSessionStore().login('a', 'pw')
    const meCall = seen.find((r) => r.path === '/api/v1/auth/me')!
    expect(meCall.headers['X-Org-ID']).toBeUndefined()
    expect(getOrgId()).toBe('1')
    expect(getRememberedOrg()).toEqual({ userId: 5, orgId: 1 })
  })

  it('continues at /change-password when the password must be changed', async () => {
    server(5, true)
    await expect(useSessionStore().login('a', '908172')).resolves.toBe('/change-password')
  })
})

describe('password change and log-out', () => {
  it('replaces the token with the one the change returns', async () => {
    setToken('tok-old')
    server(5)
    const session = useSessionStore()
    await session.changePassword('old-password', 'new-password')
    const call = seen.find((r) => r.path === '/api/v1/auth/me/password')!
    expect(call.method).toBe('PUT')
    expect(call.body).toEqual({ old_password: 'old-password', new_password: 'new-password' })
    expect(getToken()).toBe('tok-after-change')
    expect(session.me).toBeNull()
  })

  it("drops the tab's session and form settings but keeps the browser's memory, sending nothing", async () => {
    setToken('t')
    setOrgId(3)
    rememberOrg(5, 3)
    const seenNow = mockFetch(() => ok())
    const forms = useFormSettingsStore()
    forms.byCode = { work_log: { form_code: 'work_log', enabled: false } as never }
    forms.loaded = true
    useSessionStore().logout()
    expect(getToken()).toBeNull()
    expect(getOrgId()).toBeNull()
    expect(getRememberedOrg()).toEqual({ userId: 5, orgId: 3 })
    expect(forms.loaded).toBe(false)
    expect(forms.isEnabled('work_log')).toBe(true)
    expect(seenNow).toHaveLength(0)
  })
})

describe('organisation per tab', () => {
  it('starts a new tab in the organisation last chosen in the browser, and keeps a chosen one', () => {
    rememberOrg(5, 7)
    adoptRememberedOrg()
    expect(getOrgId()).toBe('7')
    setOrgId(3)
    adoptRememberedOrg()
    expect(getOrgId()).toBe('3')
  })

  it('stores a chosen organisation for the tab and for the user', async () => {
    server(5)
    const session = useSessionStore()
    setToken('t')
    await session.loadMe()
    session.chooseOrganization(12)
    expect(getOrgId()).toBe('12')
    expect(getRememberedOrg()).toEqual({ userId: 5, orgId: 12 })
  })

  it('asks "me" without an organisation the user has just left, and keeps one still held', async () => {
    // The server of a user in organisations 1 and 2: a named organisation must be one of them.
    let held = [1, 2]
    const meWith = (orgId: number | null) => ({
      ...meOf(5, orgId),
      organizations: held.map((id) => ({ id, code: `C${id}`, name: `公司${id}` })),
    })
    seen = mockFetch((req) => {
      if (req.path === '/api/v1/form-settings/current') return ok({ org_id: null, forms: [] })
      const named = req.headers['X-Org-ID'] ? Number(req.headers['X-Org-ID']) : null
      if (named !== null && !held.includes(named)) return fail(10003, '无访问权限', 403)
      return ok(meWith(named ?? held[0] ?? null))
    })
    setToken('t')
    setOrgId(2)
    const session = useSessionStore()
    await session.loadMe()
    const cases: [left: number[], stillHeld: number[], expected: string | null][] = [
      [[1], [2], '2'],
      [[2], [], null],
    ]
    for (const [left, stillHeld, expected] of cases) {
      held = [...stillHeld]
      seen.length = 0
      await session.refreshOrganizations(left)
      const me = seen.filter((r) => r.path === '/api/v1/auth/me')
      expect(me.map((r) => r.headers['X-Org-ID'] ?? null), `left ${left}`).toEqual([left.includes(2) ? null : '2'])
      expect(getOrgId()).toBe(expected)
      if (expected === null) expect(getRememberedOrg()).toBeNull()
    }
  })

  it('ignores a damaged browser record', () => {
    localStorage.setItem('tamrel.currentOrgId', '{"userId":"x"')
    expect(getRememberedOrg()).toBeNull()
    localStorage.setItem('tamrel.currentOrgId', '{"userId":5,"orgId":0}')
    expect(getRememberedOrg()).toBeNull()
  })
})

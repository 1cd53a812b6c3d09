import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { setNavigator } from '@/api/client'
import { resetErrorMessageMemory } from '@/api/errorMessage'
import { getOrgId, getRememberedOrg, getToken, rememberOrg, setOrgId, setToken } from '@/api/storage'
import { routes } from '@/router/routes'
import { installGuards } from '@/router/guards'
import { useFormSettingsStore } from '@/stores/formSettings'
import { useSessionStore } from '@/stores/session'
import { clearMessages, fail, mockFetch, ok, shownMessages, stubbedRoutes, type FakeReply, type SeenRequest, WAIT } from './helpers'

function me(modules: string[], extra: { must_change_password?: boolean; orgs?: number[]; current?: number } = {}) {
  const orgs = (extra.orgs ?? [1]).map((id) => ({ id, code: `O${id}`, name: `公司${id}` }))
  const current = orgs.find((o) => o.id === (extra.current ?? orgs[0]?.id)) ?? null
  return {
    user: { id: 5, code: 'U5', account: 'zhang', name: '张三', status: 'enabled', must_change_password: !!extra.must_change_password },
    roles: [],
    modules,
    organization: current,
    organizations: orgs,
  }
}

let router: Router
let seen: SeenRequest[]

function serve(handlers: Record<string, (req: SeenRequest) => FakeReply>) {
  seen = mockFetch((req) => {
    const h = handlers[`${req.method} ${req.path}`]
    return h ? h(req) : { status: 404, json: { code: 10004, data: {}, message: '接口不存在或后端版本过旧，请重启后端' } }
  })
}

const calls = (path: string) => seen.filter((r) => r.path === `/api/v1${path}`)

beforeEach(() => {
  sessionStorage.clear()
  localStorage.clear()
  resetErrorMessageMemory()
  clearMessages()
  setActivePinia(createPinia())
  router = createRouter({ history: createMemoryHistory(), routes: stubbedRoutes(routes) })
  installGuards(router)
  setNavigator({ currentPath: () => router.currentRoute.value.path, go: (p) => void router.replace(p) })
})

afterEach(() => {
  vi.unstubAllGlobals()
})

async function visit(path: string): Promise<string> {
  await router.push(path).catch(() => {})
  await vi.waitFor(() => expect(router.currentRoute.value.matched.length).toBeGreaterThan(0), WAIT)
  return router.currentRoute.value.fullPath
}

describe('pages outside the layout', () => {
  it('lets the log-in and phone-signing pages open without a token, calling nothing', async () => {
    serve({})
    expect(await visit('/login')).toBe('/login')
    expect(await visit('/h5/sign?token=abc')).toBe('/h5/sign?token=abc')
    expect(await visit('/h5/worklog/sign?token=abc')).toBe('/h5/worklog/sign?token=abc')
    expect(seen).toHaveLength(0)
  })

  it('sends the password page to /login without a token, and opens it with one', async () => {
    serve({})
    expect(await visit('/change-password')).toBe('/login')
    setToken('t')
    expect(await visit('/change-password')).toBe('/change-password')
  })
})

describe('loading the layout', () => {
  it('goes to /login without a token', async () => {
    serve({})
    expect(await visit('/project')).toBe('/login')
    expect(seen).toHaveLength(0)
  })

  it('reads me and the form settings once, without showing failures', async () => {
    setToken('t')
    serve({
      'GET /api/v1/auth/me': () => ok(me(['dashboard', 'project'])),
      'GET /api/v1/form-settings/current': () =>
        ok({ org_id: 1, forms: [{ form_code: 'work_log', enabled: false }, { form_code: 'project_members', enabled: true }] }),
    })
    expect(await visit('/')).toBe('/')
    expect(await visit('/project/3/worklogs')).toBe('/project/3/worklogs')
    expect(calls('/auth/me')).toHaveLength(1)
    expect(calls('/form-settings/current')).toHaveLength(1)
    const forms = useFormSettingsStore()
    expect(forms.isEnabled('work_log')).toBe(false)
    expect(forms.isEnabled('project_members')).toBe(true)
    expect(forms.isEnabled('inspection_doc')).toBe(true)
    expect(getOrgId()).toBe('1')
  })

  it('treats every form as enabled when the settings cannot be read', async () => {
    setToken('t')
    serve({ 'GET /api/v1/auth/me': () => ok(me(['project'])) })
    expect(await visit('/project')).toBe('/project')
    expect(useFormSettingsStore().isEnabled('work_log')).toBe(true)
    expect(shownMessages()).toEqual([])
  })

  it('holds a user who must change the password on /change-password', async () => {
    setToken('t')
    serve({ 'GET /api/v1/auth/me': () => ok(me(['dashboard'], { must_change_password: true })) })
    expect(await visit('/project')).toBe('/change-password')
  })

  it('ends at /login when the session is gone', async () => {
    setToken('expired')
    setOrgId(1)
    serve({ 'GET /api/v1/auth/me': () => fail(11002, '登录已失效', 401) })
    expect(await visit('/system/users')).toBe('/login')
    expect(getToken()).toBeNull()
    expect(getOrgId()).toBeNull()
    expect(shownMessages()).toEqual([])
  })

  it('falls back to the first organisation when the remembered one was taken away', async () => {
    setToken('t')
    setOrgId(9)
    rememberOrg(5, 9)
    serve({
      'GET /api/v1/auth/me': (req) =>
        req.headers['X-Org-ID'] ? fail(10003, '无访问权限', 403) : ok(me(['dashboard'], { orgs: [2, 4] })),
    })
    expect(await visit('/')).toBe('/')
    expect(calls('/auth/me').map((r) => r.headers['X-Org-ID'])).toEqual(['9', undefined])
    expect(getOrgId()).toBe('2')
    expect(getRememberedOrg()).toEqual({ userId: 5, orgId: 2 })
    expect(shownMessages()).toEqual([])
  })

  it('keeps the token when me fails for another reason', async () => {
    setToken('t')
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('offline'))))
    expect(await visit('/project')).toBe('/project')
    expect(getToken()).toBe('t')
    expect(useSessionStore().me).toBeNull()
  })
})

describe('first page by module keys', () => {
  it.each([
    ['dashboard holder stays on the dashboard', ['dashboard', 'project'], '/'],
    ['no module keys at all stays on the dashboard', [], '/'],
    ['only the report centre with the worktime report', ['report', 'report_worktime', 'report_rd_aux'], '/reports'],
    ['only the report centre without the worktime report', ['report', 'report_rd_aux', 'report_cost_compare'], '/reports/rd-aux'],
    ['finance only', ['finance'], '/finance/journal'],
    ['master data members only', ['master_data', 'master_data_members'], '/master-data/members'],
  ])('%s', async (_name, modules, expected) => {
    setToken('t')
    serve({ 'GET /api/v1/auth/me': () => ok(me(modules)) })
    expect(await visit('/')).toBe(expected)
  })
})

describe('a page whose code is gone', () => {
  const Empty = { render: () => null }
  const missing = () => Promise.reject(new TypeError('Failed to fetch dynamically imported module: http://x/assets/Page-1a2b.js'))

  it('loads its address afresh once, and not for other failures', async () => {
    const loads: string[] = []
    const r = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/', component: Empty, meta: { public: true } },
        { path: '/other', component: Empty, meta: { public: true } },
        { path: '/gone', component: missing, meta: { public: true } },
        { path: '/broken', component: () => Promise.reject(new Error('boom')), meta: { public: true } },
        { path: '/styled', component: () => Promise.reject(new Error('Unable to preload CSS for /assets/Page-9f8e.css')), meta: { public: true } },
      ],
    })
    installGuards(r, (path) => loads.push(path))
    await r.push('/')
    await r.push('/gone?x=1').catch(() => {})
    expect(loads).toEqual(['/gone?x=1'])
    // The fresh load did not help (still the old files): the error stays, no loop.
    await r.push('/gone?x=1').catch(() => {})
    await r.push('/broken').catch(() => {})
    expect(loads).toEqual(['/gone?x=1'])
    // A good navigation forgets the attempt.
    await r.push('/other')
    await r.push('/gone?x=1').catch(() => {})
    expect(loads).toEqual(['/gone?x=1', '/gone?x=1'])
    // A page's style sheet is loaded before its code and fails first.
    await r.push('/styled').catch(() => {})
    expect(loads).toEqual(['/gone?x=1', '/gone?x=1', '/styled'])
  })
})

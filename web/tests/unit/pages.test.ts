import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { setNavigator } from '@/api/client'
import { getToken, setToken } from '@/api/storage'
import { routes } from '@/router/routes'
import { installGuards } from '@/router/guards'
import LoginPage from '@/pages/login/LoginPage.vue'
import ChangePasswordPage from '@/pages/change-password/ChangePasswordPage.vue'
import { fail, mockFetch, ok, stubbedRoutes, type SeenRequest, WAIT } from './helpers'

const user = (mustChange: boolean) => ({ id: 5, code: 'U5', account: 'zhang', name: '张三', status: 'enabled', must_change_password: mustChange })
const meOf = (mustChange: boolean) => ({ user: user(mustChange), roles: [], modules: ['dashboard'], organization: null, organizations: [] })

let router: Router
let seen: SeenRequest[]

async function mountAt(path: string, component: object) {
  const pinia = createPinia()
  setActivePinia(pinia)
  router = createRouter({ history: createMemoryHistory(), routes: stubbedRoutes(routes) })
  installGuards(router)
  setNavigator({ currentPath: () => router.currentRoute.value.path, go: (p) => void router.replace(p) })
  await router.push(path)
  const w = mount(component, { global: { plugins: [pinia, router] }, attachTo: document.body })
  await flushPromises()
  return w
}

async function fill(w: ReturnType<typeof mount>, values: Record<string, string>) {
  for (const [name, value] of Object.entries(values)) await w.find(`input[name="${name}"]`).setValue(value)
}

async function submit(w: ReturnType<typeof mount>) {
  await w.find('form').trigger('submit')
  await flushPromises()
  await new Promise((r) => setTimeout(r, 150))
  await flushPromises()
}

beforeEach(() => {
  sessionStorage.clear()
  localStorage.clear()
  document.body.innerHTML = ''
})
afterEach(() => vi.unstubAllGlobals())

describe('log-in page', () => {
  it.each([
    [false, '/'],
    [true, '/change-password'],
  ])('logs in (must change: %s) and continues at %s', async (mustChange, target) => {
    let changed = false
    seen = mockFetch((req) => {
      if (req.path === '/api/v1/auth/login') return ok({ token: 'tok', user: user(mustChange) })
      if (req.path === '/api/v1/auth/me') return ok(meOf(mustChange && !changed))
      return fail(10004, '资源不存在', 404)
    })
    const w = await mountAt('/login', LoginPage)
    await fill(w, { account: 'zhang', password: '908172' })
    await submit(w)
    expect(seen[0].body).toEqual({ account: 'zhang', password: '908172' })
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe(target), WAIT)
    expect(getToken()).toBe('tok')
    w.unmount()
  })

  it('sends nothing while a field is empty', async () => {
    seen = mockFetch(() => ok())
    const w = await mountAt('/login', LoginPage)
    await fill(w, { account: 'zhang' })
    await submit(w)
    expect(seen.filter((r) => r.path === '/api/v1/auth/login')).toHaveLength(0)
    expect(w.text()).toContain('请输入密码')
    w.unmount()
  })
})

describe('password page', () => {
  it.each([
    ['too short', { old_password: '908172', new_password: '1234567', confirm: '1234567' }, '新密码长度需为 8-72 个字符'],
    ['same as the old one', { old_password: 'abcdefgh', new_password: 'abcdefgh', confirm: 'abcdefgh' }, '新密码不能与原密码相同'],
    ['confirmation differs', { old_password: '908172', new_password: 'abcdefgh', confirm: 'abcdefgx' }, '两次输入的新密码不一致'],
  ])('refuses a new password that is %s', async (_name, values, message) => {
    setToken('t')
    seen = mockFetch(() => ok(meOf(true)))
    const w = await mountAt('/change-password', ChangePasswordPage)
    await fill(w, values)
    await submit(w)
    expect(seen.filter((r) => r.method === 'PUT')).toHaveLength(0)
    expect(w.text()).toContain(message)
    w.unmount()
  })

  it('accepts a short old password, stores the new token and goes on to "/"', async () => {
    setToken('tok-old')
    let changed = false
    seen = mockFetch((req) => {
      if (req.method === 'PUT' && req.path === '/api/v1/auth/me/password') {
        changed = true
        return ok({ changed: true, token: 'tok-new' })
      }
      if (req.path === '/api/v1/auth/me') return ok(meOf(!changed))
      return fail(10004, '资源不存在', 404)
    })
    const w = await mountAt('/change-password', ChangePasswordPage)
    await fill(w, { old_password: '908172', new_password: '新的密码很安全', confirm: '新的密码很安全' })
    // Seven characters: refused; one more makes eight.
    await submit(w)
    expect(seen.filter((r) => r.method === 'PUT')).toHaveLength(0)
    await fill(w, { new_password: '新的密码很安全啊', confirm: '新的密码很安全啊' })
    await submit(w)
    const put = seen.find((r) => r.method === 'PUT')!
    expect(put.body).toEqual({ old_password: '908172', new_password: '新的密码很安全啊' })
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/'), WAIT)
    expect(getToken()).toBe('tok-new')
    expect(seen.filter((r) => r.path === '/api/v1/auth/me').at(-1)!.headers['Authorization']).toBe('Bearer tok-new')
    w.unmount()
  })

  it('logs out with the second button', async () => {
    setToken('t')
    seen = mockFetch(() => ok(meOf(true)))
    const w = await mountAt('/change-password', ChangePasswordPage)
    const out = w.findAll('button').find((b) => b.text() === '退出登录')!
    await out.trigger('click')
    await flushPromises()
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/login'), WAIT)
    expect(getToken()).toBeNull()
    w.unmount()
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { h5Request } from '@/api/h5'
import { setNavigator } from '@/api/client'
import { setToken } from '@/api/storage'
import H5SignFrame from '@/h5/H5SignFrame.vue'
import { fail, mockFetch, ok, shownMessages } from './helpers'

async function mountFrame(url: string, load?: (token: string) => Promise<unknown>) {
  const Page = defineComponent({
    setup: () => () =>
      h(H5SignFrame, { title: '个人签名', load }, {
        default: ({ data, token }: { data: { name: string } | null; token: string }) =>
          h('div', { class: 'content' }, `${token}:${data?.name ?? ''}`),
      }),
  })
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/h5/sign', component: Page }] })
  await router.push(url)
  const wrapper = mount({ template: '<router-view />' }, { global: { plugins: [router] } })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  sessionStorage.clear()
  setNavigator({ currentPath: () => '/h5/sign', go: vi.fn() })
})
afterEach(() => vi.unstubAllGlobals())

describe('phone-signing frame', () => {
  it('shows an invalid link without a token, calling nothing', async () => {
    const load = vi.fn()
    const w = await mountFrame('/h5/sign', load)
    expect(load).not.toHaveBeenCalled()
    expect(w.find('[data-state="invalid"]').text()).toContain('签名链接无效')
    expect(w.find('.content').exists()).toBe(false)
  })

  it.each([
    [12003, 'invalid', '签名链接无效'],
    [12004, 'expired', '签名链接已过期,请联系管理员重新发起'],
    [12005, 'used', '该签名链接已使用,请勿重复提交'],
    [12006, 'revoked', '该签名链接已失效,请向管理员索取新链接'],
  ])('maps %i to the %s state with its own text and no pad', async (code, state, text) => {
    setToken('desk-session')
    const seen = mockFetch(() => fail(code, 'server text'))
    const w = await mountFrame('/h5/sign?token=abc', (t) => h5Request('/h5/sign/info', t))
    expect(seen[0].query.get('token')).toBe('abc')
    expect(seen[0].headers['Authorization']).toBeUndefined()
    expect(w.find(`[data-state="${state}"]`).text()).toContain(text)
    expect(w.find('.content').exists()).toBe(false)
    expect(shownMessages()).toEqual([])
  })

  it('shows the page with the link data once it is read', async () => {
    mockFetch(() => ok({ name: '李四' }))
    const w = await mountFrame('/h5/sign?token=abc', (t) => h5Request('/h5/sign/info', t))
    expect(w.find('.content').text()).toBe('abc:李四')
  })

  it('shows another failure in the page with a way to try again', async () => {
    let answer = fail(10005, '服务器内部错误', 500)
    mockFetch(() => answer)
    const w = await mountFrame('/h5/sign?token=abc', (t) => h5Request('/h5/sign/info', t))
    expect(w.find('[data-state="failed"]').text()).toContain('[10005] 服务器内部错误')
    answer = ok({ name: '王五' })
    await w.find('[data-state="failed"] button').trigger('click')
    await flushPromises()
    expect(w.find('.content').text()).toBe('abc:王五')
  })
})

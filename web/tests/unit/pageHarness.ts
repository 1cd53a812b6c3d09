import { afterEach, beforeEach, vi } from 'vitest'
import type { Component } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { setNavigator } from '@/api/client'
import { setToken } from '@/api/storage'
import { routes } from '@/router/routes'
import { useTabsStore } from '@/stores/tabs'
import { fail, mockFetch, stubbedRoutes, type FakeReply, type SeenRequest } from './helpers'

/** Replies by "METHOD /path" (the path without /api/v1). */
export type Routes = Record<string, (req: SeenRequest) => FakeReply | Promise<FakeReply>>

export async function settle() {
  await flushPromises()
  await new Promise((r) => setTimeout(r, 0))
  await flushPromises()
}

/** Submits the page's form and waits for its validation (Element Plus shows errors after a moment). */
export async function submitForm(w: VueWrapper) {
  await w.find('form').trigger('submit')
  await settle()
  await new Promise((r) => setTimeout(r, 150))
  await settle()
}

export function button(w: VueWrapper, text: string) {
  const b = w.findAll('button').find((x) => x.text() === text)
  if (!b) throw new Error(`no button ${text}: ${w.findAll('button').map((x) => x.text())}`)
  return b
}

/**
 * One page mounted at an address of the real route tree (its pages stubbed),
 * with the page tabs opened as the layout opens them, and its calls answered
 * from a table: any other call gets the unknown-route reply.
 */
export function pageHarness() {
  const h = {
    router: undefined as unknown as Router,
    seen: [] as SeenRequest[],
    wrapper: null as VueWrapper | null,

    serve(table: Routes): void {
      h.seen = mockFetch((req) => {
        const handler = table[`${req.method} ${req.path.replace('/api/v1', '')}`]
        return handler ? handler(req) : fail(10004, '接口不存在或后端版本过旧，请重启后端', 404)
      })
    },

    requests(method: string, path: string): SeenRequest[] {
      return h.seen.filter((r) => r.method === method && r.path === `/api/v1${path}`)
    },

    /** `prepare` runs with the page's stores in place, before the page is built. */
    async mountAt(path: string, component: object, stubs: Record<string, Component> = {}, prepare?: () => void): Promise<VueWrapper> {
      const pinia = createPinia()
      setActivePinia(pinia)
      prepare?.()
      const router = createRouter({ history: createMemoryHistory(), routes: stubbedRoutes(routes) })
      h.router = router
      const tabs = useTabsStore()
      router.afterEach((to) => void tabs.open(to))
      setNavigator({ currentPath: () => router.currentRoute.value.path, go: (p) => void router.replace(p) })
      await router.push(path)
      h.wrapper = mount(component, { global: { plugins: [pinia, router], stubs }, attachTo: document.body })
      await settle()
      return h.wrapper
    },

    path(): string {
      return h.router.currentRoute.value.path
    },

    unmount(): void {
      h.wrapper?.unmount()
      h.wrapper = null
    },
  }
  return h
}

/**
 * Every test of the calling file starts signed in on an empty document with no
 * session left by the test before, and ends with its page unmounted and fetch
 * given back, so one test's page never answers the next one's calls.
 */
export function signedInPerTest(h: ReturnType<typeof pageHarness>): void {
  beforeEach(() => {
    sessionStorage.clear()
    document.body.innerHTML = ''
    setToken('tok')
  })
  afterEach(() => {
    h.unmount()
    vi.unstubAllGlobals()
  })
}

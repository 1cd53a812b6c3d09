import type { RouteLocationNormalized, RouteLocationRaw, Router } from 'vue-router'
import { isApiError } from '@/api/client'
import { getToken } from '@/api/storage'
import { useSessionStore } from '@/stores/session'
import { useFormSettingsStore } from '@/stores/formSettings'
import { buildMenu, firstMenuPath, visibleReports } from './menu'

const DISPLAY_NAME = '衡川数台'

/**
 * Decides where a navigation ends. Pages of the layout need a token, the user
 * record and the form settings; a forced password change holds the user on
 * "/change-password".
 */
export async function sessionGuard(to: RouteLocationNormalized): Promise<true | RouteLocationRaw> {
  if (to.meta.public) return true
  const session = useSessionStore()
  session.syncToken()
  if (!getToken()) return { path: '/login' }
  if (to.name === 'change-password') return true

  if (!session.me) {
    try {
      await session.loadMe({ silent: true })
    } catch (e) {
      // The client has already dropped a lost session; a forced password change
      // answers 11005. Other failures (network) leave the layout to show them.
      if (!getToken()) return { path: '/login' }
      if (isApiError(e, 11005)) return { path: '/change-password' }
      return true
    }
  }
  const me = session.me
  if (!me) return true
  if (me.user.must_change_password) return { path: '/change-password' }

  const forms = useFormSettingsStore()
  if (!forms.loaded) await forms.load()

  const modules = me.modules
  if (to.path === '/' && modules.length > 0 && !modules.includes('dashboard')) {
    const first = firstMenuPath(buildMenu(modules))
    if (first && first !== '/') return { path: first }
  }
  if (to.name === 'reports-index' && !modules.includes('report_worktime')) {
    const first = visibleReports(modules)[0]
    if (first) return { path: `/reports/${first.path}` }
  }
  return true
}

const STALE_RELOAD_KEY = 'tamrel-stale-page-reload'

/** What a browser says when the file of a lazily loaded page is not there (any more). */
function isMissingPageCode(err: unknown): boolean {
  const text = err instanceof Error ? err.message : String(err)
  return /Failed to fetch dynamically imported module|error loading dynamically imported module|Importing a module script failed|Unable to preload CSS/i.test(
    text,
  )
}

export function installGuards(router: Router, load = (path: string) => window.location.assign(path)): void {
  router.beforeEach((to) => sessionGuard(to))
  router.afterEach((to, _from, failure) => {
    if (!failure) sessionStorage.removeItem(STALE_RELOAD_KEY)
    document.title = to.meta.title && to.name !== 'dashboard' ? `${to.meta.title} - ${DISPLAY_NAME}` : DISPLAY_NAME
  })
  // After an upgrade the server serves the new client, whose page files have other
  // names, while this tab still runs the old one: a page not yet opened cannot load.
  // Load its address afresh, once, so that the new client opens it.
  router.onError((err, to) => {
    if (!isMissingPageCode(err) || sessionStorage.getItem(STALE_RELOAD_KEY) === to.fullPath) return
    sessionStorage.setItem(STALE_RELOAD_KEY, to.fullPath)
    load(to.fullPath)
  })
}

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import * as authApi from '@/api/auth'
import type { MeResult } from '@/api/auth'
import {
  forgetRememberedOrg,
  getRememberedOrg,
  getToken,
  rememberOrg,
  setOrgId,
  setToken,
} from '@/api/storage'
import { useFormSettingsStore } from './formSettings'
import { useTabsStore } from './tabs'

export const useSessionStore = defineStore('session', () => {
  const token = ref<string | null>(getToken())
  const me = ref<MeResult | null>(null)
  let pendingMe: Promise<MeResult> | null = null

  const user = computed(() => me.value?.user ?? null)
  const modules = computed(() => me.value?.modules ?? [])
  const organization = computed(() => me.value?.organization ?? null)
  const organizations = computed(() => me.value?.organizations ?? [])
  // Signed in but in no organisation: the pages of one organisation's records show a
  // notice instead of asking for what can only be refused.
  const noOrganization = computed(() => !!me.value && !organization.value)

  function hasModule(key: string): boolean {
    return modules.value.includes(key)
  }

  /** Re-reads the token after the API client dropped it (lost session). */
  function syncToken(): void {
    token.value = getToken()
    if (!token.value) me.value = null
  }

  function applyMe(result: MeResult): void {
    me.value = result
    const org = result.organization
    if (org) {
      setOrgId(org.id)
      rememberOrg(result.user.id, org.id)
    } else {
      setOrgId(null)
      const remembered = getRememberedOrg()
      if (remembered && remembered.userId === result.user.id) forgetRememberedOrg()
    }
  }

  /**
   * GET "/auth/me"; concurrent callers share one request. `withoutOrg` leaves
   * the tab's organisation out (one the user has just left): such a call does
   * not share a request that names it.
   */
  async function loadMe(opts: { silent?: boolean; withoutOrg?: boolean } = {}): Promise<MeResult> {
    if (pendingMe && !opts.withoutOrg) return pendingMe
    const before = pendingMe
    const call: Promise<MeResult> = (async () => {
      // An answer about the organisation left must not land after this one.
      if (before) await before.catch(() => {})
      const result = await authApi.fetchMe({ silent: opts.silent, withoutOrg: opts.withoutOrg })
      applyMe(result)
      return result
    })().finally(() => {
      if (pendingMe === call) pendingMe = null
      syncToken()
    })
    pendingMe = call
    return call
  }

  /**
   * Reads the user's organisations again after a change of memberships (an
   * organisation's members, a user's organisations, a deleted organisation),
   * so that the header shows them without a reload. `left` names the
   * organisations the user has just left: when the current one is among them,
   * the tab's organisation is not sent (the server would refuse it), and the
   * tab falls back to the first one the server names, as a new tab does; a tab
   * that had no organisation takes the first one too. The form settings follow
   * a change of the current organisation. A failure keeps what was shown.
   */
  async function refreshOrganizations(left: readonly number[] = []): Promise<void> {
    const before = organization.value?.id ?? null
    try {
      await loadMe({ silent: true, withoutOrg: before !== null && left.includes(before) })
    } catch {
      return
    }
    if ((organization.value?.id ?? null) !== before) await useFormSettingsStore().load()
  }

  /** Logs in and returns the page to continue at. */
  async function login(account: string, password: string): Promise<string> {
    const result = await authApi.login(account, password)
    setToken(result.token)
    token.value = result.token
    me.value = null
    useFormSettingsStore().clear()
    useTabsStore().reset()
    const remembered = getRememberedOrg()
    if (remembered && remembered.userId === result.user.id) {
      setOrgId(remembered.orgId)
    } else {
      setOrgId(null)
      forgetRememberedOrg()
    }
    const loaded = await loadMe()
    return loaded.user.must_change_password ? '/change-password' : '/'
  }

  async function changePassword(oldPassword: string, newPassword: string): Promise<void> {
    const result = await authApi.changePassword(oldPassword, newPassword)
    setToken(result.token)
    token.value = result.token
    // The flag that forced the change is gone; read the user again on the next page.
    me.value = null
  }

  /** Stores the organisation for this tab and for this user in the browser. */
  function chooseOrganization(orgId: number): void {
    setOrgId(orgId)
    if (user.value) rememberOrg(user.value.id, orgId)
  }

  /** Ends the session in this tab; nothing is sent to the server. */
  function logout(): void {
    setToken(null)
    setOrgId(null)
    token.value = null
    me.value = null
    useFormSettingsStore().clear()
    useTabsStore().reset()
  }

  return {
    token,
    me,
    user,
    modules,
    organization,
    organizations,
    noOrganization,
    hasModule,
    syncToken,
    loadMe,
    refreshOrganizations,
    login,
    changePassword,
    chooseOrganization,
    logout,
  }
})

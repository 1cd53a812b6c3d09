// Where the session lives. The token and the chosen organisation belong to the
// browser tab (session storage), so two tabs can work in two organisations at
// once; the browser (local storage) remembers the organisation last chosen and
// by whom, so that a new tab of the same user starts there.

export const TOKEN_KEY = 'token'
export const ORG_KEY = 'currentOrgId'
export const REMEMBERED_ORG_KEY = 'tamrel.currentOrgId'

export interface RememberedOrg {
  userId: number
  orgId: number
}

function read(store: Storage, key: string): string | null {
  try {
    return store.getItem(key)
  } catch {
    return null
  }
}

function write(store: Storage, key: string, value: string | null): void {
  try {
    if (value === null) store.removeItem(key)
    else store.setItem(key, value)
  } catch {
    // Storage refused (private mode, quota): the session then lasts for the page only.
  }
}

export function getToken(): string | null {
  const t = read(sessionStorage, TOKEN_KEY)
  return t ? t : null
}

export function setToken(token: string | null): void {
  write(sessionStorage, TOKEN_KEY, token || null)
}

export function getOrgId(): string | null {
  const v = read(sessionStorage, ORG_KEY)
  return v && v.trim() ? v.trim() : null
}

export function setOrgId(orgId: number | string | null): void {
  write(sessionStorage, ORG_KEY, orgId === null || orgId === '' ? null : String(orgId))
}

export function getRememberedOrg(): RememberedOrg | null {
  const raw = read(localStorage, REMEMBERED_ORG_KEY)
  if (!raw) return null
  try {
    const v = JSON.parse(raw) as Partial<RememberedOrg>
    const userId = Number(v.userId)
    const orgId = Number(v.orgId)
    if (Number.isInteger(userId) && userId > 0 && Number.isInteger(orgId) && orgId > 0) {
      return { userId, orgId }
    }
  } catch {
    // A damaged record counts as none.
  }
  return null
}

export function rememberOrg(userId: number, orgId: number): void {
  write(localStorage, REMEMBERED_ORG_KEY, JSON.stringify({ userId, orgId }))
}

export function forgetRememberedOrg(): void {
  write(localStorage, REMEMBERED_ORG_KEY, null)
}

/** Drops the tab's organisation and the browser's remembered one. */
export function forgetOrganization(): void {
  setOrgId(null)
  forgetRememberedOrg()
}

/**
 * A tab that has not chosen an organisation starts in the one last chosen in
 * this browser. Called once when the application starts.
 */
export function adoptRememberedOrg(): void {
  if (getOrgId()) return
  const remembered = getRememberedOrg()
  if (remembered) setOrgId(remembered.orgId)
}

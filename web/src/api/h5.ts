import { request, type RequestOptions } from './client'

// Calls of the phone-signing pages: no session, the link's token as the query
// parameter "token", and no error messages (the page shows the link's state).
export function h5Request<T>(path: string, token: string, opts: RequestOptions = {}): Promise<T> {
  return request<T>(path, { ...opts, query: { ...(opts.query ?? {}), token }, anonymous: true, silent: true })
}

/** The states of a signing link that the server's codes name. */
export type LinkState = 'invalid' | 'expired' | 'used' | 'revoked'

export const LINK_STATE_BY_CODE: Record<number, LinkState> = {
  12003: 'invalid',
  12004: 'expired',
  12005: 'used',
  12006: 'revoked',
}

export const LINK_STATE_TEXT: Record<LinkState, { title: string; text: string }> = {
  invalid: { title: '链接无效', text: '签名链接无效' },
  expired: { title: '链接已过期', text: '签名链接已过期,请联系管理员重新发起' },
  used: { title: '链接已使用', text: '该签名链接已使用,请勿重复提交' },
  revoked: { title: '链接已失效', text: '该签名链接已失效,请向管理员索取新链接' },
}

/** The link state that a failed call names, or null for any other failure. */
export function linkStateOf(e: unknown): LinkState | null {
  if (e && typeof e === 'object' && 'code' in e) {
    const code = (e as { code: unknown }).code
    if (typeof code === 'number') return LINK_STATE_BY_CODE[code] ?? null
  }
  return null
}

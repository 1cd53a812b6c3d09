// Masking of the exchange that the "复制请求" link copies: a user pastes it into
// a chat or a ticket, so it must not carry a usable token or a password.

const MASK = '***'
const MASKED_HEADERS = new Set(['authorization', 'cookie', 'x-org-id'])
const SECRET_KEY = /password|token|secret/i

/**
 * Keeps the first word: "Bearer abc" -> "Bearer ***", "7" -> "7 ***". The
 * first word of a cookie is already a name and its value, and a credential
 * without a scheme word is the credential itself: both are masked whole.
 */
export function maskHeaderValue(name: string, value: string): string {
  const words = value.trim().split(/\s+/)
  const lower = name.toLowerCase()
  if (lower === 'cookie' || (lower === 'authorization' && words.length === 1)) return MASK
  return `${words[0]} ${MASK}`
}

export function maskHeaders(headers: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {}
  for (const [name, value] of Object.entries(headers)) {
    out[name] = MASKED_HEADERS.has(name.toLowerCase()) ? maskHeaderValue(name, value) : value
  }
  return out
}

/** Replaces the values of password, token and secret members at any depth. */
export function maskBody(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskBody)
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {}
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
      out[k] = SECRET_KEY.test(k) && v !== null && v !== undefined && v !== '' ? MASK : maskBody(v)
    }
    return out
  }
  return value
}

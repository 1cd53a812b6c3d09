// The one API client: every call of the application goes through request().
// It adds the tab's session, applies the time-out of the call's kind, decides
// failure by the reply envelope, shows failures, and reacts to a lost session,
// a forced password change and a lost organisation.

import { forgetOrganization, getOrgId, getToken, setOrgId, setToken } from './storage'
import { maskBody, maskHeaders } from './mask'
import { showErrorMessage } from './errorMessage'

export const API_BASE = '/api/v1'

/**
 * Time-outs in milliseconds by call kind. A call fails when nothing has come
 * for its time-out: no reply headers that long after it was sent, or no chunk
 * of the reply's body that long after the last one. A long body that keeps
 * coming never times out (a year's journal is a hundred megabytes).
 */
export const TIMEOUTS = {
  default: 15_000,
  aiReview: 180_000,
  aiResultDownload: 120_000,
  pdfExport: 120_000,
  attachmentUpload: 120_000,
  aiAnalysis: 60_000,
  upgradeCheck: 60_000,
  upgradeUpload: 600_000,
} as const

export type CallKind = keyof typeof TIMEOUTS

/** Page size with which lists feeding selectors are read whole. */
export const SELECTOR_PAGE_SIZE = 200
const SELECTOR_MAX_PAGES = 100

const FALLBACK_MESSAGE = '请求失败'
const NETWORK_LABEL = '网络错误'
const RESPONSE_TEXT_LIMIT = 4000

export type QueryValue = string | number | boolean | null | undefined
export type Query = Record<string, QueryValue | QueryValue[]>

export interface RequestOptions {
  method?: string
  query?: Query
  /** A plain value is sent as JSON; FormData, Blob and strings as they are. */
  body?: unknown
  kind?: CallKind
  /** Overrides the kind's time-out (the longest wait for headers or for the body's next chunk). */
  timeout?: number
  /** Do not show the error message for this call. */
  silent?: boolean
  /** Send neither the token nor the organisation (phone-signing pages). */
  anonymous?: boolean
  /**
   * Send the token but not the tab's organisation: one the user has just left,
   * which the server would refuse; it then answers in the user's first one.
   */
  withoutOrg?: boolean
  /** "blob" for downloads: the reply's bytes unless the reply is an error envelope. */
  responseType?: 'json' | 'blob'
  headers?: Record<string, string>
  /** Path prefix; "" for addresses outside the API such as "/health". */
  base?: string
  /**
   * Told how much of the request body has been sent, for the progress of an
   * upload (fetch cannot tell it; such calls go through XMLHttpRequest).
   */
  onUploadProgress?: (sent: number, total: number) => void
  /** Told the headers of a successful reply (a download's file name, say). */
  onResponseHeaders?: (headers: Headers) => void
}

/** What "复制请求" copies: one exchange with the server, masked. */
export interface Exchange {
  method: string
  path: string
  query: Record<string, string | string[]>
  request_headers: Record<string, string>
  request_body: unknown
  status: number | null
  response_headers: Record<string, string>
  response_body: unknown
}

export class ApiError extends Error {
  /** The envelope's code when it is a number other than 0, else null. */
  readonly code: number | null
  /** HTTP status; 0 when no reply arrived. */
  readonly status: number
  /** The part in brackets: the code, "HTTP <status>" or "网络错误". */
  readonly label: string
  readonly exchange: Exchange
  /** The parsed reply body, when there was one. */
  readonly body: unknown

  constructor(label: string, message: string, code: number | null, status: number, exchange: Exchange, body: unknown) {
    super(message)
    this.name = 'ApiError'
    this.label = label
    this.code = code
    this.status = status
    this.exchange = exchange
    this.body = body
  }

  /** The text shown to the user: "[code] message". */
  get display(): string {
    return `[${this.label}] ${this.message}`
  }
}

export function isApiError(e: unknown, code?: number): e is ApiError {
  return e instanceof ApiError && (code === undefined || e.code === code)
}

/** How the client leaves the current page; the application binds the router. */
export interface Navigator {
  currentPath(): string
  go(path: string): void
}

let navigator: Navigator = {
  currentPath: () => window.location.pathname,
  go: (path) => window.location.assign(path),
}

export function setNavigator(n: Navigator): void {
  navigator = n
}

/**
 * The session headers, for requests that do not go through request(): the
 * upload component's "headers" and downloads fetched as blobs.
 */
export function sessionHeaders(): Record<string, string> {
  const headers: Record<string, string> = {}
  const token = getToken()
  if (token) headers['Authorization'] = `Bearer ${token}`
  const orgId = getOrgId()
  if (orgId) headers['X-Org-ID'] = orgId
  return headers
}

function buildQuery(query: Query | undefined): { text: string; copy: Record<string, string | string[]> } {
  const params = new URLSearchParams()
  const copy: Record<string, string | string[]> = {}
  for (const [key, raw] of Object.entries(query ?? {})) {
    const values = (Array.isArray(raw) ? raw : [raw]).filter((v) => v !== undefined && v !== null && v !== '')
    if (values.length === 0) continue
    const texts = values.map((v) => String(v))
    for (const t of texts) params.append(key, t)
    copy[key] = texts.length === 1 ? texts[0] : texts
  }
  const text = params.toString()
  return { text: text ? `?${text}` : '', copy }
}

function describeBody(body: unknown): unknown {
  if (body === undefined) return null
  if (typeof FormData !== 'undefined' && body instanceof FormData) {
    const out: Record<string, unknown> = {}
    body.forEach((value, key) => {
      const shown =
        typeof value === 'string' ? value : `[文件] ${(value as File).name || 'blob'} (${value.size} 字节)`
      const prev = out[key]
      out[key] = prev === undefined ? shown : Array.isArray(prev) ? [...prev, shown] : [prev, shown]
    })
    return maskBody(out)
  }
  if (typeof Blob !== 'undefined' && body instanceof Blob) return `[二进制] ${body.size} 字节`
  if (typeof body === 'string') {
    try {
      return maskBody(JSON.parse(body))
    } catch {
      return body.slice(0, RESPONSE_TEXT_LIMIT)
    }
  }
  return maskBody(body)
}

function headersToObject(h: Headers | undefined): Record<string, string> {
  const out: Record<string, string> = {}
  h?.forEach((value, name) => {
    out[name.toLowerCase()] = value
  })
  return out
}

function envelopeCode(body: unknown): number | null {
  if (body && typeof body === 'object' && !Array.isArray(body)) {
    const code = (body as Record<string, unknown>).code
    if (typeof code === 'number' && Number.isFinite(code)) return code
  }
  return null
}

function failureMessage(body: unknown, text: string): string {
  if (body && typeof body === 'object' && !Array.isArray(body)) {
    const b = body as Record<string, unknown>
    if (typeof b.message === 'string' && b.message.trim()) return b.message
    if (typeof b.error === 'string' && b.error.trim()) return b.error
    return FALLBACK_MESSAGE
  }
  const plain = text.trim()
  if (plain && !/^\s*</.test(plain)) return plain.slice(0, 500)
  return FALLBACK_MESSAGE
}

function parseHeaderLines(raw: string): Headers {
  const headers = new Headers()
  for (const line of raw.trim().split(/[\r\n]+/)) {
    const at = line.indexOf(':')
    if (at <= 0) continue
    try {
      headers.append(line.slice(0, at).trim(), line.slice(at + 1).trim())
    } catch {
      // a header the browser would not accept either
    }
  }
  return headers
}

/**
 * fetch() with the upload's progress: the same request through
 * XMLHttpRequest, answered as a Response so that the rest of the client reads
 * it as any other reply. A failure without reply rejects as fetch does.
 */
function fetchWithUploadProgress(
  url: string,
  init: RequestInit,
  onProgress: (sent: number, total: number) => void,
  onActivity: () => void,
): Promise<Response> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open(init.method ?? 'GET', url)
    xhr.responseType = 'blob'
    for (const [name, value] of Object.entries((init.headers as Record<string, string>) ?? {})) xhr.setRequestHeader(name, value)
    // Bytes going out, the reply's headers and each chunk of its body all show
    // that the exchange is moving.
    xhr.upload.onprogress = (e) => {
      onActivity()
      if (e.lengthComputable) onProgress(e.loaded, e.total)
    }
    xhr.onreadystatechange = () => {
      if (xhr.readyState === XMLHttpRequest.HEADERS_RECEIVED) onActivity()
    }
    xhr.onprogress = () => onActivity()
    xhr.onload = () => {
      if (xhr.status === 0) {
        reject(new TypeError('Failed to fetch'))
        return
      }
      const nullBody = xhr.status === 204 || xhr.status === 205 || xhr.status === 304
      resolve(new Response(nullBody ? null : (xhr.response as Blob), { status: xhr.status, statusText: xhr.statusText, headers: parseHeaderLines(xhr.getAllResponseHeaders()) }))
    }
    xhr.onerror = () => reject(new TypeError('Failed to fetch'))
    xhr.onabort = () => reject(new DOMException('The operation was aborted.', 'AbortError'))
    init.signal?.addEventListener('abort', () => xhr.abort())
    xhr.send((init.body ?? null) as XMLHttpRequestBodyInit | null)
  })
}

function isPlainJsonBody(body: unknown): boolean {
  if (body === undefined || body === null) return false
  if (typeof body === 'string') return false
  if (typeof FormData !== 'undefined' && body instanceof FormData) return false
  if (typeof Blob !== 'undefined' && body instanceof Blob) return false
  if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) return false
  if (typeof URLSearchParams !== 'undefined' && body instanceof URLSearchParams) return false
  return true
}

/**
 * A watchdog that fires once `ms` pass without a touch: the time-out of a call
 * that waits for nothing but the next sign of its reply.
 */
function idleWatch(ms: number, onIdle: () => void): { touch(): void; stop(): void } {
  let timer = setTimeout(onIdle, ms)
  return {
    touch() {
      clearTimeout(timer)
      timer = setTimeout(onIdle, ms)
    },
    stop() {
      clearTimeout(timer)
    },
  }
}

/**
 * Reads a reply's body chunk by chunk, telling `onChunk` of each, as text or,
 * for a download, as a blob. A read cut by the time-out throws, whatever the
 * stream answers once cancelled: a cut body is never taken for a whole one.
 */
async function readBody(
  reader: ReadableStreamDefaultReader<Uint8Array>,
  type: string | null,
  onChunk: () => void,
  cut: () => boolean,
): Promise<string | Blob> {
  const chunks: Uint8Array[] = []
  const texts: string[] = []
  const decoder = new TextDecoder()
  for (;;) {
    const { done, value } = await reader.read()
    if (cut()) throw new DOMException('The operation was aborted.', 'AbortError')
    if (done) break
    onChunk()
    // Text is decoded as it comes, so that the bytes and the text of a long
    // list are never held both at once.
    if (type !== null) chunks.push(value)
    else texts.push(decoder.decode(value, { stream: true }))
  }
  if (type !== null) return new Blob(chunks as BlobPart[], { type })
  texts.push(decoder.decode())
  return texts.join('')
}

async function send<T>(path: string, opts: RequestOptions, withOrg: boolean): Promise<T> {
  const method = (opts.method ?? 'GET').toUpperCase()
  const base = opts.base ?? API_BASE
  const fullPath = base + path
  const { text: queryText, copy: queryCopy } = buildQuery(opts.query)

  const headers: Record<string, string> = { Accept: 'application/json', ...(opts.headers ?? {}) }
  const session = opts.anonymous ? {} : sessionHeaders()
  if (session['Authorization']) headers['Authorization'] = session['Authorization']
  const orgId = withOrg ? (session['X-Org-ID'] ?? null) : null
  if (orgId) headers['X-Org-ID'] = orgId
  let payload: BodyInit | undefined
  if (isPlainJsonBody(opts.body)) {
    headers['Content-Type'] = 'application/json'
    payload = JSON.stringify(opts.body)
  } else if (opts.body !== undefined && opts.body !== null) {
    payload = opts.body as BodyInit
  }

  const exchange: Exchange = {
    method,
    path: fullPath,
    query: maskBody(queryCopy) as Exchange['query'],
    request_headers: maskHeaders(headers),
    request_body: describeBody(opts.body),
    status: null,
    response_headers: {},
    response_body: null,
  }

  const timeout = opts.timeout ?? TIMEOUTS[opts.kind ?? 'default']
  const controller = new AbortController()
  let timedOut = false
  let reader: ReadableStreamDefaultReader<Uint8Array> | null = null
  const watch = idleWatch(timeout, () => {
    timedOut = true
    controller.abort()
    // A body that does not heed the signal is stopped here.
    reader?.cancel().catch(() => undefined)
  })

  let response: Response
  let text = ''
  let blob: Blob | null = null
  try {
    const init: RequestInit = { method, headers, body: payload, signal: controller.signal }
    response =
      opts.onUploadProgress && typeof XMLHttpRequest !== 'undefined'
        ? await fetchWithUploadProgress(fullPath + queryText, init, opts.onUploadProgress, watch.touch)
        : await fetch(fullPath + queryText, init)
    if (timedOut) throw new DOMException('The operation was aborted.', 'AbortError')
    watch.touch()
    const contentType = response.headers.get('content-type') ?? ''
    const asBlob = opts.responseType === 'blob' && response.ok && !contentType.includes('application/json')
    reader = response.body?.getReader() ?? null
    if (reader === null) {
      if (asBlob) blob = await response.blob()
    } else {
      const read = await readBody(reader, asBlob ? contentType : null, watch.touch, () => timedOut)
      if (typeof read === 'string') text = read
      else blob = read
    }
  } catch (e) {
    watch.stop()
    const message = timedOut ? `请求超时（${Math.round(timeout / 1000)} 秒）` : '无法连接服务器'
    exchange.response_body = e instanceof Error ? e.message : String(e)
    const err = new ApiError(NETWORK_LABEL, message, null, 0, exchange, undefined)
    // The server cuts a long reply whose session has ended: the browser sees only a
    // broken connection. Whether that was the cause is asked of the server, so that
    // an ended session ends at the log-in page as its refusal would.
    const asksSession = !timedOut && !opts.anonymous && !!session['Authorization'] && !(base === API_BASE && path === SESSION_PATH)
    const lost = asksSession ? await sessionLost() : null
    const shown = lost ?? err
    if (!opts.silent) showErrorMessage(shown.display, shown.exchange)
    throw shown
  }
  watch.stop()

  let body: unknown = undefined
  if (blob === null && text !== '') {
    try {
      body = JSON.parse(text)
    } catch {
      body = undefined
    }
  }
  exchange.status = response.status
  exchange.response_headers = headersToObject(response.headers)

  const code = envelopeCode(body)
  const failed = !response.ok || (code !== null && code !== 0)
  if (!failed) {
    opts.onResponseHeaders?.(response.headers)
    if (blob !== null) return blob as T
    if (code === 0 && body && typeof body === 'object' && 'data' in (body as object)) {
      return (body as { data: T }).data
    }
    return (body !== undefined ? body : text) as T
  }
  // Only a failure's exchange is ever copied: a masked copy of every reply would
  // double the memory and the work of a list of thousands of rows.
  exchange.response_body =
    blob !== null ? `[二进制] ${blob.size} 字节` : body !== undefined ? maskBody(body) : text.slice(0, RESPONSE_TEXT_LIMIT)

  const label = code !== null && code !== 0 ? String(code) : `HTTP ${response.status}`
  const err = new ApiError(label, failureMessage(body, text), code !== null && code !== 0 ? code : null, response.status, exchange, body)

  // The remembered organisation is no longer the user's: forget it and let the
  // server choose (its first organisation). Asked once, without a message.
  if (err.code === 10003 && withOrg && orgId && path === '/auth/me' && base === API_BASE && method === 'GET') {
    forgetOrganization()
    return send<T>(path, opts, false)
  }

  if (!opts.anonymous) {
    const here = navigator.currentPath()
    if (response.status === 401 && here !== '/login') {
      setToken(null)
      setOrgId(null)
      navigator.go('/login')
    } else if (response.status === 403 && err.code === 11005 && here !== '/change-password') {
      navigator.go('/change-password')
    }
  }

  if (!opts.silent) showErrorMessage(err.display, exchange)
  throw err
}

const SESSION_PATH = '/auth/me'

// The check of the session after a broken reply, shared by the calls that break
// off together (a page's parallel reads cut at once ask once).
let sessionCheck: Promise<ApiError | null> | null = null

/**
 * Asks the server whether the tab's session still holds, without a message.
 * Gives the refusal when it does not (HTTP 401, on which the client has dropped
 * the session and gone to the log-in page), else null, also when the question
 * itself finds no server.
 */
function sessionLost(): Promise<ApiError | null> {
  sessionCheck ??= send(SESSION_PATH, { method: 'GET', silent: true }, false)
    .then(
      () => null,
      (e: unknown) => (e instanceof ApiError && e.status === 401 ? e : null),
    )
    .finally(() => {
      sessionCheck = null
    })
  return sessionCheck
}

/** Sends one call and returns the envelope's "data" (or the body of a non-envelope reply). */
export function request<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
  return send<T>(path, opts, !opts.withoutOrg)
}

export function get<T = unknown>(path: string, query?: Query, opts: RequestOptions = {}): Promise<T> {
  return request<T>(path, { ...opts, method: 'GET', query })
}

export function post<T = unknown>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  return request<T>(path, { ...opts, method: 'POST', body })
}

export function put<T = unknown>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  return request<T>(path, { ...opts, method: 'PUT', body })
}

export function del<T = unknown>(path: string, query?: Query, opts: RequestOptions = {}): Promise<T> {
  return request<T>(path, { ...opts, method: 'DELETE', query })
}

export interface ListPage<T> {
  items: T[]
  total: number
}

/** Reads a list whole for a selector, 200 rows a page. */
export async function listAll<T>(path: string, query: Query = {}, opts: RequestOptions = {}): Promise<T[]> {
  const rows: T[] = []
  for (let page = 1; page <= SELECTOR_MAX_PAGES; page++) {
    const data = await get<ListPage<T>>(path, { ...query, page, page_size: SELECTOR_PAGE_SIZE }, opts)
    const items = Array.isArray(data?.items) ? data.items : []
    rows.push(...items)
    const total = typeof data?.total === 'number' ? data.total : rows.length
    if (items.length < SELECTOR_PAGE_SIZE || rows.length >= total) break
  }
  return rows
}

/** An upload's progress as a whole per cent (0 to 100), for callers that show a bar; undefined passes. */
export function uploadPercent(onPercent?: (percent: number) => void): RequestOptions['onUploadProgress'] {
  if (!onPercent) return undefined
  return (sent, total) => onPercent(total > 0 ? Math.min(100, Math.floor((sent * 100) / total)) : 0)
}

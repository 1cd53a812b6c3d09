import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { ApiError, get, listAll, post, request, setNavigator } from '@/api/client'
import { resetErrorMessageMemory } from '@/api/errorMessage'
import { getOrgId, getRememberedOrg, getToken, rememberOrg, setOrgId, setToken } from '@/api/storage'
import { clearMessages, fail, mockFetch, ok, shownMessages, type FakeReply, WAIT } from './helpers'

let here = '/'
const go = vi.fn((path: string) => {
  here = path
})

beforeEach(() => {
  sessionStorage.clear()
  localStorage.clear()
  here = '/project'
  go.mockClear()
  setNavigator({ currentPath: () => here, go })
  resetErrorMessageMemory()
  clearMessages()
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

async function failureOf(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError)
    return e as ApiError
  }
  throw new Error('the call succeeded')
}

describe('reply envelope', () => {
  it('returns data for code 0, even with a message and whatever the message says', async () => {
    mockFetch(() => ({ json: { code: 0, data: { id: 3 }, message: '注意' } }))
    await expect(get('/things/3')).resolves.toEqual({ id: 3 })
    expect(shownMessages()).toEqual([])
  })

  it('returns a reply without envelope as it is', async () => {
    mockFetch(() => ({ json: { service: 'tamrel', status: 'ok', version: 'v0.0.14' } }))
    await expect(request('/health', { base: '' })).resolves.toEqual({ service: 'tamrel', status: 'ok', version: 'v0.0.14' })
  })

  const failures: [string, FakeReply, string][] = [
    ['numeric code at HTTP 200', { json: { code: 10001, data: {}, message: '参数错误' } }, '[10001] 参数错误'],
    ['code and status', fail(12000, '用户不存在', 404), '[12000] 用户不存在'],
    ['empty message falls back to error', { status: 400, json: { code: 16000, message: '', error: '缺少文件' } }, '[16000] 缺少文件'],
    ['status without code uses error', { status: 404, json: { error: 'not found' } }, '[HTTP 404] not found'],
    ['plain-text body', { status: 502, text: 'Bad Gateway' }, '[HTTP 502] Bad Gateway'],
    ['empty body', { status: 500, text: '' }, '[HTTP 500] 请求失败'],
    ['code 0 at an error status', { status: 500, json: { code: 0, message: '' } }, '[HTTP 500] 请求失败'],
  ]
  it.each(failures)('fails on %s', async (_name, reply, display) => {
    mockFetch(() => reply)
    const err = await failureOf(get('/x'))
    expect(err.display).toBe(display)
    expect(shownMessages()).toEqual([display])
  })

  it('shows a failure without reply as a network error', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    const err = await failureOf(get('/x'))
    expect(err.status).toBe(0)
    expect(err.display).toBe('[网络错误] 无法连接服务器')
    expect(shownMessages()).toEqual(['[网络错误] 无法连接服务器'])
  })

  it('keeps silent calls quiet but still fails them', async () => {
    mockFetch(() => fail(10001, '参数错误'))
    await failureOf(get('/x', undefined, { silent: true }))
    expect(shownMessages()).toEqual([])
  })

  it('shows the message for 8 seconds with a copy link', async () => {
    vi.useFakeTimers()
    mockFetch(() => fail(10001, '参数错误'))
    await failureOf(get('/x'))
    const box = document.querySelector('.el-message')
    expect(box?.querySelector('.api-error__copy')?.textContent).toBe('复制请求')
    await vi.advanceTimersByTimeAsync(7900)
    expect(shownMessages()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(shownMessages()).toHaveLength(0)
  })
})

describe('time-outs', () => {
  function hangingFetch() {
    vi.stubGlobal(
      'fetch',
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise((_resolve, reject) => {
            init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
          }),
      ),
    )
  }

  it.each([
    ['default', undefined, 15_000],
    ['upgrade check', 'upgradeCheck' as const, 60_000],
    ['AI review', 'aiReview' as const, 180_000],
    ['upgrade upload', 'upgradeUpload' as const, 600_000],
  ])('gives up a %s call after its time-out', async (_name, kind, ms) => {
    vi.useFakeTimers()
    hangingFetch()
    let settled: ApiError | null = null
    const p = request('/slow', { kind, silent: true }).catch((e) => {
      settled = e
    })
    await vi.advanceTimersByTimeAsync(ms - 1)
    expect(settled).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    await p
    expect(settled!.display).toBe(`[网络错误] 请求超时（${ms / 1000} 秒）`)
  })
})

describe('time-outs of a reply that is coming', () => {
  /**
   * fetch answering at once with headers and a body the test feeds chunk by
   * chunk; the body is never closed unless the test closes it. As in a
   * browser, the call's abort signal breaks off the body.
   */
  function streamingFetch(contentType: string) {
    const body = { feed: (_text: string) => {}, close: () => {} }
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init: RequestInit) => {
        const stream = new ReadableStream<Uint8Array>({
          start(c) {
            body.feed = (text) => c.enqueue(new TextEncoder().encode(text))
            body.close = () => c.close()
            init.signal?.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')))
          },
        })
        return new Response(stream, { status: 200, headers: { 'Content-Type': contentType } })
      }),
    )
    return body
  }

  function watch(p: Promise<unknown>) {
    const state: { value?: unknown; error?: ApiError } = {}
    const done = p.then(
      (v) => {
        state.value = v
      },
      (e) => {
        state.error = e
      },
    )
    return { state, done }
  }

  it.each([
    ['a list', 'application/json', undefined],
    ['a download', 'application/octet-stream', 'blob' as const],
  ])('reads %s whose body keeps coming well past the time-out', async (_name, type, responseType) => {
    vi.useFakeTimers()
    const body = streamingFetch(type)
    const call = watch(request('/journal-entries', { responseType, silent: true }))
    await vi.advanceTimersByTimeAsync(0)
    const chunks = ['[', '1,', '2,', '3,', '4', ']']
    // A chunk every 10 s: a minute in all, four times the time-out.
    for (const chunk of chunks) {
      body.feed(chunk)
      await vi.advanceTimersByTimeAsync(10_000)
      expect(call.state).toEqual({})
    }
    body.close()
    await call.done
    expect(call.state.error).toBeUndefined()
    const value = call.state.value
    if (responseType === 'blob') {
      expect(value).toBeInstanceOf(Blob)
      expect(await (value as Blob).text()).toBe('[1,2,3,4]')
    } else {
      expect(value).toEqual([1, 2, 3, 4])
    }
  })

  it('gives up a body that stops coming, one time-out after its last chunk', async () => {
    vi.useFakeTimers()
    setToken('t')
    const body = streamingFetch('application/json')
    const call = watch(get('/journal-entries'))
    await vi.advanceTimersByTimeAsync(10_000)
    body.feed('[1,')
    await vi.advanceTimersByTimeAsync(10_000)
    body.feed('2,')
    await vi.advanceTimersByTimeAsync(14_999)
    expect(call.state).toEqual({})
    await vi.advanceTimersByTimeAsync(1)
    await call.done
    expect(call.state.error?.display).toBe('[网络错误] 请求超时（15 秒）')
    expect(shownMessages()).toEqual(['[网络错误] 请求超时（15 秒）'])
    // A time-out is no broken connection: the session is not asked about.
    expect(fetch).toHaveBeenCalledTimes(1)
  })
})

describe('a reply that breaks off', () => {
  /**
   * fetch whose replies send their headers and a first chunk, then break off as
   * a connection the server cut; "/auth/me" gets `me` instead, or is cut too
   * when `me` gives null.
   */
  function cuttingFetch(me: () => FakeReply | null | Promise<FakeReply>) {
    const seen: { path: string; org: string | undefined }[] = []
    const cut = () =>
      new Response(
        new ReadableStream<Uint8Array>({
          start(c) {
            c.enqueue(new TextEncoder().encode('{"code":0,"data":[{"id":1},'))
          },
          pull(c) {
            c.error(new TypeError('network error'))
          },
        }),
        { status: 200, headers: { 'Content-Type': 'application/json' } },
      )
    vi.stubGlobal(
      'fetch',
      vi.fn(async (input: string, init: RequestInit = {}) => {
        const path = new URL(input, 'http://localhost').pathname
        seen.push({ path, org: (init.headers as Record<string, string>)['X-Org-ID'] })
        if (path !== '/api/v1/auth/me') return cut()
        const r = await me()
        if (r === null) return cut()
        return new Response(JSON.stringify(r.json), { status: r.status ?? 200, headers: { 'Content-Type': 'application/json' } })
      }),
    )
    return seen
  }

  beforeEach(() => {
    setToken('t')
    setOrgId(4)
  })

  it('ends at the log-in page with the refusal when the session has ended', async () => {
    const seen = cuttingFetch(() => fail(11002, '登录已失效', 401))
    const err = await failureOf(get('/journal-entries'))
    expect(err.display).toBe('[11002] 登录已失效')
    expect(err.status).toBe(401)
    expect(shownMessages()).toEqual(['[11002] 登录已失效'])
    expect(go).toHaveBeenCalledWith('/login')
    expect(getToken()).toBeNull()
    expect(getOrgId()).toBeNull()
    // Asked once, with the token alone: the organisation plays no part in whether the session holds.
    expect(seen).toEqual([
      { path: '/api/v1/journal-entries', org: '4' },
      { path: '/api/v1/auth/me', org: undefined },
    ])
  })

  it.each([
    ['the session holds', () => ok({ user: { id: 1 } })],
    ['the question finds no server either', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['the server fails the question', () => fail(10005, '会话校验失败', 500)],
  ])('stays a network error when %s', async (_name, me) => {
    const seen = cuttingFetch(me as () => Promise<FakeReply>)
    const err = await failureOf(get('/journal-entries'))
    expect(err.display).toBe('[网络错误] 无法连接服务器')
    expect(shownMessages()).toEqual(['[网络错误] 无法连接服务器'])
    expect(go).not.toHaveBeenCalled()
    expect(getToken()).toBe('t')
    expect(seen.map((r) => r.path)).toEqual(['/api/v1/journal-entries', '/api/v1/auth/me'])
  })

  it('asks once for reads that break off together, and a silent one shows nothing', async () => {
    let answer!: (r: FakeReply) => void
    const seen = cuttingFetch(() => new Promise<FakeReply>((resolve) => (answer = resolve)))
    const reads = [get('/journal-entries'), get('/members', undefined, { silent: true })].map(failureOf)
    await vi.waitFor(() => expect(seen.filter((r) => r.path === '/api/v1/auth/me')).toHaveLength(1), WAIT)
    answer(fail(11002, '登录已失效', 401))
    const errs = await Promise.all(reads)
    expect(errs.map((e) => e.display)).toEqual(['[11002] 登录已失效', '[11002] 登录已失效'])
    expect(seen.map((r) => r.path).sort()).toEqual(['/api/v1/auth/me', '/api/v1/journal-entries', '/api/v1/members'])
    expect(shownMessages()).toEqual(['[11002] 登录已失效'])
  })

  it('does not ask for an anonymous call, nor when "/auth/me" itself breaks off', async () => {
    const seen = cuttingFetch(() => null)
    await failureOf(request('/h5/sign/info', { anonymous: true, query: { token: 'link' } }))
    const err = await failureOf(get('/auth/me'))
    expect(err.display).toBe('[网络错误] 无法连接服务器')
    expect(seen.map((r) => r.path)).toEqual(['/api/v1/h5/sign/info', '/api/v1/auth/me'])
    expect(go).not.toHaveBeenCalled()
  })
})

describe('session headers', () => {
  it('sends the tab token and organisation, and nothing for anonymous calls', async () => {
    setToken('tok-1')
    setOrgId(7)
    const seen = mockFetch(() => ok())
    await get('/projects', { page: 1, name: '', tag: ['a', 'b'] })
    await request('/h5/sign/info', { anonymous: true, query: { token: 'link' } })
    expect(seen[0].headers['Authorization']).toBe('Bearer tok-1')
    expect(seen[0].headers['X-Org-ID']).toBe('7')
    expect(seen[0].path).toBe('/api/v1/projects')
    expect(seen[0].query.toString()).toBe('page=1&tag=a&tag=b')
    expect(seen[1].headers['Authorization']).toBeUndefined()
    expect(seen[1].headers['X-Org-ID']).toBeUndefined()
    expect(seen[1].query.get('token')).toBe('link')
  })
})

describe('lost session and forced password change', () => {
  it('drops the token and organisation on 401 and goes to /login', async () => {
    setToken('old')
    setOrgId(3)
    mockFetch(() => fail(11002, '登录已失效', 401))
    await failureOf(get('/projects'))
    expect(getToken()).toBeNull()
    expect(getOrgId()).toBeNull()
    expect(go).toHaveBeenCalledWith('/login')
  })

  it('stays on /login for a wrong password and shows it', async () => {
    here = '/login'
    mockFetch(() => fail(11000, '账号或密码错误', 401))
    await failureOf(post('/auth/login', { account: 'a', password: 'b' }))
    expect(go).not.toHaveBeenCalled()
    expect(shownMessages()).toEqual(['[11000] 账号或密码错误'])
  })

  it('goes to /change-password on 403 with 11005, unless already there', async () => {
    setToken('t')
    mockFetch(() => fail(11005, '请先修改密码', 403))
    await failureOf(get('/users'))
    expect(go).toHaveBeenCalledWith('/change-password')
    expect(getToken()).toBe('t')
    go.mockClear()
    here = '/change-password'
    await failureOf(get('/users'))
    expect(go).not.toHaveBeenCalled()
  })

  it('does not move on other refusals', async () => {
    setToken('t')
    mockFetch(() => fail(10003, '无访问权限', 403))
    await failureOf(get('/roles'))
    expect(go).not.toHaveBeenCalled()
    expect(getToken()).toBe('t')
  })
})

describe('organisation taken away', () => {
  it('forgets it and asks "/auth/me" once more without X-Org-ID, without a message', async () => {
    setToken('t')
    setOrgId(9)
    rememberOrg(5, 9)
    const seen = mockFetch((req) =>
      req.headers['X-Org-ID'] ? fail(10003, '无访问权限', 403) : ok({ user: { id: 5 }, organization: { id: 2 } }),
    )
    await expect(get('/auth/me')).resolves.toMatchObject({ organization: { id: 2 } })
    expect(seen).toHaveLength(2)
    expect(seen[0].headers['X-Org-ID']).toBe('9')
    expect(seen[1].headers['X-Org-ID']).toBeUndefined()
    expect(getOrgId()).toBeNull()
    expect(getRememberedOrg()).toBeNull()
    expect(shownMessages()).toEqual([])
  })

  it('asks only once', async () => {
    setToken('t')
    setOrgId(9)
    const seen = mockFetch(() => fail(10003, '无访问权限', 403))
    const err = await failureOf(get('/auth/me', undefined, { silent: true }))
    expect(err.code).toBe(10003)
    expect(seen).toHaveLength(2)
  })

  it('does not retry other routes', async () => {
    setToken('t')
    setOrgId(9)
    const seen = mockFetch(() => fail(10003, '无访问权限', 403))
    await failureOf(get('/form-settings/current', undefined, { silent: true }))
    expect(seen).toHaveLength(1)
    expect(getOrgId()).toBe('9')
  })
})

describe('copied exchange', () => {
  it('masks tokens, the organisation and passwords', async () => {
    setToken('secret-token-value')
    setOrgId(4)
    mockFetch(() => ({
      status: 400,
      json: { code: 10001, data: { token: 'new-token-value', nested: [{ password: 'x' }] }, message: '原密码不正确' },
    }))
    const err = await failureOf(post('/auth/me/password', { old_password: 'old-secret', new_password: 'new-secret', note: 'kept' }))
    const ex = err.exchange
    expect(ex.method).toBe('POST')
    expect(ex.path).toBe('/api/v1/auth/me/password')
    expect(ex.status).toBe(400)
    expect(ex.request_headers['Authorization']).toBe('Bearer ***')
    expect(ex.request_headers['X-Org-ID']).toBe('4 ***')
    expect(ex.request_body).toEqual({ old_password: '***', new_password: '***', note: 'kept' })
    expect(ex.response_body).toMatchObject({ code: 10001, data: { token: '***', nested: [{ password: '***' }] } })
    expect(ex.response_headers['content-type']).toContain('application/json')

    // Plain http on the local network: no clipboard API, the text-area fallback copies.
    Object.defineProperty(window, 'isSecureContext', { value: false, configurable: true })
    let copied = ''
    const execCommand = vi.fn(() => {
      copied = document.querySelector('textarea')?.value ?? ''
      return true
    })
    Object.defineProperty(document, 'execCommand', { value: execCommand, configurable: true })
    const link = document.querySelector<HTMLAnchorElement>('.el-message .api-error__copy')!
    link.click()
    await vi.waitFor(() => expect(execCommand).toHaveBeenCalledWith('copy'), WAIT)
    expect(document.querySelector('textarea')).toBeNull()
    expect(JSON.parse(copied)).toEqual(JSON.parse(JSON.stringify(ex)))
    for (const secret of ['secret-token-value', 'new-token-value', 'old-secret', 'new-secret']) {
      expect(copied).not.toContain(secret)
    }
  })

  it('masks a link token in the query', async () => {
    mockFetch(() => fail(12004, '签名链接已过期,请联系管理员重新发起'))
    const err = await failureOf(request('/h5/sign/info', { query: { token: 'link-secret', page: 2 }, anonymous: true }))
    expect(err.exchange.query).toEqual({ token: '***', page: '2' })
  })

  it('describes a multipart body by its fields and file names', async () => {
    mockFetch(() => fail(16000, '缺少文件'))
    const form = new FormData()
    form.append('project_name', '项目甲')
    form.append('file', new File(['abc'], 'plan.pdf'))
    const err = await failureOf(post('/ai-analyses/audit-reviews', form))
    expect(err.exchange.request_body).toEqual({ project_name: '项目甲', file: '[文件] plan.pdf (3 字节)' })
  })
})

describe('selector lists', () => {
  it('reads every page with page_size 200', async () => {
    const rows = Array.from({ length: 250 }, (_, i) => ({ id: i + 1 }))
    const seen = mockFetch((req) => {
      const page = Number(req.query.get('page'))
      const size = Number(req.query.get('page_size'))
      return ok({ items: rows.slice((page - 1) * size, page * size), total: rows.length })
    })
    const all = await listAll<{ id: number }>('/users/options', { keyword: '' })
    expect(all).toHaveLength(250)
    expect(seen.map((r) => r.query.toString())).toEqual(['page=1&page_size=200', 'page=2&page_size=200'])
  })
})

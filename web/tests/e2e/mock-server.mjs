// A stand-in server for the browser tests of the web client: serves the built
// client like the real server does (files, else the entry page) and a small
// in-memory account API. The tests run against the real server when
// TAMREL_URL is given; this one lets the client be tested on its own.
import { createServer } from 'node:http'
import { readFile, stat } from 'node:fs/promises'
import { extname, join, normalize, sep } from 'node:path'
import { adminApi } from './mock-admin.mjs'

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
}

export const MOCK_ACCOUNT = { account: 'zhang', password: 'correct-horse', token: 'tok-zhang' }

const ORGS = [
  { id: 1, code: 'ORG-1', name: '衡川科技' },
  { id: 2, code: 'ORG-2', name: '衡川研究院' },
]

function me(orgId) {
  return {
    user: { id: 5, code: 'U-5', account: 'zhang', name: '张三', status: 'enabled', must_change_password: false },
    roles: [{ id: 1, code: 'ROL-1', name: '研发主管' }],
    modules: [
      'dashboard', 'project', 'report', 'report_worktime', 'report_rd_aux',
      'permission_management', 'system_config', 'master_data', 'master_data_code_rules',
    ],
    organization: ORGS.find((o) => o.id === orgId) ?? ORGS[0],
    organizations: ORGS,
  }
}

function json(res, status, body) {
  const text = JSON.stringify(body)
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) })
  res.end(text)
}

const okReply = (data) => ({ code: 0, data, message: '' })
const failReply = (code, message) => ({ code, data: {}, message })

async function readRaw(req) {
  const chunks = []
  for await (const c of req) chunks.push(c)
  return Buffer.concat(chunks)
}

async function readBody(req) {
  try {
    return JSON.parse((await readRaw(req)).toString('utf8') || '{}')
  } catch {
    return null
  }
}

// Files stored by POST /upload, served under /uploads/ like the real server does.
const uploads = new Map()

/** The bytes of the multipart part named `name`, or null. */
function multipartFile(req, raw, name) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(req.headers['content-type'] ?? '')
  if (!boundary) return null
  const sep = Buffer.from(`--${boundary[1] ?? boundary[2]}`)
  let at = raw.indexOf(sep)
  while (at !== -1) {
    const next = raw.indexOf(sep, at + sep.length)
    if (next === -1) break
    const part = raw.subarray(at + sep.length + 2, next - 2)
    const split = part.indexOf('\r\n\r\n')
    const head = part.subarray(0, split).toString('utf8')
    if (new RegExp(`name="${name}"`).test(head)) return part.subarray(split + 4)
    at = next
  }
  return null
}

async function api(req, res, path, url) {
  const authorised = req.headers.authorization === `Bearer ${MOCK_ACCOUNT.token}`
  const orgHeader = (req.headers['x-org-id'] ?? '').trim()
  if (req.method === 'POST' && path === '/auth/login') {
    const body = await readBody(req)
    if (!body?.account || !body?.password) return json(res, 400, failReply(10001, '参数错误'))
    if (body.account !== MOCK_ACCOUNT.account || body.password !== MOCK_ACCOUNT.password) {
      return json(res, 401, failReply(11000, '账号或密码错误'))
    }
    return json(res, 200, okReply({ token: MOCK_ACCOUNT.token, user: me(1).user }))
  }
  if (!req.headers.authorization?.startsWith('Bearer ')) return json(res, 401, failReply(11003, '未登录'))
  if (!authorised) return json(res, 401, failReply(11002, '登录已失效'))
  const orgId = orgHeader ? Number(orgHeader) : 1
  if (!ORGS.some((o) => o.id === orgId)) return json(res, 403, failReply(10003, '无访问权限'))
  if (req.method === 'GET' && path === '/auth/me') return json(res, 200, okReply(me(orgId)))
  if (req.method === 'PUT' && path === '/auth/me/password') {
    const body = await readBody(req)
    if (body?.old_password !== MOCK_ACCOUNT.password) return json(res, 200, failReply(10001, '原密码不正确'))
    return json(res, 200, okReply({ token: MOCK_ACCOUNT.token }))
  }
  if (req.method === 'POST' && path === '/upload') {
    const file = multipartFile(req, await readRaw(req), 'file')
    if (!file) return json(res, 200, failReply(10001, '参数错误'))
    const name = `${uploads.size + 1}-snapshot.png`
    uploads.set(name, Buffer.from(file))
    return json(res, 200, okReply({ url: `/uploads/${name}` }))
  }
  const helpers = { json, ok: okReply, fail: failReply, readBody, readRaw, multipartFile }
  if (await adminApi(req, res, path, orgId, url, helpers)) return
  return json(res, 404, failReply(10004, '接口不存在或后端版本过旧，请重启后端'))
}

async function sendFile(res, file) {
  const data = await readFile(file)
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Length': data.length })
  res.end(data)
}

async function isFile(p) {
  try {
    return (await stat(p)).isFile()
  } catch {
    return false
  }
}

/** Serves `dist` (entry page for unknown paths) and, under `/__pad/`, the pad harness. */
export function startMockServer({ dist, padHarness, port = 0 }) {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://localhost')
      const path = decodeURIComponent(url.pathname)
      if (path.startsWith('/api/v1/')) return await api(req, res, path.slice('/api/v1'.length), url)
      if (path.startsWith('/api/')) return json(res, 404, failReply(10004, '接口不存在或后端版本过旧，请重启后端'))
      if (path.startsWith('/uploads/')) {
        const data = uploads.get(path.slice('/uploads/'.length))
        if (!data) return json(res, 404, failReply(10004, '文件不存在'))
        res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': data.length })
        return res.end(data)
      }
      if (path === '/health') return json(res, 200, { service: 'tamrel', status: 'ok', version: 'v0.0.14' })
      let root = dist
      let rel = path
      if (padHarness && path.startsWith('/__pad/')) {
        root = padHarness
        rel = path.slice('/__pad'.length)
      }
      const file = normalize(join(root, rel))
      if (file.startsWith(root + sep) && (await isFile(file))) return await sendFile(res, file)
      return await sendFile(res, join(root, 'index.html'))
    } catch (e) {
      res.writeHead(500)
      res.end(String(e))
    }
  })
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      const { port: actual } = server.address()
      resolve({ url: `http://127.0.0.1:${actual}`, close: () => new Promise((r) => server.close(r)) })
    })
  })
}

// The stand-in server's form settings, code rules and approval flows, kept in
// memory for the browser tests of their pages. Close enough to the real
// routes for the pages' main paths; the real server has the last word.

const FORMS = [
  ['project_application', '立项申请表', 'application', true],
  ['project_members', '项目成员', 'application'],
  ['project_budget', '预算表', 'application'],
  ['project_stage_targets', '阶段目标', 'application'],
  ['project_goals', '功能目标', 'application'],
  ['material_estimate', '研发预估', 'application'],
  ['material_receipt', '收料单', 'implementation'],
  ['material_issue', '发料单', 'implementation'],
  ['material_inbound', '入库单', 'implementation'],
  ['material_outbound', '出库单', 'implementation'],
  ['inspection_doc', '检测单', 'implementation'],
  ['work_log', '工作日志', 'implementation'],
  ['project_final_budget', '决算表', 'acceptance'],
  ['project_final_goals', '验收功能目标', 'acceptance'],
].map(([code, name, category, required = false]) => ({ code, name, category, required }))

const BIZ_LABELS = {
  project: '项目编码',
  material_doc_receipt: '收料单编号',
  material_doc_issue: '发料单编号',
  material_doc_inbound: '入库单编号',
  material_doc_outbound: '出库单编号',
  material_doc_estimate: '研发预估编号',
  inspection_doc: '检测单编号',
}

export const MOCK_ROLES = [
  { id: 1, code: 'ROL-1', name: '研发主管' },
  { id: 2, code: 'ROL-2', name: '财务' },
]
export const MOCK_MEMBERS = [
  { id: 11, code: 'RY-2025-01', name: '王工' },
  { id: 12, code: 'RY-2025-02', name: '李工' },
]

// Organisation id -> form code -> stored row. Organisation 1 starts with the
// work log switched off.
const settings = new Map([[1, new Map([['work_log', { enabled: false, template_key: 'work_log_v1' }]])]])
const codeRules = []
const flows = []
let nextId = 1
const now = () => new Date().toISOString()

function effective(orgId, form) {
  const row = settings.get(orgId)?.get(form.code)
  const key = row?.template_key || `${form.code}_v1`
  return {
    form_code: form.code,
    name: form.name,
    category: form.category,
    required: form.required,
    configured: !!row,
    enabled: form.required || (row ? row.enabled : true),
    template_key: key,
    template_name: '标准版',
    default_template_key: `${form.code}_v1`,
  }
}

const template = (code) => ({ key: `${code}_v1`, name: '标准版', description: '当前系统标准版式。', available: true, default: true })

function page(list, url) {
  const p = Math.max(1, Number(url.searchParams.get('page')) || 1)
  const size = Math.min(200, Math.max(1, Number(url.searchParams.get('page_size')) || 10))
  return { items: list.slice((p - 1) * size, p * size), total: list.length }
}

function checkRule(b) {
  if (!BIZ_LABELS[b.biz_type]) return '不支持的业务类型'
  if (!String(b.prefix ?? '').trim()) return '编号前缀不能为空'
  if (b.gen_mode === 'seq' && !(b.serial_length >= 2 && b.serial_length <= 8)) return '流水号长度需在 2 到 8 之间'
  return null
}

/**
 * Answers the request when it is one of these routes; returns false otherwise.
 * `h` brings the server's helpers: json, ok, fail, readBody, readRaw, multipartFile.
 */
export async function adminApi(req, res, path, orgId, url, h) {
  const m = req.method
  const send = (data) => (h.json(res, 200, h.ok(data)), true)
  const refuse = (code, message, status = 400) => (h.json(res, status, h.fail(code, message)), true)

  if (m === 'GET' && path === '/form-settings/current') {
    return send({ org_id: orgId, forms: FORMS.map((f) => effective(orgId, f)) })
  }
  if (m === 'GET' && path === '/form-catalog') {
    return send({ org_id: orgId, forms: FORMS.map((f) => ({ ...effective(orgId, f), templates: [template(f.code)] })) })
  }
  let hit = /^\/form-settings\/([^/]+)$/.exec(path)
  if (m === 'PUT' && hit) {
    const form = FORMS.find((f) => f.code === decodeURIComponent(hit[1]).trim())
    if (!form) return refuse(10004, '资源不存在', 404)
    const b = await h.readBody(req)
    if (!b) return refuse(10001, '参数错误')
    if (form.required && b.enabled !== true) return refuse(10001, '该单据为必选单据，不能停用')
    const target = Number(b.org_id) || orgId
    if (!settings.has(target)) settings.set(target, new Map())
    const rows = settings.get(target)
    const row = rows.get(form.code)
    const key = String(b.template_key ?? '').trim()
    if (row && key && key !== row.template_key) return refuse(10001, '模板已锁定，暂不支持更换')
    if (key && key !== `${form.code}_v1`) return refuse(10001, '模板不存在或不可用')
    rows.set(form.code, { enabled: b.enabled === true, template_key: row?.template_key || `${form.code}_v1` })
    return send(effective(target, form))
  }

  if (m === 'GET' && path === '/roles') return send(page(MOCK_ROLES, url))
  if (m === 'GET' && path === '/members') return send(page(MOCK_MEMBERS, url))

  if (m === 'GET' && path === '/code-rules') {
    const kw = (url.searchParams.get('keyword') ?? '').trim()
    const biz = (url.searchParams.get('biz_type') ?? '').trim()
    const list = codeRules
      .filter((r) => r.org_id === orgId && (!biz || r.biz_type === biz))
      .filter((r) => !kw || r.prefix.includes(kw) || (r.remark ?? '').includes(kw) || BIZ_LABELS[r.biz_type].includes(kw))
    return send(page(list, url))
  }
  if (m === 'POST' && path === '/code-rules/import') {
    const file = h.multipartFile(req, await h.readRaw(req), 'file')
    if (!file) return refuse(10001, '请选择要导入的 xlsx 文件')
    // The stand-in reads no workbook: a file whose bytes say so is refused.
    if (file.includes(Buffer.from('bad-row'))) return refuse(10001, '第3行编号前缀不能为空')
    return send({ imported_count: 2, created_count: 1, updated_count: 1 })
  }
  if (m === 'POST' && path === '/code-rules') {
    const b = await h.readBody(req)
    if (!b || !b.biz_type || !b.prefix || !b.gen_mode) return refuse(10001, '参数错误')
    const problem = checkRule(b)
    if (problem) return refuse(10001, problem)
    if (codeRules.some((r) => r.org_id === orgId && r.biz_type === b.biz_type)) {
      return refuse(10001, `${BIZ_LABELS[b.biz_type]}已存在编码规则，不能重复配置`)
    }
    const rule = {
      id: nextId++, org_id: orgId, biz_type: b.biz_type, prefix: b.prefix.trim(), date_format: b.date_format || 'YYYY',
      gen_mode: b.gen_mode, serial_length: b.gen_mode === 'random' ? 4 : b.serial_length, reset_cycle: b.reset_cycle || 'year',
      separator: '-', current_seq: 0, last_reset_key: '', enabled: b.enabled === true, remark: b.remark ?? '',
      created_at: now(), updated_at: now(),
    }
    codeRules.push(rule)
    return send(rule)
  }
  hit = /^\/code-rules\/([^/]+)$/.exec(path)
  if (hit) {
    const i = codeRules.findIndex((r) => r.id === Number(hit[1]) && r.org_id === orgId)
    if (m === 'GET') return i < 0 ? refuse(10004, 'record not found', 404) : send(codeRules[i])
    if (m === 'DELETE') {
      if (i >= 0) codeRules.splice(i, 1)
      return send({ deleted: true })
    }
    if (m === 'PUT') {
      if (i < 0) return refuse(10005, 'record not found', 500)
      const b = await h.readBody(req)
      const problem = b ? checkRule(b) : '参数错误'
      if (problem) return refuse(10001, problem)
      Object.assign(codeRules[i], { ...b, serial_length: b.gen_mode === 'random' ? 4 : b.serial_length, updated_at: now() })
      return send(codeRules[i])
    }
  }

  if (m === 'GET' && path === '/approval-flows') {
    const name = url.searchParams.get('name') ?? ''
    const doc = url.searchParams.get('doc_type') ?? ''
    const list = flows
      .filter((f) => (!name || f.name.includes(name)) && (!doc || f.doc_type === doc))
      .map(({ nodes, ...f }) => ({ ...f, node_count: nodes.length }))
    return send(page(list.reverse(), url))
  }
  if (m === 'POST' && path === '/approval-flows') {
    const b = await h.readBody(req)
    if (!b?.name || !b?.doc_type) return refuse(10001, '参数错误')
    const year = new Date().getFullYear()
    const flow = {
      id: nextId++, code: `APF-${year}-${String(flows.length + 1).padStart(2, '0')}`, name: b.name, doc_type: b.doc_type,
      nodes: b.nodes ?? [], created_at: now(), updated_at: now(),
    }
    flows.push(flow)
    const { nodes: _n, ...out } = flow
    return send(out)
  }
  hit = /^\/approval-flows\/([^/]+)$/.exec(path)
  if (hit) {
    const i = flows.findIndex((f) => f.id === Number(hit[1]))
    if (m === 'GET') return i < 0 ? refuse(19000, '审批流程不存在', 404) : send(flows[i])
    if (m === 'DELETE') {
      if (i >= 0) flows.splice(i, 1)
      return send({ deleted: true })
    }
    if (m === 'PUT') {
      if (i < 0) return refuse(10005, 'record not found', 500)
      const b = await h.readBody(req)
      if (!b?.name || !b?.doc_type) return refuse(10001, '参数错误')
      Object.assign(flows[i], { name: b.name, doc_type: b.doc_type, nodes: b.nodes ?? [], updated_at: now() })
      const { nodes: _n, ...out } = flows[i]
      return send(out)
    }
  }

  if (m === 'POST' && path === '/exports/xlsx') {
    const b = await h.readBody(req)
    if (!b) return refuse(10001, '导出参数格式不正确')
    // Not a workbook: the stand-in hands back the table it was sent.
    const text = JSON.stringify(b)
    res.writeHead(200, {
      'Content-Type': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(b.file_name || 'export.xlsx')}`,
      'Content-Length': Buffer.byteLength(text),
    })
    res.end(text)
    return true
  }
  return false
}

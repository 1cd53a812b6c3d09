// The forms on a phone: every page and dialog of form-pages.json at 390x844, as an
// administrator (who reaches every menu). None may make the page wider than the
// window, and every field outside a table takes at least MIN_FIELD_PX; a table
// inside a form may be wider than the window only inside a frame of its own that
// scrolls sideways.
import { readFile } from 'node:fs/promises'

const LIST = JSON.parse(await readFile(new URL('./form-pages.json', import.meta.url), 'utf8'))
export const MIN_FIELD_PX = 150
// A field in a table's row: a time ("08:00") or a few digits, readable whole; the
// table scrolls sideways rather than squeeze its columns below this.
export const MIN_TABLE_FIELD_PX = 64

/**
 * In the page: how far it reaches beyond the window, in the document or in the
 * layout's main frame, which scrolls on its own (a table's frame inside it may
 * scroll further).
 */
export function pageOverflow() {
  const main = document.querySelector('.app-layout__main')
  return Math.max(document.documentElement.scrollWidth - window.innerWidth, main ? main.scrollWidth - main.clientWidth : 0)
}

/** In the page: one call of the JSON API with the tab's session; the reply's data. */
function api([method, path, body]) {
  const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('token')}` }
  const org = sessionStorage.getItem('currentOrgId')
  if (org) headers['X-Org-ID'] = org
  return fetch(`/api/v1${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
    .then((r) => r.json())
    .then((reply) => {
      if (reply.code !== 0) throw new Error(`${method} ${path}: [${reply.code}] ${reply.message}`)
      return reply.data
    })
}

const firstOf = (data) => (Array.isArray(data) ? data[0] : data?.items?.[0])

/**
 * The ids of one stored record of each kind the forms edit, making one where the
 * data set has none.
 */
async function records(page, project) {
  const call = (method, path, body) => page.evaluate(api, [method, path, body])
  const first = async (path, make, id = (r) => r.id) => {
    let row = firstOf(await call('GET', path))
    if (!row && make) row = await make()
    if (!row) throw new Error(`no record for ${path}`)
    return id(row)
  }
  const today = new Date().toISOString().slice(0, 10)
  const orders = await call('GET', '/finance/intangible-assets/order-numbers')
  return {
    project,
    worklog: await first(`/projects/${project}/worklogs`),
    receipt: await first(`/projects/${project}/material-docs?doc_type=receipt`),
    issue: await first(`/projects/${project}/material-docs?doc_type=issue`),
    inspection: await first(`/projects/${project}/inspection-docs`, () =>
      call('POST', `/projects/${project}/inspection-docs`, {
        doc_date: today, product_material_id: null, product_model: '型号 A', sample_qty: 3, batch_no: 'PH-001',
        materials: [], exec_standards: [], exec_standards_extra: [], items: [],
      }),
    ),
    equipmentFee: await first('/finance/monthly-equipment-fee', () => call('POST', '/finance/monthly-equipment-fee', { report_month: today.slice(0, 7), items: [] })),
    member: await first('/members?page_size=1'),
    material: await first('/materials?page_size=1'),
    equipment: await first('/equipments?page_size=1', () => call('POST', '/equipments', { code: '', name: '手机表单设备', model: 'M-1', asset_no: '' })),
    process: await first('/processes?page_size=1', () => call('POST', '/processes', { code: 'GX-PH-1', name: '手机表单工序', equipment_ids: [], base_minutes: 30 })),
    codeRule: await first('/code-rules?page_size=1', () =>
      call('POST', '/code-rules', { biz_type: 'material_doc_inbound', prefix: 'RK', date_format: 'YYYY', gen_mode: 'seq', serial_length: 4, reset_cycle: 'year', enabled: true, remark: '' }),
    ),
    subject: await first('/account-subject-mappings', null, (r) => r.standard_subject_id),
    user: await first('/users?page_size=1'),
    role: await first('/roles?page_size=1'),
    organization: await first('/organizations?page_size=1'),
    approvalFlow: await first('/approval-flows?page_size=1', () =>
      call('POST', '/approval-flows', { name: '手机表单流程', doc_type: 'issue', nodes: [{ seq: 1, approver_type: 'initiator', approver_id: null, approver_name: '' }] }),
    ),
    intangibleAsset: await first('/finance/intangible-assets?page_size=1', () =>
      call('POST', '/finance/intangible-assets', {
        order_number: orders[0] ?? '', description: '', asset_name: '手机表单资产', asset_code: 'ZC-PH-1', amount: 1000, capitalization_date: today,
      }),
    ),
  }
}

/**
 * A signed-in tab at 390x844 in a new context of `browser`, with `scripts` (and
 * pageOverflow) in every page before its own.
 */
export async function phoneTab(browser, base, account, password, scripts = []) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true })
  for (const script of [...scripts, { content: `window.pageOverflow = ${pageOverflow.toString()}` }]) await context.addInitScript(script)
  const tab = await context.newPage()
  tab.setDefaultTimeout(60_000)
  await tab.goto(`${base}/login`)
  await tab.fill('input[name="account"]', account)
  await tab.fill('input[name="password"]', password)
  await tab.click('button:has-text("登录")')
  await tab.waitForSelector('.app-layout__main')
  return { context, tab }
}

/** A route of the list with its parameters filled in. */
function addressOf(entry, ids) {
  let path = entry.route
  for (const [name, value] of Object.entries(entry.params ?? {})) {
    const v = value.startsWith('@') ? ids[value.slice(1)] : value
    if (v === undefined) throw new Error(`${entry.route}: no record for ${value}`)
    path = path.replace(`:${name}`, String(v))
  }
  return path
}

// In the page: what the checks hold a form to, within the open dialog when there
// is one, else within the page.
function formFacts([minField, minTableField]) {
  const shown = (el) => el.offsetParent !== null && el.getBoundingClientRect().width > 0
  const dialog = [...document.querySelectorAll('.el-overlay .el-dialog')].find(shown)
  const scope = dialog ?? document.querySelector('.app-layout__main') ?? document.body
  const FIELD = '.el-input, .el-textarea, .el-select, .el-input-number, .el-date-editor, .el-cascader, .el-autocomplete, .el-tree-select'
  const fields = [...scope.querySelectorAll(FIELD)].filter((el) => shown(el) && !el.parentElement.closest(FIELD))
  const nameOf = (el) =>
    (el.closest('.el-form-item')?.querySelector('.el-form-item__label')?.textContent ||
      el.closest('.el-descriptions__cell')?.previousElementSibling?.textContent ||
      el.querySelector('input, textarea')?.getAttribute('placeholder') ||
      el.className.split(' ').find((c) => c.includes('__')) ||
      '?').trim()
  // The head of a field's column, in a plain table or an el-table (whose head is a table of its own).
  const columnOf = (el) => {
    const td = el.closest('td')
    const table = td?.closest('.el-table') ?? td?.closest('table')
    const heads = table ? [...table.querySelectorAll('thead th')] : []
    return (heads[td?.cellIndex ?? -1]?.textContent || nameOf(el)).trim()
  }
  const frameOf = (el) => {
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const o = getComputedStyle(a).overflowX
      if (o === 'auto' || o === 'scroll') return a
    }
    return null
  }
  // A table may hold narrower fields, and be wider than the window inside a frame of
  // its own that scrolls sideways and lies within the window. A list of labels and
  // values (el-descriptions) is laid out as a table but holds fields like a form.
  const TABLE = 'table:not(.el-descriptions__table)'
  const tables = [...scope.querySelectorAll(TABLE)].filter(shown)
  const loose = tables.filter((t) => {
    const r = t.getBoundingClientRect()
    if (r.left >= -1 && r.right <= window.innerWidth + 1) return false
    const frame = frameOf(t)
    if (!frame) return true
    const f = frame.getBoundingClientRect()
    return f.left < -1 || f.right > window.innerWidth + 1
  })
  const outside = fields.filter((el) => !el.closest(TABLE))
  const main = document.querySelector('.app-layout__main')
  const body = dialog?.querySelector('.el-dialog__body')
  return {
    path: location.pathname,
    dialog: dialog ? dialog.querySelector('.el-dialog__title')?.textContent.trim() : null,
    wide: window.pageOverflow(),
    dialogWide: dialog ? Math.max(Math.round(dialog.getBoundingClientRect().right - window.innerWidth), body.scrollWidth - body.clientWidth) : 0,
    fields: outside.length,
    inTables: fields.length - outside.length,
    narrow: outside.filter((el) => el.getBoundingClientRect().width < minField - 0.5).map((el) => `${nameOf(el)} ${Math.round(el.getBoundingClientRect().width)} px`),
    squeezed: [
      ...new Set(
        fields
          .filter((el) => el.closest(TABLE) && el.getBoundingClientRect().width < minTableField - 0.5)
          .map((el) => `${columnOf(el)} ${Math.round(el.getBoundingClientRect().width)} px`),
      ),
    ],
    tables: tables.length,
    loose: loose.map((t) => t.querySelector('th')?.textContent.trim() || t.className),
  }
}

// In the page: a floating panel that a dialog's field opened (a date picker's):
// it, each of its tables (a month's days) and the buttons of the dialog under
// it lie within the phone's width while it is open. The phone's width, not the
// window's: a phone widens its layout to a panel wider than itself (the dialog
// then stands in the middle of the wider layout, partly off the screen).
function popupFacts([selector, width]) {
  const shown = (el) => el.offsetParent !== null && el.getBoundingClientRect().width > 0
  const outside = (el) => {
    const r = el.getBoundingClientRect()
    return r.left < -1 || r.right > width + 1
  }
  const popup = [...document.querySelectorAll(selector)].find(shown)
  if (!popup) return null
  const dialog = [...document.querySelectorAll('.el-overlay .el-dialog')].find(shown)
  const parts = [popup, ...[...popup.querySelectorAll('table')].filter(shown), ...(dialog ? [...dialog.querySelectorAll('.el-dialog__footer button')].filter(shown) : [])]
  return {
    layoutWide: Math.round(Math.max(window.innerWidth, document.documentElement.scrollWidth) - width),
    width: Math.round(popup.getBoundingClientRect().width),
    tables: popup.querySelectorAll('table').length,
    outside: parts.filter(outside).map((el) => `${el.textContent.trim().slice(0, 12) || el.className.split(' ')[0]} ${Math.round(el.getBoundingClientRect().left)}..${Math.round(el.getBoundingClientRect().right)} px`),
  }
}

/** In the page: whether no animation that ends (a dialog's or a panel's opening) is running. */
function atRest() {
  return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)
}

/**
 * Opens every form of the list at 390x844 in a new context of `browser` and
 * reports each failing check through `fail`; `shot(page, name)` keeps a picture
 * of each.
 */
export async function checkPhoneForms({ browser, base, account, password, project, instrument, waitReady, quiet, shot, fail, log }) {
  const { context, tab } = await phoneTab(browser, base, account, password, [instrument])
  const ids = await records(tab, project)

  const settle = async () => {
    await tab.evaluate(waitReady, { since: 0, quiet })
    // The fields are laid out once the page's own data has come (a record, its lines).
    await tab.waitForFunction(() => !document.querySelector('.el-skeleton'))
  }
  const check = async (name, index) => {
    const f = await tab.evaluate(formFacts, [MIN_FIELD_PX, MIN_TABLE_FIELD_PX])
    const where = `phone form ${name}${f.dialog ? ` (${f.dialog})` : ''} ${f.path}`
    if (f.fields + f.inTables === 0) fail(`${where}: no form field shown`)
    if (f.wide > 1) fail(`${where}: the page is ${f.wide} px wider than the window`)
    if (f.dialogWide > 1) fail(`${where}: the dialog is ${f.dialogWide} px wider than the window`)
    if (f.narrow.length > 0) fail(`${where}: fields narrower than ${MIN_FIELD_PX} px: ${f.narrow.join(' | ')}`)
    if (f.squeezed.length > 0) fail(`${where}: fields in a table narrower than ${MIN_TABLE_FIELD_PX} px: ${f.squeezed.join(' | ')}`)
    if (f.loose.length > 0) fail(`${where}: tables wider than the window outside a frame that scrolls: ${f.loose.join(' | ')}`)
    log(JSON.stringify({ phone_form: name, path: f.path, dialog: f.dialog, fields: f.fields, fields_in_tables: f.inTables, tables: f.tables }))
    await shot(tab, `phone-form-${String(index).padStart(2, '0')}`)
    return where
  }

  let index = 0
  for (const entry of LIST.pages) {
    const path = addressOf(entry, ids)
    await tab.goto(`${base}${path}`)
    await tab.waitForSelector('form, .el-form, .el-table')
    await settle()
    await check(path, index++)
  }
  for (const entry of LIST.dialogs) {
    await tab.goto(`${base}${addressOf(entry, ids)}`)
    await settle()
    await tab.locator(entry.open).first().click()
    await tab.waitForSelector('.el-overlay .el-dialog', { state: 'visible' })
    await settle()
    await tab.waitForFunction(atRest)
    const where = await check(entry.name, index++)
    if (!entry.popup) continue
    // A field of the dialog that opens a panel of its own: it is opened (after
    // choosing what makes the field appear) and held to the window while open.
    for (const [select, option] of entry.popup.choose ?? []) {
      await tab.click(`.el-overlay .el-dialog ${select}`)
      await tab.click(`.el-select-dropdown:visible .el-select-dropdown__item:has-text("${option}")`)
      await tab.waitForSelector('.el-select-dropdown', { state: 'hidden' })
    }
    await tab.click(`.el-overlay .el-dialog ${entry.popup.open}`)
    await tab.waitForSelector(entry.popup.panel, { state: 'visible' })
    await tab.waitForFunction(atRest)
    const p = await tab.evaluate(popupFacts, [entry.popup.panel, tab.viewportSize().width])
    if (!p) fail(`${where}: ${entry.popup.panel} does not open`)
    else {
      if (p.outside.length > 0) fail(`${where}: with ${entry.popup.panel} open (${p.width} px) outside the phone's width: ${p.outside.join(' | ')}`)
      if (p.layoutWide > 1) fail(`${where}: with ${entry.popup.panel} open the layout is ${p.layoutWide} px wider than the phone`)
    }
    log(JSON.stringify({ phone_popup: entry.name, panel: entry.popup.panel, width: p?.width, tables: p?.tables }))
    await shot(tab, `phone-form-${String(index - 1).padStart(2, '0')}-open`)
  }
  await context.close()
}

// The pages under a company-year of records, in headless Chromium (Debian's).
//
//   VOLUME_EMPTY_URL=... VOLUME_SCALE_URL=... VOLUME_ACCOUNT=... VOLUME_PASSWORD=...
//   VOLUME_PROJECT_ID=... [VOLUME_ADMIN_ACCOUNT=admin] [VOLUME_OUT=dir] node tests/volume/run.mjs
//
// Two servers hold the same organisation, users and projects: one with the scale data
// set and one with its records removed. Every page of the main menu and of the
// project's layout is opened from its menu entry on both, one after the other, and on
// the full one it must keep the JS heap under 150 MB, hold at most 200 table rows and
// 10,000 elements, and make no more requests than on the empty one (rows never cost a
// request of their own). Nothing here judges a time, which depends on the machine and
// its load: the times the pages took (to rest, the longest task, its time on the CPU)
// are printed beside the figures, for the bench notes. Then the journal at 1440x900 (every column within the
// table's frame, codes and amounts whole) and the projects' budget head on one line,
// and the phone checks at 390x844: every page of the main menu, of the project's
// layout and of the report centre no wider than the window, with its headings on one
// line and every pager control within reach, the dashboard's figures unbroken, the
// budget's unit whole; at 800 px at most one side list open; and every form of
// form-pages.json at 390 px (forms.mjs) as the administrator, who shares the
// accounts' password. One JSON line per page and the screenshots' paths go to stdout.
import { mkdir, mkdtemp } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchChromium } from '../chromium.mjs'
import { checkPhoneForms, phoneTab } from './forms.mjs'

const env = (k) => {
  const v = process.env[k]
  if (!v) throw new Error(`${k} is not set`)
  return v
}
const EMPTY = env('VOLUME_EMPTY_URL')
const SCALE = env('VOLUME_SCALE_URL')
const ACCOUNT = env('VOLUME_ACCOUNT')
const PASSWORD = env('VOLUME_PASSWORD')
const PROJECT = env('VOLUME_PROJECT_ID')
// The administrator of the data set, who shares the accounts' password.
const ADMIN = process.env.VOLUME_ADMIN_ACCOUNT || 'admin'
// The width of the projects' budget column as the list lays it out at 1440 px.
const BUDGET_COLUMN_PX = 140

const LIMITS = { heapMB: 150, rows: 200, elements: 10_000 }
// The quiet time after the last answer that counts as "shown".
const QUIET_MS = 300

// In every page before its scripts: the long tasks, and the API requests in flight.
function instrument() {
  const vol = { longTasks: [], requests: [], pending: 0, lastDone: performance.now() }
  window.__vol = vol
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) vol.longTasks.push(Math.round(e.duration))
  }).observe({ type: 'longtask', buffered: true })
  const realFetch = window.fetch.bind(window)
  window.fetch = async (...args) => {
    vol.pending++
    const started = performance.now()
    let open = true
    const done = (bytes = 0) => {
      if (!open) return
      open = false
      vol.pending--
      vol.lastDone = performance.now()
      vol.requests.push({ url: String(args[0]?.url ?? args[0]), ms: vol.lastDone - started, bytes, started, ended: vol.lastDone })
    }
    try {
      const r = await realFetch(...args)
      // The body is read by the caller: the request is done once it is, whole or through
      // its stream's reader (the API client reads chunk by chunk).
      if (r.body) {
        const getReader = r.body.getReader.bind(r.body)
        r.body.getReader = (...opts) => {
          const reader = getReader(...opts)
          const read = reader.read.bind(reader)
          const cancel = reader.cancel.bind(reader)
          let bytes = 0
          reader.read = async () => {
            try {
              const chunk = await read()
              if (chunk.done) done(bytes)
              else bytes += chunk.value ? chunk.value.length : 0
              return chunk
            } catch (e) {
              done(bytes)
              throw e
            }
          }
          reader.cancel = async (...why) => {
            done(bytes)
            return cancel(...why)
          }
          return reader
        }
      }
      for (const m of ['text', 'json', 'blob', 'arrayBuffer']) {
        const read = r[m].bind(r)
        r[m] = async () => {
          let got
          try {
            got = await read()
            return got
          } finally {
            done(typeof got === 'string' ? got.length : 0)
          }
        }
      }
      return r
    } catch (e) {
      done()
      throw e
    }
  }
}

// The lines a heading's text takes: text boxes that overlap in height share a line
// (a tag beside a name sits a little lower, yet on the same line).
// With `part` (a regular expression), only the text that it matches counts.
function lineCountOf(el, part) {
  const rects = []
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue
    const range = document.createRange()
    const m = part ? part.exec(n.textContent) : null
    if (part && !m) continue
    if (m) {
      range.setStart(n, m.index)
      range.setEnd(n, m.index + m[0].length)
    } else range.selectNodeContents(n)
    for (const r of range.getClientRects()) if (r.width > 0) rects.push(r)
  }
  rects.sort((a, b) => a.top - b.top)
  let lines = 0
  let bottom = -Infinity
  for (const r of rects) {
    if (r.top >= bottom - 1) {
      lines++
      bottom = r.bottom
    } else bottom = Math.max(bottom, r.bottom)
  }
  return lines
}

// In the page: the facts the phone checks hold a page to. A heading is a card's
// title, an h2/h3 or a page's own "__title"; a pager control is reachable when it
// lies inside every frame around it that clips, or in the scrolled extent of one
// that scrolls, and that frame in turn is reachable.
function phoneFacts() {
  const main = document.querySelector('.app-layout__main')
  const shown = (el) => el && el.offsetParent !== null
  const headings = new Set()
  for (const head of main.querySelectorAll('.el-card__header')) {
    const first = head.firstElementChild
    headings.add(first && first.tagName === 'DIV' ? (first.firstElementChild ?? first) : head)
  }
  for (const el of main.querySelectorAll('h2, h3, [class$="__title"]:not([class^="el-"])')) headings.add(el)
  const titled = [...headings].filter((el) => shown(el) && el.textContent.trim())
  const reachable = (el) => {
    let box = el.getBoundingClientRect()
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const overflow = getComputedStyle(a).overflowX
      if (overflow === 'visible') continue
      const r = a.getBoundingClientRect()
      const left = r.left + a.clientLeft - (overflow === 'hidden' || overflow === 'clip' ? 0 : a.scrollLeft)
      const right = left + (overflow === 'hidden' || overflow === 'clip' ? a.clientWidth : a.scrollWidth)
      if (box.left < left - 1 || box.right > right + 1) return false
      box = r
    }
    return box.left >= -1 && box.right <= window.innerWidth + 1
  }
  const controls = [...main.querySelectorAll('.el-pagination :is(.el-pagination__total, .el-pagination__sizes, .btn-prev, .el-pager li, .btn-next, .el-pagination__jump)')].filter(shown)
  return {
    path: location.pathname,
    wide: window.pageOverflow(),
    headings: titled.length,
    broken: titled.filter((el) => window.lineCountOf(el) > 1).map((el) => el.textContent.trim().slice(0, 30)),
    controls: controls.length,
    unreachable: controls.filter((el) => !reachable(el)).map((el) => el.textContent.trim().slice(0, 20) || el.className),
  }
}

/** In the page: the projects' column head that carries the budget's unit, its lines and width. */
function budgetHead() {
  const th = [...document.querySelectorAll('.project-list__table .el-table__header th')].find((el) => el.textContent.includes('万元'))
  if (!th) return null
  const cell = th.querySelector('.cell')
  return { text: th.textContent.trim(), lines: (window.lineCountOf ?? window.__lines)(cell), width: Math.round(th.getBoundingClientRect().width) }
}

/** Resolves, in the page, with the time the page came to rest: no request and no loading mask since. */
function waitReady({ since, quiet }) {
  return new Promise((resolve) => {
    let calmSince = null
    const masked = () => [...document.querySelectorAll('.el-loading-mask')].some((m) => m.offsetParent !== null)
    const tick = () => {
      const now = performance.now()
      const calm = window.__vol.pending === 0 && !masked()
      if (calm && calmSince === null) calmSince = Math.max(now, since)
      if (!calm) calmSince = null
      if (calmSince !== null && now - Math.max(calmSince, window.__vol.lastDone) >= quiet) {
        resolve(Math.max(calmSince, window.__vol.lastDone) - since)
        return
      }
      requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
  })
}

async function logIn(page, base) {
  await page.goto(`${base}/login`)
  await page.fill('input[name="account"]', ACCOUNT)
  await page.fill('input[name="password"]', PASSWORD)
  await page.click('button:has-text("登录")')
  await page.waitForSelector('.app-layout__menu')
}

/** Opens the menu entry `index` of `menu` and measures the page it shows. */
async function openEntry(page, cdp, menu, index) {
  const entry = page.locator(`${menu} .el-menu-item`).nth(index)
  const label = (await entry.textContent()).trim()
  await page.evaluate(() => {
    window.__vol.longTasks = []
    window.__vol.requests = []
  })
  const since = await page.evaluate(() => performance.now())
  const cpuBefore = await mainThreadTimes(cdp)
  await entry.click()
  const ms = await page.evaluate(waitReady, { since, quiet: QUIET_MS })
  const cpuAfter = await mainThreadTimes(cdp)
  // The live heap: what the page holds once the garbage of its loading is collected.
  const before = await cdp.send('Runtime.getHeapUsage')
  await cdp.send('HeapProfiler.collectGarbage')
  const heap = await cdp.send('Runtime.getHeapUsage')
  const facts = await page.evaluate(() => ({
    path: location.pathname,
    rows: document.querySelectorAll('.app-layout__main tbody tr').length,
    calls: window.__vol.requests.map((r) => r.url.replace(location.origin, '')).sort(),
    elements: document.getElementsByTagName('*').length,
    longest: Math.max(0, ...window.__vol.longTasks),
    // The slowest small answer: a server working it out, not a page loading rows.
    serverMs: Math.round(Math.max(0, ...window.__vol.requests.filter((r) => r.bytes < 1e6).map((r) => r.ms))),
    // The time in which at least one small answer was awaited: a page that asks one
    // after another (the dashboard) waits for the server's computation of each.
    serverWaitMs: (() => {
      let total = 0
      let end = -Infinity
      for (const r of window.__vol.requests.filter((q) => q.bytes < 1e6).sort((a, b) => a.started - b.started)) {
        if (r.ended <= end) continue
        total += r.ended - Math.max(r.started, end)
        end = r.ended
      }
      return Math.round(total)
    })(),
  }))
  const mb = (n) => Math.round(n / 1e5) / 10
  // The share of the main thread's task time that it spent on the CPU: on a busy
  // machine a task waits for the CPU too, and its wall time grows with the load. The
  // longest task's time on the CPU is taken as its wall time in that share.
  const taskMs = cpuAfter.task - cpuBefore.task
  const share = taskMs > 0 ? Math.min(1, (cpuAfter.thread - cpuBefore.thread) / taskMs) : 1
  const longestCpu = Math.round(facts.longest * share)
  return { label, ms: Math.round(ms), heapMB: mb(heap.usedSize), heapBeforeGcMB: mb(before.usedSize), ...facts, longestCpu, cpuShare: Math.round(share * 100) / 100 }
}

/** The main thread's task time (wall) and its time on the CPU so far, in ms. */
async function mainThreadTimes(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics')
  const of = (name) => (metrics.find((m) => m.name === name)?.value ?? 0) * 1000
  return { task: of('TaskDuration'), thread: of('ThreadTime') }
}

async function entries(page, menu) {
  // Open every group of the menu so that its entries can be clicked.
  const closed = page.locator(`${menu} .el-sub-menu:not(.is-opened) > .el-sub-menu__title`)
  for (let left = await closed.count(); left > 0; left = await closed.count()) {
    await closed.first().click()
    await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length < n, [`${menu} .el-sub-menu:not(.is-opened)`, left])
  }
  return page.locator(`${menu} .el-menu-item`).count()
}

const out = process.env.VOLUME_OUT || (await mkdtemp(join(tmpdir(), 'tamrel-volume-')))
await mkdir(out, { recursive: true })
const shots = []
async function shot(page, name) {
  const path = join(out, `${name}.png`)
  await page.screenshot({ path, fullPage: false })
  shots.push(path)
}

const { availableParallelism, loadavg } = await import('node:os')
console.log(JSON.stringify({ cores: availableParallelism(), load: loadavg().map((l) => Math.round(l * 10) / 10) }))
const browser = await launchChromium()
const failures = []
const fail = (text) => {
  failures.push(text)
  console.log(`FAIL ${text}`)
}

async function side(base) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await context.addInitScript(instrument)
  await context.addInitScript({ content: `window.__lines = ${lineCountOf.toString()}` })
  const page = await context.newPage()
  page.setDefaultTimeout(60_000)
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  await logIn(page, base)
  return { context, page, cdp }
}

try {
  const empty = await side(EMPTY)
  const scale = await side(SCALE)

  // Each page is opened on the empty server and then on the full one, so that both
  // figures of a page come from the same moment of the machine.
  async function compare(menu, start, prefix) {
    for (const s of [empty, scale]) {
      if (start) {
        await s.page.goto(`${s === empty ? EMPTY : SCALE}${start}`)
        await s.page.waitForSelector(menu)
      }
    }
    const n = await entries(scale.page, menu)
    const m = await entries(empty.page, menu)
    if (n !== m) fail(`${menu}: ${m} entries on the empty server, ${n} on the full one`)
    for (let i = 0; i < n; i++) {
      const base = await openEntry(empty.page, empty.cdp, menu, i)
      const full = await openEntry(scale.page, scale.cdp, menu, i)
      const ratio = Math.round((full.ms / Math.max(1, base.ms)) * 100) / 100
      const result = {
        page: full.label, path: full.path, empty_ms: base.ms, full_ms: full.ms, ratio, slowest_small_answer_ms: full.serverMs, small_answers_wait_ms: full.serverWaitMs,
        heap_mb: full.heapMB, heap_before_gc_mb: full.heapBeforeGcMB, rows: full.rows, elements: full.elements, empty_elements: base.elements,
        requests: full.calls.length, empty_requests: base.calls.length,
        longest_task_ms: full.longest, empty_longest_task_ms: base.longest,
        longest_task_cpu_ms: full.longestCpu, empty_longest_task_cpu_ms: base.longestCpu, cpu_share: full.cpuShare, empty_cpu_share: base.cpuShare,
      }
      console.log(JSON.stringify(result))
      if (full.heapMB > LIMITS.heapMB) fail(`${full.label} ${full.path}: heap ${full.heapMB} MB`)
      if (full.rows > LIMITS.rows) fail(`${full.label} ${full.path}: ${full.rows} table rows`)
      if (full.elements > LIMITS.elements) fail(`${full.label} ${full.path}: ${full.elements} elements`)
      // The same page asks the same of a full server as of an empty one, whatever the rows
      // (a page that searches back for a month with records asks more of the empty one).
      if (full.calls.length > base.calls.length) {
        fail(`${full.label} ${full.path}: ${full.calls.length} requests against ${base.calls.length} on the empty server: ${full.calls.join(' ')}`)
      }
      await shot(scale.page, `${prefix}-${String(i).padStart(2, '0')}`)
    }
  }

  await compare('.app-layout__menu', null, 'main')
  await compare('.project-layout__menu', `/project/${PROJECT}`, 'project')

  // The journal at 1440 px: the table stays inside its card, every column lies in
  // the table's scrolled extent, and no cell is cut or wrapped but those that
  // show their whole text on hover.
  {
    const { page } = scale
    await page.goto(`${SCALE}/finance/journal`)
    await page.waitForSelector('.journal__table .el-table__body tr')
    await page.evaluate(waitReady, { since: 0, quiet: QUIET_MS })
    const journal = await page.evaluate(() => {
      const table = document.querySelector('.journal__table')
      const card = table.closest('.el-card__body').getBoundingClientRect()
      const t = table.getBoundingClientRect()
      const frame = table.querySelector('.el-table__body-wrapper .el-scrollbar__wrap')
      const f = frame.getBoundingClientRect()
      const start = f.left - frame.scrollLeft
      const end = start + frame.scrollWidth
      const heads = [...table.querySelectorAll('.el-table__header-wrapper th')]
      const titles = heads.map((th) => th.textContent.trim())
      // Codes, dates and amounts are read whole; free text may end in an ellipsis
      // (its whole text shows on hover).
      const whole = new Set(['日期', '凭证号数', '订单号', '借方', '贷方', '方向', '余额'])
      const cells = heads.map((th) => th.querySelector('.cell'))
      for (const tr of table.querySelectorAll('.el-table__body-wrapper tr')) {
        ;[...tr.children].forEach((td, i) => whole.has(titles[i]) && cells.push(td.querySelector('.cell')))
      }
      return {
        overhang: Math.round(t.right - card.right),
        outside: heads.filter((th) => th.getBoundingClientRect().left < start - 1 || th.getBoundingClientRect().right > end + 1).map((th) => th.textContent.trim()),
        cut: cells
          .filter((c) => c && c.textContent.trim() && (c.scrollWidth > c.clientWidth + 1 || window.__lines(c) > 1))
          .map((c) => c.textContent.trim())
          .slice(0, 10),
        columns: heads.length,
        scrolls: frame.scrollWidth > frame.clientWidth,
      }
    })
    console.log(JSON.stringify({ journal_1440: journal }))
    if (journal.overhang > 1) fail(`journal at 1440 px: the table reaches ${journal.overhang} px beyond its card`)
    if (journal.outside.length > 0) fail(`journal at 1440 px: columns outside the table's frame: ${journal.outside.join(' | ')}`)
    if (journal.cut.length > 0) fail(`journal at 1440 px: cells cut or wrapped: ${journal.cut.join(' | ')}`)
    await shot(page, 'desktop-journal')
  }

  // The projects' budget column at 1440 px: its head, with the unit, on one line, in
  // a column no wider than before (so that 创建时间 is not pushed further under the
  // fixed 操作 column).
  {
    const { page } = scale
    await page.goto(`${SCALE}/project`)
    await page.waitForSelector('.project-list__table .el-table__body tr')
    const head = await page.evaluate(budgetHead)
    console.log(JSON.stringify({ budget_head_1440: head }))
    if (!head) fail('projects at 1440 px: no column head with 万元')
    else {
      if (head.lines !== 1) fail(`projects at 1440 px: "${head.text}" takes ${head.lines} lines`)
      if (head.width > BUDGET_COLUMN_PX) fail(`projects at 1440 px: the column of "${head.text}" is ${head.width} px wide, more than ${BUDGET_COLUMN_PX}`)
    }
  }

  // The phone: the heading on one line, the side list folded until opened, and no
  // page of the two layouts wider than the window (tables scroll inside their frame).
  const { context: phone, tab } = await phoneTab(browser, SCALE, ACCOUNT, PASSWORD, [instrument, { content: `window.lineCountOf = ${lineCountOf.toString()}` }])
  const lines = (selector) => tab.$eval(selector, (el) => window.lineCountOf(el))
  for (const [name, path, heading, list] of [
    ['worklogs', `/project/${PROJECT}/worklogs`, '.worklog-list__title', '.project-layout__menu'],
    ['reports', '/reports', '.report-list__title', '.reports-layout__menu'],
  ]) {
    await tab.goto(`${SCALE}${path}`)
    await tab.waitForSelector(heading)
    await tab.waitForSelector('.side-fold__toggle')
    const n = await lines(heading)
    if (n !== 1) fail(`phone ${name}: the heading takes ${n} lines`)
    if (await tab.isVisible(list)) fail(`phone ${name}: the side list is open before it is asked for`)
    await shot(tab, `phone-${name}`)
    await tab.click('.side-fold__toggle')
    if (!(await tab.isVisible(list))) fail(`phone ${name}: the side list does not open`)
    await shot(tab, `phone-${name}-list`)
    console.log(JSON.stringify({ phone: name, heading_lines: n }))
  }

  // Every page of the main menu, of the project's layout and of the report centre,
  // opened from its (folded) menu: no heading on more than one line, every pager
  // control reachable, and no page wider than the window.
  for (const [prefix, path, list, toggle, shade] of [
    ['phone-main', '/', '.app-layout__menu', '.app-layout__menu-toggle', '.app-layout__shade'],
    ['phone-project', `/project/${PROJECT}`, '.project-layout__menu', '.side-fold__toggle', '.side-fold__shade'],
    ['phone-report', '/reports', '.reports-layout__menu', '.side-fold__toggle', '.side-fold__shade'],
  ]) {
    await tab.goto(`${SCALE}${path}`)
    await tab.click(toggle)
    const n = await entries(tab, list)
    const close = async () => {
      // Beside the list (the panel of a page's own list reaches 260 px in).
      if (await tab.isVisible(list)) await tab.click(shade, { position: { x: 380, y: 600 } })
    }
    await close()
    for (let i = 0; i < n; i++) {
      await tab.click(toggle)
      const entry = tab.locator(`${list} .el-menu-item`).nth(i)
      const label = (await entry.textContent()).trim()
      const since = await tab.evaluate(() => performance.now())
      await entry.click()
      await tab.evaluate(waitReady, { since, quiet: QUIET_MS })
      // The entry of the page already shown leaves its list open.
      await close()
      const page = await tab.evaluate(phoneFacts)
      if (page.wide > 1) fail(`phone ${label} ${page.path}: the page is ${page.wide} px wider than the window`)
      if (page.broken.length > 0) fail(`phone ${label} ${page.path}: headings on more than one line: ${page.broken.join(' | ')}`)
      if (page.unreachable.length > 0) fail(`phone ${label} ${page.path}: pager controls out of reach: ${page.unreachable.join(' | ')}`)
      console.log(JSON.stringify({ phone: label, path: page.path, headings: page.headings, pager_controls: page.controls }))
      await shot(tab, `${prefix}-${String(i).padStart(2, '0')}`)
    }
  }

  // The dashboard's figures and labels each on one line.
  await tab.goto(`${SCALE}/`)
  await tab.waitForSelector('.dashboard__value')
  await tab.evaluate(waitReady, { since: 0, quiet: QUIET_MS })
  const wrapped = await tab.evaluate(() =>
    [...document.querySelectorAll('.dashboard :is(.dashboard__value, .dashboard__label, .el-descriptions__label, .el-descriptions__content, .dashboard__progress-figures > span)')]
      .filter((el) => el.textContent.trim() && window.lineCountOf(el) > 1)
      .map((el) => el.textContent.trim()),
  )
  if (wrapped.length > 0) fail(`phone dashboard: figures or labels on more than one line: ${wrapped.join(' | ')}`)
  await shot(tab, 'phone-dashboard')

  // The budget's unit whole at 390 px: the projects' column head on one line, and
  // the application sheet's labels on at most two lines, none broken inside its unit.
  {
    await tab.goto(`${SCALE}/project`)
    await tab.waitForSelector('.project-list__table .el-table__body tr')
    const head = await tab.evaluate(budgetHead)
    if (!head) fail('phone projects: no column head with 万元')
    else if (head.lines !== 1) fail(`phone projects: "${head.text}" takes ${head.lines} lines`)
    await tab.goto(`${SCALE}/project/${PROJECT}/application`)
    await tab.waitForSelector('.application-sheet .el-descriptions__label')
    const labels = await tab.evaluate(() =>
      [...document.querySelectorAll('.application-sheet .el-descriptions__label')].map((el) => {
        const text = el.textContent.trim()
        return { text, lines: window.lineCountOf(el), unitLines: window.lineCountOf(el, /（[^）]*）/) }
      }),
    )
    console.log(JSON.stringify({ phone_application_labels: labels.filter((l) => l.lines > 1) }))
    for (const l of labels) {
      if (l.lines > 2) fail(`phone application sheet: "${l.text}" takes ${l.lines} lines`)
      if (l.unitLines > 1) fail(`phone application sheet: the unit of "${l.text}" breaks over ${l.unitLines} lines`)
    }
    await shot(tab, 'phone-application')
  }

  // Between phone and desktop widths at most one side list stands open: a page's
  // own list folds while the main menu stays.
  await tab.setViewportSize({ width: 800, height: 900 })
  for (const [name, path] of [['project', `/project/${PROJECT}`], ['reports', '/reports']]) {
    await tab.goto(`${SCALE}${path}`)
    await tab.waitForSelector('.side-fold')
    const open = await tab.evaluate(() =>
      ['.app-layout__menu', '.project-layout__menu', '.reports-layout__menu'].filter((s) => {
        const el = document.querySelector(s)
        return el && el.offsetParent !== null && el.getBoundingClientRect().width > 0
      }),
    )
    if (open.length > 1) fail(`800 px ${name}: ${open.length} side lists open: ${open.join(' ')}`)
    await shot(tab, `tablet-${name}`)
  }
  await phone.close()

  // Every form on a phone, as the administrator, who reaches every menu.
  await checkPhoneForms({
    browser, base: SCALE, account: ADMIN, password: PASSWORD, project: PROJECT, instrument, waitReady, quiet: QUIET_MS, shot, fail,
    log: (line) => console.log(line),
  })
  await empty.context.close()
  await scale.context.close()
} finally {
  await browser.close()
}

console.log('screenshots:')
for (const s of shots) console.log(`  ${s}`)
if (failures.length > 0) {
  console.log(`${failures.length} failed`)
  process.exit(1)
}
console.log('ok')

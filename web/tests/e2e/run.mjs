// Browser tests of the web client in headless Chromium (Debian's, never a
// downloaded one).
//
//   node tests/e2e/run.mjs                 against a stand-in server over web/dist
//   TAMREL_URL=http://127.0.0.1:8080 node tests/e2e/run.mjs   against a running server
//
// Against a running server the log-in flow runs only when E2E_ACCOUNT and
// E2E_PASSWORD are given (and E2E_NEW_PASSWORD when that account must change
// its password first). The cases of a user with only two reports and of a user
// in two organisations run only when E2E_REPORT_ACCOUNT/E2E_REPORT_PASSWORD and
// E2E_ORGS_ACCOUNT/E2E_ORGS_PASSWORD/E2E_FOREIGN_ORG_ID are given; the
// administration pages (organisations, users, roles, phone signing) only against
// the real server (TAMREL_URL). Screenshots
// go to E2E_OUT (default: a temporary folder).
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchChromium } from '../chromium.mjs'
import { MOCK_ACCOUNT, startMockServer } from './mock-server.mjs'
import { registerAdminPageTests } from './admin-pages.mjs'
import { registerAIPageTests } from './ai-page.mjs'
import { registerCatalogPageTests } from './catalog-pages.mjs'
import { registerProjectPageTests } from './project-pages.mjs'
import { registerSheetPageTests } from './sheet-pages.mjs'
import { registerMemberPageTests } from './member-pages.mjs'
import { registerAssetPageTests } from './asset-pages.mjs'
import { registerHRPageTests } from './hr-pages.mjs'
import { registerReportPageTests } from './report-pages.mjs'
import { registerFinalBudgetPageTests } from './final-budget-page.mjs'
import { registerDashboardPageTests } from './dashboard-pages.mjs'
import { registerSharedPartTests } from './shared-parts.mjs'
import { registerJournalPageTests } from './journal-pages.mjs'
import { registerMaterialPageTests } from './material-pages.mjs'
import { registerWorklogPageTests } from './worklog-pages.mjs'
import { registerMaterialDocPageTests } from './material-doc-pages.mjs'
import { registerArchivePageTests } from './archive-pages.mjs'
import { registerOrganizationPageTests } from './organization-pages.mjs'
import { registerFormExportPageTests } from './form-export-pages.mjs'
import { registerFinanceFormPageTests } from './finance-form-pages.mjs'
import { registerProductReportPageTests } from './product-report-pages.mjs'
import { registerDocumentTemplatePageTests } from './document-template-pages.mjs'
import { registerProjectDocumentPageTests } from './project-document-pages.mjs'
import { registerLedgerPageTests } from './ledger-pages.mjs'
import { registerListFailureTests } from './list-failure-pages.mjs'
// 系统升级 switches the server it runs against: only with E2E_UPGRADE_PACKAGE.
import { registerUpgradePageTests } from './upgrade-page.mjs'
import { registerBackupPageTests } from './backup-pages.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const webRoot = join(here, '..', '..')

async function buildPadHarness(outDir) {
  const { build } = await import('vite')
  const vue = (await import('@vitejs/plugin-vue')).default
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(here, 'pad-harness'),
    base: '/__pad/',
    plugins: [vue()],
    resolve: { alias: { '@': join(webRoot, 'src') } },
    build: { outDir, emptyOutDir: true },
  })
}

/** The snapshot helper bundled into one script that a page can take in. */
async function buildSnapshotHarness(outDir) {
  const { build } = await import('vite')
  await build({
    configFile: false,
    logLevel: 'warn',
    define: { 'process.env.NODE_ENV': '"production"' },
    resolve: { alias: { '@': join(webRoot, 'src') } },
    build: {
      outDir,
      emptyOutDir: true,
      lib: { entry: join(here, 'snapshot-harness', 'main.ts'), name: 'tamrelSnapshotHarness', formats: ['iife'], fileName: () => 'snapshot.js' },
    },
  })
  return readFile(join(outDir, 'snapshot.js'), 'utf8')
}

function assert(cond, message) {
  if (!cond) throw new Error(message)
}

const tests = []
const test = (name, fn, opts = {}) => tests.push({ name, fn, ...opts })

// ---- the shell -------------------------------------------------------------

test('the log-in page renders with the display name', async ({ page, base, shot }) => {
  await page.goto(`${base}/login`)
  await page.waitForSelector('input[name="account"]')
  assert((await page.title()).includes('衡川数台'), `title: ${await page.title()}`)
  assert(await page.isVisible('input[name="password"]'), 'no password field')
  assert(await page.isVisible('button:has-text("登录")'), 'no log-in button')
  assert((await page.textContent('body')).includes('衡川数台'), 'no display name on the page')
  await shot('login')
})

test('the index without a token leads to /login', async ({ page, base }) => {
  await page.goto(`${base}/`)
  await page.waitForURL((u) => u.pathname === '/login')
  await page.waitForSelector('input[name="account"]')
  assert((await page.title()).endsWith('衡川数台'), `title: ${await page.title()}`)
  const entry = await page.evaluate(async () => (await fetch('/')).text())
  assert(entry.includes('<title>衡川数台</title>'), 'the entry page lacks its title')
})

test('a page of the layout without a token leads to /login', async ({ page, base }) => {
  await page.goto(`${base}/project`)
  await page.waitForURL((u) => u.pathname === '/login')
  await page.waitForSelector('input[name="account"]')
})

test('the password page without a token leads to /login', async ({ page, base }) => {
  await page.goto(`${base}/change-password`)
  await page.waitForURL((u) => u.pathname === '/login')
})

test('a signing page without a token shows the invalid link', async ({ page, base, shot }) => {
  await page.goto(`${base}/h5/sign`)
  await page.waitForSelector('[data-state="invalid"]')
  assert((await page.textContent('[data-state="invalid"]')).includes('签名链接无效'), 'no invalid-link text')
  assert((await page.$('canvas')) === null, 'a pad is shown for an invalid link')
  await shot('h5-invalid')
})

test('on an upright phone a signing page shows its pad turned', async ({ browser, base, shot }) => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true })
  const page = await context.newPage()
  try {
    // The link's work log comes from the page's own stand-in reply.
    const log = {
      id: 1, code: 'RZ-2025-01', work_date: '2025-01-10', plan: '', order_numbers: 'A-1', product_code: '', product_name: '',
      batch_no: '', dev_qty: 0, work_content: '', trial_purpose: '', process_requirements: '', material_requisition: '',
      trial_situation: '', status: 'effective', snapshot_url: '', creator: '制单', signer_total: 1, signer_signed: 0,
      tasks: [{ seq: 1, process: '烘干', equipment: '', done_qty: 0, start_time: '08:00', end_time: '10:00', hours: 2, operator: '张三', duty_type: 'principal', content: '' }],
    }
    await page.route('**/api/v1/h5/worklog?*', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          code: 0,
          data: { work_log: log, sheet: { company_name: '衡川', project_code: 'P', project_name: '项目', order_numbers: 'A-1', reporter: '张三' },
            signer_name: '张三', signatures: [], reserved_signature: '', reserved_signature_valid: false,
            reserved_signature_signed_at: null, reserved_signature_expires_at: null },
        }),
      }),
    )
    await page.goto(`${base}/h5/worklog/sign?token=some-link`)
    await page.waitForSelector('.signature-pad')
    assert((await page.getAttribute('.signature-pad', 'data-turned')) === 'true', 'pad not turned')
    const box = await (await page.$('.signature-pad')).boundingBox()
    assert(box.height > box.width, `pad not along the long side: ${box.width}x${box.height}`)
    await shot('h5-phone', page)
  } finally {
    await context.close()
  }
})

// ---- log-in flow -------------------------------------------------------------

const EXPECTED_VERSION = process.env.E2E_VERSION || 'v0.0.14'

// The password that works now: the log-in test changes it when it must.
let currentPassword = process.env.E2E_PASSWORD ?? MOCK_ACCOUNT.password

/** Logs in with the working password and waits for the layout. */
async function logInToLayout(page, base) {
  await logIn(page, base, process.env.E2E_ACCOUNT ?? MOCK_ACCOUNT.account, currentPassword)
  await page.waitForURL((u) => u.pathname === '/')
  await page.waitForSelector('.app-layout__menu')
}

/**
 * Whether the page's font draws Han characters as real glyphs: characters a
 * font lacks all come out as the same box, so two different ones must differ.
 */
async function hanGlyphsRender(page) {
  return page.evaluate(() => {
    const font = getComputedStyle(document.body).fontFamily
    const draw = (ch) => {
      const c = document.createElement('canvas')
      c.width = 40
      c.height = 40
      const ctx = c.getContext('2d')
      ctx.font = `32px ${font}`
      ctx.fillText(ch, 2, 32)
      return Array.from(ctx.getImageData(0, 0, 40, 40).data).join(',')
    }
    return draw('衡') !== draw('川') && draw('衡') !== draw('\u{10fffd}')
  })
}

async function logIn(page, base, account, password) {
  await page.goto(`${base}/login`)
  await page.fill('input[name="account"]', account)
  await page.fill('input[name="password"]', password)
  await page.click('button:has-text("登录")')
}

test(
  'a wrong password shows the code, the message and the copy link, and stays',
  async ({ page, base, shot }) => {
    await logIn(page, base, process.env.E2E_ACCOUNT ?? MOCK_ACCOUNT.account, 'surely-not-the-password')
    const msg = await page.waitForSelector('.el-message--error')
    const text = await msg.textContent()
    assert(text.includes('[11000]'), `message: ${text}`)
    assert(text.includes('复制请求'), `no copy link: ${text}`)
    assert(new URL(page.url()).pathname === '/login', `left the log-in page: ${page.url()}`)
    await shot('login-failed')
  },
  { needsLogin: true },
)

test(
  'logging in opens the layout with menus, organisation and version',
  async ({ page, base, shot, mock }) => {
    const account = process.env.E2E_ACCOUNT ?? MOCK_ACCOUNT.account
    const password = process.env.E2E_PASSWORD ?? MOCK_ACCOUNT.password
    await logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    const next = process.env.E2E_NEW_PASSWORD
    if (next) {
      // The seeded administrator must change the password first.
      assert(new URL(page.url()).pathname === '/change-password', `not sent to change the password: ${page.url()}`)
      const first = await page.evaluate(() => sessionStorage.getItem('token'))
      assert(first, 'no token in the tab after log-in')
      await page.fill('input[name="old_password"]', password)
      await page.fill('input[name="new_password"]', next)
      await page.fill('input[name="confirm"]', next)
      const [reply] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/auth/me/password') && r.request().method() === 'PUT'),
        page.click('button:has-text("确认修改")'),
      ])
      const issued = (await reply.json())?.data?.token
      await page.waitForURL((u) => u.pathname === '/')
      currentPassword = next
      const now = await page.evaluate(() => sessionStorage.getItem('token'))
      assert(issued && now === issued, 'the tab does not hold the token of the change')
      assert(now !== first, 'the token did not change')
    }
    assert(new URL(page.url()).pathname === '/', `not at the index: ${page.url()}`)
    await page.waitForSelector('.app-layout__menu')
    await page.waitForSelector('.app-layout__version')
    const footer = (await page.textContent('.app-layout__footer')).replace(/\s+/g, ' ').trim()
    assert(footer === `衡川数台 ${EXPECTED_VERSION}`, `footer: ${footer}`)
    const token = await page.evaluate(() => sessionStorage.getItem('token'))
    assert(token, 'no token in the tab')
    const menuText = await page.textContent('.app-layout__menu')
    assert(/[\u4e00-\u9fff]/.test(menuText), `no Chinese menu: ${menuText}`)
    assert(await hanGlyphsRender(page), 'Chinese text renders as empty boxes: no CJK font')
    await shot('layout')
    if (!mock) return

    const menu = await page.textContent('.app-layout__menu')
    for (const label of ['仪表盘', '项目管理', '报表中心']) assert(menu.includes(label), `menu lacks ${label}: ${menu}`)
    assert(!menu.includes('财务管理'), `menu shows a group without its key: ${menu}`)

    // A project's side menu marks forms the organisation has switched off.
    await page.goto(`${base}/project/3/ledger`)
    await page.waitForSelector('.project-layout__menu')
    const projectMenu = await page.textContent('.project-layout__menu')
    assert(projectMenu.includes('工作日志（已停用）'), `project menu: ${projectMenu}`)
    assert(projectMenu.includes('项目成员') && !projectMenu.includes('项目成员（已停用）'), 'project members marked')
    await page.waitForSelector('.ledger__main')
    await shot('project')

    // Every page opens a tab; closing the current one shows its neighbour.
    const tabTitles = async () => (await page.$$eval('.app-layout__tabs .el-tabs__item', (els) => els.map((e) => e.textContent.trim())))
    await page.click('.app-layout__menu >> text=仪表盘')
    await page.waitForURL((u) => u.pathname === '/')
    await page.goto(`${base}/project/3/members`)
    await page.waitForSelector('.project-layout__menu')
    assert(JSON.stringify(await tabTitles()) === JSON.stringify(['项目 3']), `tabs after reload: ${await tabTitles()}`)
    await page.click('.project-layout__menu >> text=项目成员')
    await page.click('.app-layout__menu >> text=仪表盘')
    await page.waitForURL((u) => u.pathname === '/')
    assert(JSON.stringify(await tabTitles()) === JSON.stringify(['项目 3', '仪表盘']), `tabs: ${await tabTitles()}`)
    await page.click('.app-layout__tabs .el-tabs__item:has-text("项目 3")')
    await page.waitForURL((u) => u.pathname === '/project/3/members')
    await page.click('.app-layout__tabs .el-tabs__item:has-text("项目 3") .is-icon-close')
    await page.waitForURL((u) => u.pathname === '/')
    assert(JSON.stringify(await tabTitles()) === JSON.stringify(['仪表盘']), `tabs after closing: ${await tabTitles()}`)

    // Choosing the other organisation stores it for the tab and the browser and reloads at "/".
    await page.click('.app-layout__org')
    await page.click('.el-select-dropdown__item:has-text("衡川研究院")')
    await page.waitForURL((u) => u.pathname === '/')
    await page.waitForSelector('.app-layout__menu')
    const org = await page.evaluate(() => [sessionStorage.getItem('currentOrgId'), localStorage.getItem('tamrel.currentOrgId')])
    assert(org[0] === '2', `tab organisation: ${org[0]}`)
    assert(JSON.parse(org[1]).orgId === 2, `browser organisation: ${org[1]}`)

    // Logging out drops the tab's session and goes to /login.
    await page.click('.app-layout__user')
    await page.click('.el-dropdown-menu__item:has-text("退出登录")')
    await page.waitForURL((u) => u.pathname === '/login')
    const left = await page.evaluate(() => [sessionStorage.getItem('token'), sessionStorage.getItem('currentOrgId')])
    assert(left[0] === null && left[1] === null, `session left: ${left}`)
  },
  { needsLogin: true },
)

test(
  'a lost session on a page of the layout ends at /login',
  async ({ page, base }) => {
    await page.goto(`${base}/login`)
    await page.evaluate(() => sessionStorage.setItem('token', 'not-a-valid-token'))
    await page.goto(`${base}/project`)
    await page.waitForURL((u) => u.pathname === '/login')
    const token = await page.evaluate(() => sessionStorage.getItem('token'))
    assert(token === null, 'token kept')
  },
  { needsLogin: true },
)

test(
  'reloading a deep link of the layout renders its page',
  async ({ page, base, shot }) => {
    await logInToLayout(page, base)
    await page.goto(`${base}/system/upgrade`)
    await page.waitForSelector('.upgrade-page')
    await page.reload()
    await page.waitForSelector('.app-layout__menu')
    assert(new URL(page.url()).pathname === '/system/upgrade', `moved to ${page.url()}`)
    await page.waitForSelector('.upgrade-page')
    const active = await page.textContent('.app-layout__tabs .el-tabs__item.is-active')
    assert(active.includes('系统升级'), `active tab: ${active}`)
    await shot('deep-link')
  },
  { needsLogin: true },
)

test(
  'a failing call shows its code and message for 8 s and copies the exchange masked',
  async ({ page, context, base, shot }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
    // The page's timers run on a clock of the test's: the message's 8 s are counted in
    // the page's time, which a busy machine does not stretch.
    await page.clock.install()
    await logInToLayout(page, base)
    const token = await page.evaluate(() => sessionStorage.getItem('token'))
    await page.goto(`${base}/change-password`)
    await page.fill('input[name="old_password"]', 'surely-not-the-old-one')
    await page.fill('input[name="new_password"]', 'Another-pass-4321')
    await page.fill('input[name="confirm"]', 'Another-pass-4321')
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000)
    await page.mouse.move(0, 0)
    await page.click('button:has-text("确认修改")')
    await page.mouse.move(0, 0)
    const msg = await page.waitForSelector('.el-message--error')
    const text = (await msg.textContent()).trim()
    assert(/^\[\d+\] 原密码不正确/.test(text), `message: ${text}`)
    assert(text.includes('复制请求'), `no copy link: ${text}`)
    await page.clock.runFor(500)
    await shot('call-failed')

    // A click without the pointer over the message, which would hold it.
    await page.$eval('.el-message--error .api-error__copy', (a) => a.click())
    await page.waitForSelector('.el-message--success')
    const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()))
    assert(copied.method === 'PUT' && copied.path === '/api/v1/auth/me/password', `exchange: ${JSON.stringify(copied)}`)
    assert(copied.request_headers.Authorization === 'Bearer ***', `authorization: ${copied.request_headers.Authorization}`)
    const whole = JSON.stringify(copied)
    assert(!whole.includes(token), 'the token is in the copied text')
    assert(!whole.includes('surely-not-the-old-one') && !whole.includes('Another-pass-4321'), 'a password is in the copied text')
    assert(typeof copied.status === 'number' && copied.response_body?.message === '原密码不正确', `reply: ${whole}`)

    // Still shown, and not closing, just before its eighth second; gone after it.
    const closing = () => page.evaluate(() => {
      const m = document.querySelector('.el-message--error')
      return !m ? 'gone' : m.className.includes('leave') ? 'closing' : 'shown'
    })
    await page.clock.runFor(7_400)
    assert((await closing()) === 'shown', `at 7.9 s the message is ${await closing()}`)
    await page.clock.runFor(200)
    assert((await closing()) !== 'shown', 'at 8.1 s the message is still shown')
    await page.clock.resume()
    await page.waitForSelector('.el-message--error', { state: 'detached' })
    assert(new URL(page.url()).pathname === '/change-password', `left the page: ${page.url()}`)
  },
  { needsLogin: true },
)

test(
  'a sheet snapshot is uploaded as a PNG that the server serves back',
  async ({ page, base, shot, snapshotScript }) => {
    await logInToLayout(page, base)
    await page.addScriptTag({ content: snapshotScript })
    const sheet = await page.evaluate(async () => {
      const el = document.createElement('div')
      el.id = 'sheet'
      el.style.cssText = 'position:absolute;left:0;top:0;width:420px;padding:16px;background:transparent;font-size:16px;color:#000'
      el.innerHTML =
        '<h3 style="margin:0 0 8px">研发工作日志</h3>' +
        '<table style="border-collapse:collapse;width:100%"><tr><td style="border:1px solid #000;padding:4px">项目</td>' +
        '<td style="border:1px solid #000;padding:4px">衡川一号</td></tr></table><canvas width="200" height="40"></canvas>'
      document.body.appendChild(el)
      const ctx = el.querySelector('canvas').getContext('2d')
      ctx.fillStyle = '#000'
      ctx.fillRect(10, 10, 150, 12)
      const rect = el.getBoundingClientRect()
      const url = await window.tamrelSnapshot.uploadSnapshot(el)
      el.remove()
      return { url, width: rect.width, height: rect.height }
    })
    assert(/^\/uploads\/[^/]+\.png$/.test(sheet.url), `address: ${sheet.url}`)
    const served = await page.evaluate(async (url) => {
      const r = await fetch(url)
      const bytes = new Uint8Array(await r.clone().arrayBuffer())
      const img = await createImageBitmap(await r.blob())
      const c = document.createElement('canvas')
      c.width = img.width
      c.height = img.height
      const ctx = c.getContext('2d')
      ctx.drawImage(img, 0, 0)
      const { data } = ctx.getImageData(0, 0, c.width, c.height)
      let dark = 0
      for (let i = 0; i < data.length; i += 4) if (data[i] < 80 && data[i + 1] < 80 && data[i + 2] < 80) dark++
      return {
        status: r.status,
        type: r.headers.get('content-type'),
        signature: Array.from(bytes.slice(0, 8)),
        width: img.width,
        height: img.height,
        corner: Array.from(data.slice(0, 4)),
        dark,
      }
    }, sheet.url)
    assert(served.status === 200, `status ${served.status}`)
    assert(served.type?.startsWith('image/png'), `content type: ${served.type}`)
    assert(served.signature.join(',') === '137,80,78,71,13,10,26,10', `not a PNG: ${served.signature}`)
    assert(served.width >= Math.floor(sheet.width * 2) && served.height >= Math.floor(sheet.height * 2), `size ${served.width}x${served.height} for ${sheet.width}x${sheet.height}`)
    assert(served.corner.join(',') === '255,255,255,255', `background: ${served.corner}`)
    // The text, the table's lines and the canvas's bar are drawn.
    assert(served.dark > 150 * 12 * 4 + 3000, `too little ink: ${served.dark}`)
    await shot('snapshot-page')
  },
  { needsLogin: true },
)

// ---- accounts prepared in the server's database ----------------------------------

const REPORT_ACCOUNT = process.env.E2E_REPORT_ACCOUNT
const REPORT_PASSWORD = process.env.E2E_REPORT_PASSWORD
const ORGS_ACCOUNT = process.env.E2E_ORGS_ACCOUNT
const ORGS_PASSWORD = process.env.E2E_ORGS_PASSWORD
// An organisation that exists but that the organisations account is not in.
const FOREIGN_ORG_ID = Number(process.env.E2E_FOREIGN_ORG_ID)

/** The current tab's GET /auth/me reply data. */
async function meOfTab(page) {
  return page.evaluate(async () => {
    const headers = { Authorization: `Bearer ${sessionStorage.getItem('token')}` }
    const org = sessionStorage.getItem('currentOrgId')
    if (org) headers['X-Org-ID'] = org
    return (await (await fetch('/api/v1/auth/me', { headers })).json()).data
  })
}

async function chooseOrganization(page, name) {
  await page.click('.app-layout__org')
  await page.click(`.el-select-dropdown__item:has-text("${name}")`)
  await page.waitForURL((u) => u.pathname === '/')
  await page.waitForSelector('.app-layout__menu')
}

test(
  'a user with only two reports sees only the report centre with them, and "/" leads to /reports',
  async ({ page, base, shot }) => {
    await logIn(page, base, REPORT_ACCOUNT, REPORT_PASSWORD)
    await page.waitForURL((u) => u.pathname === '/reports')
    await page.waitForSelector('.app-layout__menu')
    const texts = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()))
    const menu = await texts('.app-layout__menu .el-menu-item, .app-layout__menu .el-sub-menu__title')
    assert(JSON.stringify(menu) === JSON.stringify(['报表中心']), `menu: ${JSON.stringify(menu)}`)
    const reports = await texts('.reports-layout__menu .el-menu-item')
    assert(JSON.stringify(reports) === JSON.stringify(['项目月度工时统计', '研发支出辅助账']), `reports: ${JSON.stringify(reports)}`)
    assert((await page.textContent('.report-list[data-report="worktime"] .report-list__title')).includes('项目月度工时统计'), 'not the worktime report')
    await shot('report-only')
    await page.goto(`${base}/`)
    await page.waitForURL((u) => u.pathname === '/reports')
    await page.waitForSelector('.reports-layout__menu')
    await page.click('.reports-layout__menu >> text=研发支出辅助账')
    await page.waitForURL((u) => u.pathname === '/reports/rd-aux')
  },
  { needsReportAccount: true },
)

test(
  'a remembered organisation the user is not in is dropped without a message',
  async ({ page, base }) => {
    await page.goto(`${base}/login`)
    const user = await page.evaluate(
      async ([account, password]) => {
        const r = await fetch('/api/v1/auth/login', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ account, password }),
        })
        return (await r.json()).data.user
      },
      [ORGS_ACCOUNT, ORGS_PASSWORD],
    )
    await page.evaluate(
      ([userId, orgId]) => localStorage.setItem('tamrel.currentOrgId', JSON.stringify({ userId, orgId })),
      [user.id, FOREIGN_ORG_ID],
    )
    const replies = []
    page.on('response', (r) => {
      if (!r.url().endsWith('/api/v1/auth/me') || r.request().method() !== 'GET') return
      replies.push(r.json().then((body) => ({ org: r.request().headers()['x-org-id'] ?? null, code: body.code })))
    })
    await logIn(page, base, ORGS_ACCOUNT, ORGS_PASSWORD)
    await page.waitForURL((u) => u.pathname === '/')
    await page.waitForSelector('.app-layout__menu')
    const seen = await Promise.all(replies)
    assert(seen.length >= 2, `replies: ${JSON.stringify(seen)}`)
    assert(seen[0].org === String(FOREIGN_ORG_ID) && seen[0].code === 10003, `first: ${JSON.stringify(seen[0])}`)
    assert(seen[1].org === null && seen[1].code === 0, `retry: ${JSON.stringify(seen[1])}`)
    assert((await page.$('.el-message--error')) === null, 'a message is shown')
    const me = await meOfTab(page)
    assert(me.organizations.length === 2 && me.organizations.some((o) => o.id === me.organization.id), `me: ${JSON.stringify(me)}`)
    assert(!me.organizations.some((o) => o.id === FOREIGN_ORG_ID), 'the user is in the foreign organisation')
    const shown = await page.textContent('.app-layout__org')
    assert(shown.includes(me.organization.name), `shown organisation: ${shown}`)
  },
  { needsOrgsAccount: true },
)

test(
  'two tabs keep two different organisations',
  async ({ context, page, base, shot }) => {
    await logIn(page, base, ORGS_ACCOUNT, ORGS_PASSWORD)
    await page.waitForURL((u) => u.pathname === '/')
    await page.waitForSelector('.app-layout__menu')
    const me = await meOfTab(page)
    const first = me.organizations.find((o) => o.id !== me.organization.id)
    const second = me.organization
    await chooseOrganization(page, first.name)

    const other = await context.newPage()
    other.setDefaultTimeout(60_000)
    await logIn(other, base, ORGS_ACCOUNT, ORGS_PASSWORD)
    await other.waitForURL((u) => u.pathname === '/')
    await other.waitForSelector('.app-layout__menu')
    await chooseOrganization(other, second.name)

    for (const [tab, org] of [[page, first], [other, second], [page, first]]) {
      await tab.bringToFront()
      const [reply] = await Promise.all([
        tab.waitForResponse((r) => r.url().endsWith('/api/v1/auth/me') && r.status() === 200),
        tab.reload(),
      ])
      assert((await reply.json()).data.organization.id === org.id, `tab asked for the wrong organisation`)
      await tab.waitForSelector('.app-layout__menu')
      assert((await tab.evaluate(() => sessionStorage.getItem('currentOrgId'))) === String(org.id), `tab organisation`)
      const shown = await tab.textContent('.app-layout__org')
      assert(shown.includes(org.name) && !shown.includes((org === first ? second : first).name), `shown: ${shown}`)
    }
    await shot('two-tabs', other)
  },
  { needsOrgsAccount: true },
)

// ---- administration pages (need the server's user, role and organisation routes) ----

// Taken in only against the real server (not counted as skipped otherwise);
// E2E_ACCOUNT must be an administrator holding every module key.
const adminTest = process.env.TAMREL_URL ? test : () => {}
const RUN_ID = Date.now().toString(36)

async function chooseInSelect(page, selectClass, label) {
  await page.click(`.${selectClass} .el-select__wrapper`)
  await page.click(`.el-select-dropdown__item:visible:has-text("${label}")`)
  await page.keyboard.press('Escape')
}

async function texts(page, sel) {
  return page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()))
}

/** Fills and saves the page's form; returns the id in the address it ends at. */
async function saveForm(page, pattern) {
  await page.click('button:has-text("保存")')
  await page.waitForURL((u) => pattern.test(u.pathname))
  return Number(pattern.exec(new URL(page.url()).pathname)[1])
}

// What the scenarios below create, shared by them in order.
const made = {}

adminTest(
  'an administrator creates an organisation, a role with two keys and a user who then sees only their menu',
  async ({ browser, page, base, shot }) => {
    await logInToLayout(page, base)
    made.orgName = `E2E 公司 ${RUN_ID}`
    await page.goto(`${base}/system/organizations/new`)
    await page.fill('input[name="name"]', made.orgName)
    await page.fill('input[name="credit_code"]', '91330100MA2E2E0001')
    await page.fill('input[name="district"]', '西湖区')
    made.orgId = await saveForm(page, /^\/system\/organizations\/(\d+)$/)
    await page.waitForSelector(`.org-detail__fields >> text=${made.orgName}`)
    const fields = await page.textContent('.org-detail__fields')
    assert(fields.includes(made.orgName) && /ORG-\d{4}-\d{2,}/.test(fields) && fields.includes('西湖区'), `organisation: ${fields}`)

    made.roleName = `E2E 角色 ${RUN_ID}`
    await page.goto(`${base}/system/roles/new`)
    await page.fill('input[name="name"]', made.roleName)
    for (const key of ['project', 'finance']) await page.click(`.el-tree-node[data-key="${key}"] > .el-tree-node__content .el-checkbox`)
    const roleId = await saveForm(page, /^\/system\/roles\/(\d+)\/edit$/)
    await page.waitForSelector('.el-tree-node[data-key="finance"] > .el-tree-node__content .el-checkbox.is-checked')
    const checked = await page.$$eval('.el-tree-node > .el-tree-node__content .el-checkbox.is-checked', (els) =>
      els.map((e) => e.closest('.el-tree-node').dataset.key),
    )
    assert(JSON.stringify(checked) === JSON.stringify(['project', 'finance']), `stored keys: ${checked}`)

    made.account = `e2e${RUN_ID}`
    made.userName = `测试用户${RUN_ID}`
    const initialPassword = 'E2e-start-2468'
    await page.goto(`${base}/system/users/new`)
    await page.fill('input[name="account"]', made.account)
    await page.fill('input[name="password"]', initialPassword)
    await page.fill('input[name="name"]', made.userName)
    await chooseInSelect(page, 'user-form__roles', made.roleName)
    await chooseInSelect(page, 'user-form__orgs', made.orgName)
    made.userId = await saveForm(page, /^\/system\/users\/(\d+)$/)
    // The names of roles and organisations arrive after the user.
    await page.waitForSelector(`.user-detail__fields >> text=${made.orgName}`)
    await page.waitForSelector(`.user-detail__fields >> text=${made.roleName}`)
    const detail = await page.textContent('.user-detail__fields')
    assert(detail.includes(made.roleName) && detail.includes(made.orgName), `user: ${detail}`)
    await shot('admin-user-detail')

    // The organisation lists its new member; the role page names its holder.
    await page.goto(`${base}/system/organizations/${made.orgId}`)
    await page.waitForSelector(`.org-detail__members >> text=${made.account}`)
    await page.goto(`${base}/system/roles/${roleId}/edit`)
    await page.waitForSelector(`.role-form__holders >> text=${made.userName}`)
    // The lists count the member and the holder.
    await page.goto(`${base}/system/organizations`)
    await page.fill('input[name="name"]', made.orgName)
    await page.click('button:has-text("查询")')
    await page.waitForSelector(`.org-table >> text=${made.orgName}`)
    const orgRow = await texts(page, '.org-table .el-table__body tr:first-child td')
    assert(orgRow[4] === '1' && orgRow[5] === '0', `organisation row: ${JSON.stringify(orgRow)}`)
    await page.goto(`${base}/system/roles`)
    await page.fill('input[name="name"]', made.roleName)
    await page.click('button:has-text("查询")')
    await page.waitForSelector(`.role-table >> text=${made.roleName}`)
    const roleRow = await texts(page, '.role-table .el-table__body tr:first-child td')
    assert(roleRow[2] === '1', `role row: ${JSON.stringify(roleRow)}`)
    await page.goto(`${base}/system/users`)
    await page.fill('input[name="keyword"]', made.account)
    await page.click('button:has-text("查询")')
    await page.waitForSelector(`.user-table >> text=${made.userName}`)
    assert((await page.$$('.user-table .el-table__body tr')).length === 1, 'the keyword finds more than the new user')

    const other = await browser.newContext({ viewport: { width: 1366, height: 860 } })
    try {
      const tab = await other.newPage()
      tab.setDefaultTimeout(60_000)
      await logIn(tab, base, made.account, initialPassword)
      await tab.waitForURL((u) => u.pathname === '/change-password')
      made.password = 'E2e-final-1357'
      await tab.fill('input[name="old_password"]', initialPassword)
      await tab.fill('input[name="new_password"]', made.password)
      await tab.fill('input[name="confirm"]', made.password)
      await tab.click('button:has-text("确认修改")')
      // Without "dashboard" the index leads to the first page of the menu.
      await tab.waitForURL((u) => u.pathname === '/project')
      await tab.waitForSelector('.app-layout__menu')
      const groups = await texts(tab, '.app-layout__menu .el-sub-menu__title')
      const leaves = await texts(tab, '.app-layout__menu .el-menu-item')
      assert(JSON.stringify(groups) === JSON.stringify(['项目管理', '财务管理']), `groups: ${JSON.stringify(groups)}`)
      assert(
        JSON.stringify(leaves) === JSON.stringify(['自研项目', '存货进销存', '序时账', '月度燃动费', '月度设备费', '无形资产登记']),
        `entries: ${JSON.stringify(leaves)}`,
      )
      assert((await tab.textContent('.app-layout__org')).includes(made.orgName), 'not in the new organisation')
      await shot('admin-new-user-menu', tab)
    } finally {
      await other.close()
    }
  },
  { needsLogin: true },
)

adminTest(
  'a user signs on the phone through the link of the QR code, and the link is used afterwards',
  async ({ browser, page, base, shot }) => {
    assert(made.userId, 'the previous scenario created no user')
    await logInToLayout(page, base)
    await page.goto(`${base}/system/users/${made.userId}`)
    await page.waitForSelector('.signature-view[data-state="none"]')
    const [issued] = await Promise.all([
      page.waitForResponse((r) => /\/api\/v1\/users\/\d+\/sign-tokens$/.test(r.url()) && r.request().method() === 'POST'),
      page.click('button:has-text("手机签名二维码")'),
    ])
    const reply = (await issued.json()).data
    await page.waitForSelector('.sign-link svg.qr-code path')
    const url = (await page.textContent('.sign-link__url')).trim()
    const link = new URL(url)
    assert(url === reply.sign_url, `shown ${url}, issued ${reply.sign_url}`)
    assert(link.pathname === '/h5/sign' && link.searchParams.get('token') === reply.token && /^[0-9a-f]{64}$/.test(reply.token), `link: ${url}`)
    // Reached through 127.0.0.1, the link names the machine's own address; the
    // server says whether that works only in the local network.
    assert((await page.isVisible('.sign-link__lan')) === reply.lan_only, `local-network hint shown wrongly (lan_only ${reply.lan_only})`)
    assert(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test((await page.textContent('.sign-link__expires')).trim()), 'no expiry')
    await shot('admin-sign-link')

    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true })
    try {
      const tab = await phone.newPage()
      tab.setDefaultTimeout(60_000)
      // The link names the machine's own network address; the test reaches the same server at its base.
      const address = `${base}${link.pathname}${link.search}`
      await tab.goto(address)
      await tab.waitForSelector('.h5-sign__name')
      assert((await tab.textContent('.h5-sign__name')).trim() === made.userName, 'not the user to sign')
      // A phone held upright shows the pad turned, to write along its long side.
      assert((await tab.getAttribute('.signature-pad', 'data-turned')) === 'true', 'pad not turned on the phone')
      const box = await (await tab.$('.signature-pad canvas')).boundingBox()
      const x = box.x + box.width * 0.5
      await touchStroke(tab, Array.from({ length: 24 }, (_, i) => [x + (i % 3) * 6, box.y + 60 + i * 16]))
      await tab.click('button:has-text("提交签名")')
      await tab.waitForSelector('[data-state="done"]')
      await shot('h5-sign-done', tab)
      await tab.reload()
      await tab.waitForSelector('[data-state="used"]')
      assert((await tab.textContent('[data-state="used"]')).includes('该签名链接已使用,请勿重复提交'), 'no used-link text')
      assert((await tab.$('canvas')) === null, 'a pad is shown for a used link')
    } finally {
      await phone.close()
    }

    // Closing the dialog reads the signature again: now stored and valid.
    await page.click('.sign-link button:has-text("关闭")')
    await page.waitForSelector('.signature-view[data-state="valid"] img')
  },
  { needsLogin: true },
)

adminTest(
  'the account menu draws and saves the own signature',
  async ({ page, base, shot }) => {
    await logInToLayout(page, base)
    await page.click('.app-layout__user')
    await page.click('.el-dropdown-menu__item:has-text("我的签名")')
    await page.waitForSelector('.my-signature .signature-view')
    const box = await (await page.$('.my-signature .signature-pad canvas')).boundingBox()
    await page.mouse.move(box.x + 60, box.y + 80)
    await page.mouse.down()
    for (let i = 1; i <= 20; i++) await page.mouse.move(box.x + 60 + i * 15, box.y + 80 + (i % 2) * 10)
    await page.mouse.up()
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/auth/me/signature') && r.request().method() === 'PUT'),
      page.click('.my-signature button:has-text("保存签名")'),
    ])
    const info = (await saved.json()).data
    assert(info.signature_valid && info.signature.startsWith('data:image/png;base64,'), `saved: ${JSON.stringify(info).slice(0, 200)}`)
    await page.waitForSelector('.my-signature .signature-view[data-state="valid"] img')
    await shot('my-signature')
    // Opened again, the dialog reads the stored signature.
    await page.click('.my-signature .el-dialog__headerbtn')
    await page.click('.app-layout__user')
    await page.click('.el-dropdown-menu__item:has-text("我的签名")')
    await page.waitForSelector('.my-signature .signature-view[data-state="valid"] img')
  },
  { needsLogin: true },
)

// ---- signature pad -------------------------------------------------------------

async function touchStroke(page, points) {
  const cdp = await page.context().newCDPSession(page)
  const at = ([x, y]) => ({ touchPoints: [{ x, y, id: 1, radiusX: 2, radiusY: 2, force: 1 }] })
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', ...at(points[0]) })
  for (const p of points.slice(1)) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', ...at(p) })
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] })
  await cdp.detach()
}

/** Width, height and where the ink lies in a PNG data URL. */
async function inspectPng(page, png) {
  return page.evaluate(async (src) => {
    const img = new Image()
    img.src = src
    await img.decode()
    const c = document.createElement('canvas')
    c.width = img.naturalWidth
    c.height = img.naturalHeight
    const ctx = c.getContext('2d')
    ctx.drawImage(img, 0, 0)
    const { data } = ctx.getImageData(0, 0, c.width, c.height)
    const inkIn = (x0, y0, x1, y1) => {
      for (let y = Math.floor(y0); y < y1; y++)
        for (let x = Math.floor(x0); x < x1; x++) if (data[(y * c.width + x) * 4 + 3] > 0) return true
      return false
    }
    const w = c.width
    const h = c.height
    return {
      width: w,
      height: h,
      cornerAlpha: data[3],
      inkTopLeft: inkIn(0, 0, w * 0.2, h * 0.4),
      inkTopRight: inkIn(w * 0.8, 0, w, h * 0.4),
      inkBottom: inkIn(0, h * 0.6, w, h),
    }
  }, png)
}

test(
  'on an upright phone the pad is turned and the ink comes back upright and cropped',
  async ({ browser, padBase, shot }) => {
    const context = await browser.newContext({
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
    })
    const page = await context.newPage()
    try {
      await page.goto(`${padBase}/__pad/`)
      await page.waitForSelector('canvas')
      assert(await page.evaluate(() => window.padTurned()), 'the pad is not turned on an upright phone')
      assert((await page.evaluate(() => window.padPng())) === null, 'a blank pad gives an image')
      const box = await (await page.$('canvas')).boundingBox()
      // Held sideways, the writer's left-to-right runs down the screen; the
      // writer's "up" is the screen's right. A base line with a tick going up
      // at its start (the writer's left).
      const x = box.x + box.width * 0.35
      const top = box.y + 60
      const line = Array.from({ length: 30 }, (_, i) => [x, top + i * 14])
      await touchStroke(page, line)
      await touchStroke(page, Array.from({ length: 8 }, (_, i) => [x + i * 12, top]))
      await shot('pad-turned', page)
      const png = await page.evaluate(() => window.padPng())
      assert(png?.startsWith('data:image/png;base64,'), 'no PNG data URL')
      const img = await inspectPng(page, png)
      assert(img.width > img.height * 2, `not turned back: ${img.width}x${img.height}`)
      assert(img.width < box.height * 2, `not cropped: ${img.width} of ${box.height * 2}`)
      assert(img.cornerAlpha === 0, 'background not transparent')
      assert(img.inkTopLeft && !img.inkTopRight && img.inkBottom, `turned the wrong way: ${JSON.stringify(img)}`)
    } finally {
      await context.close()
    }
  },
  { pad: true },
)

test(
  'on a desktop the pad is not turned',
  async ({ browser, padBase }) => {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
    const page = await context.newPage()
    try {
      await page.goto(`${padBase}/__pad/`)
      await page.waitForSelector('canvas')
      assert(!(await page.evaluate(() => window.padTurned())), 'turned on a desktop')
      const box = await (await page.$('canvas')).boundingBox()
      await page.mouse.move(box.x + 100, box.y + 100)
      await page.mouse.down()
      for (let i = 1; i <= 20; i++) await page.mouse.move(box.x + 100 + i * 20, box.y + 100 + (i % 2) * 6)
      await page.mouse.up()
      const img = await inspectPng(page, await page.evaluate(() => window.padPng()))
      assert(img.width > img.height * 3 && img.width < 600, `image ${img.width}x${img.height}`)
    } finally {
      await context.close()
    }
  },
  { pad: true },
)

registerAdminPageTests(test, {
  assert,
  logIn,
  chooseOrganization,
  mockAccount: MOCK_ACCOUNT,
  target: process.env.TAMREL_URL,
})

registerProjectPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerSheetPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerMemberPageTests(test, { assert, logIn, touchStroke, target: process.env.TAMREL_URL })
registerArchivePageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerOrganizationPageTests(test, { assert, logIn, mockAccount: MOCK_ACCOUNT, target: process.env.TAMREL_URL })
registerDocumentTemplatePageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerProjectDocumentPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerAssetPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerAIPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerCatalogPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerJournalPageTests(test, { assert, logIn, mockAccount: MOCK_ACCOUNT, target: process.env.TAMREL_URL })
registerMaterialPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerHRPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerWorklogPageTests(test, { assert, logIn, touchStroke, target: process.env.TAMREL_URL })
registerMaterialDocPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerReportPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerFinalBudgetPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerFormExportPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerFinanceFormPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerProductReportPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerLedgerPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerDashboardPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerListFailureTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerBackupPageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerUpgradePageTests(test, { assert, logIn, target: process.env.TAMREL_URL })
registerSharedPartTests(test, {
  assert,
  logIn,
  adminPassword: () => currentPassword,
  out: () => screenshotDir,
})

// ---- runner ----------------------------------------------------------------

// Where the screenshots go; set when the run starts.
let screenshotDir = tmpdir()

async function main() {
  const out = process.env.E2E_OUT || (await mkdtemp(join(tmpdir(), 'tamrel-e2e-')))
  await mkdir(out, { recursive: true })
  screenshotDir = out
  const padDir = await mkdtemp(join(tmpdir(), 'tamrel-pad-'))
  await buildPadHarness(padDir)
  const snapshotDir = await mkdtemp(join(tmpdir(), 'tamrel-snapshot-'))
  const snapshotScript = await buildSnapshotHarness(snapshotDir)
  const mock = await startMockServer({ dist: join(webRoot, 'dist'), padHarness: padDir })
  const target = process.env.TAMREL_URL?.replace(/\/+$/, '')
  const base = target || mock.url
  const canLogIn = !target || (process.env.E2E_ACCOUNT && process.env.E2E_PASSWORD)

  const browser = await launchChromium()
  let passed = 0
  let failed = 0
  let skipped = 0
  try {
    // E2E_ONLY (a regular expression over the names) runs a part while working on it.
    const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null
    for (const t of tests) {
      if (only && !only.test(t.name)) continue
      if (t.needsLogin && !canLogIn) {
        skipped++
        console.log(`skip - ${t.name} (set E2E_ACCOUNT and E2E_PASSWORD)`)
        continue
      }
      if (t.needsReportAccount && !(REPORT_ACCOUNT && REPORT_PASSWORD)) {
        skipped++
        console.log(`skip - ${t.name} (set E2E_REPORT_ACCOUNT and E2E_REPORT_PASSWORD)`)
        continue
      }
      if (t.needsOrgsAccount && !(ORGS_ACCOUNT && ORGS_PASSWORD && FOREIGN_ORG_ID > 0)) {
        skipped++
        console.log(`skip - ${t.name} (set E2E_ORGS_ACCOUNT, E2E_ORGS_PASSWORD and E2E_FOREIGN_ORG_ID)`)
        continue
      }
      if (t.needsFormsAccount && !(process.env.E2E_FORMS_ACCOUNT && process.env.E2E_FORMS_PASSWORD)) {
        skipped++
        console.log(`skip - ${t.name} (set E2E_FORMS_ACCOUNT and E2E_FORMS_PASSWORD)`)
        continue
      }
      const context = await browser.newContext({ viewport: { width: 1366, height: 860 }, acceptDownloads: true })
      const page = await context.newPage()
      // A generous bound: every wait ends as soon as its condition holds, and a busy
      // machine may take many seconds over a step.
      page.setDefaultTimeout(60_000)
      const shot = (name, p = page) => p.screenshot({ path: join(out, `${name}.png`), fullPage: true })
      try {
        await t.fn({ browser, context, page, base, padBase: mock.url, shot, snapshotScript, mock: !target })
        passed++
        console.log(`ok - ${t.name}`)
      } catch (e) {
        failed++
        console.log(`not ok - ${t.name}\n  ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n  ')}`)
        await shot(`failed-${tests.indexOf(t)}`).catch(() => {})
      } finally {
        await context.close()
      }
    }
  } finally {
    await browser.close()
    await mock.close()
    await rm(padDir, { recursive: true, force: true })
    await rm(snapshotDir, { recursive: true, force: true })
  }
  console.log(`screenshots: ${out}`)
  console.log(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ''))
  process.exit(failed ? 1 : 0)
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})

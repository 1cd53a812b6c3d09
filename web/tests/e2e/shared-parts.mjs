import { join } from 'node:path'

// Browser tests of the page parts that every administration page shares: the
// time formatter, the form flow, detail labels, the password page, the notice
// without an organisation, messages over dialogs and the import's progress.
// Each check runs over a table of pages. They need the real server (TAMREL_URL)
// and the accounts of the run: E2E_ACCOUNT (an administrator in no
// organisation) and E2E_FORMS_ACCOUNT (in two organisations, holding
// system_config, permission_management and master_data_code_rules).
// E2E_BIG_IMPORT names a code-rule workbook of about 5 MB.

const VIEWPORTS = [
  { name: '1440', width: 1440, height: 900 },
  { name: '390', width: 390, height: 844, isMobile: true, hasTouch: true },
]
const RAW_TIME = /T\d\d:\d\d|Z$/
const RUN = Date.now().toString(36)

/**
 * @param test the runner's test()
 * @param h { assert, logIn, adminPassword: () => string, out: () => string }
 */
export function registerSharedPartTests(test, h) {
  if (!process.env.TAMREL_URL) return
  const { assert } = h
  const forms = { account: process.env.E2E_FORMS_ACCOUNT, password: process.env.E2E_FORMS_PASSWORD }
  const opts = { needsLogin: true, needsFormsAccount: true }

  async function enter(page, base, account, password) {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    // The header, not the side menu: on a phone the menu is folded away.
    await page.waitForSelector('.app-layout__user')
  }

  /**
   * Runs a check once per screen size, each in a fresh browser context; logged
   * in as `who` first unless it is null (a check that watches the log-in).
   */
  async function atSizes(browser, base, sizes, who, run) {
    for (const vp of sizes) {
      const context = await browser.newContext({ viewport: { width: vp.width, height: vp.height }, isMobile: !!vp.isMobile, hasTouch: !!vp.hasTouch })
      const page = await context.newPage()
      page.setDefaultTimeout(60_000)
      try {
        if (who) await enter(page, base, who.account, who.password)
        await run(page, vp, context)
      } finally {
        await context.close()
      }
    }
  }

  async function shotAt(page, name, vp) {
    const path = join(h.out(), `shared-${name}-${vp.name}.png`)
    await page.screenshot({ path, fullPage: true })
    console.log(`  screenshot ${path}`)
  }

  /** One call with the tab's session; answers the envelope's data or throws its message. */
  async function api(page, method, path, body) {
    const env = await page.evaluate(
      async ([m, p, b]) => {
        const headers = { Authorization: `Bearer ${sessionStorage.getItem('token')}` }
        const org = sessionStorage.getItem('currentOrgId')
        if (org) headers['X-Org-ID'] = org
        if (b !== null) headers['Content-Type'] = 'application/json'
        const r = await fetch(`/api/v1${p}`, { method: m, headers, body: b === null ? undefined : JSON.stringify(b) })
        return r.json()
      },
      [method, path, body ?? null],
    )
    if (env.code !== 0) throw new Error(`${method} ${path}: [${env.code}] ${env.message}`)
    return env.data
  }

  // Records of the run, made once through the API: one plain and one with a
  // long value for each detail page.
  let records = null
  async function ensureRecords(page) {
    if (records) return records
    const longName = 'N'.repeat(255)
    const longRemark = '研发备注'.repeat(75) // 300 characters
    const plainOrg = await api(page, 'POST', '/organizations', { name: `短名公司${RUN}`, address: '文一西路' })
    const longOrg = await api(page, 'POST', '/organizations', { name: `长地址公司${RUN}`, address: '地'.repeat(255) }) // as long as the column holds
    const plainUser = await api(page, 'POST', '/users', { account: `plain${RUN}`, password: 'Plain-pass-2468', name: '普通用户' })
    const longUser = await api(page, 'POST', '/users', { account: `long${RUN}`, password: 'Long-pass-2468', name: longName })
    const rule = (biz, remark) =>
      api(page, 'POST', '/code-rules', { biz_type: biz, prefix: 'SL', date_format: 'YYYY', gen_mode: 'seq', serial_length: 3, reset_cycle: 'year', enabled: true, remark })
    const plainRule = await rule('material_doc_receipt', '收料')
    const longRule = await rule('material_doc_outbound', longRemark)
    const flows = await api(page, 'GET', '/approval-flows?page=1&page_size=1')
    if (!flows.items?.length) await api(page, 'POST', '/approval-flows', { name: `审批${RUN}`, doc_type: 'issue', nodes: [{ seq: 1, approver_type: 'initiator', approver_id: null }] })
    records = { plainOrg, longOrg, plainUser, longUser, plainRule, longRule }
    return records
  }

  const pageText = (page) => page.evaluate(() => document.querySelector('.app-layout__main')?.innerText ?? document.body.innerText)

  // ---- times and headings on every administration list and detail page ----

  const LIST_AND_DETAIL = [
    { path: () => '/system/users', ready: '.user-table .el-table__body tr', times: true },
    { path: (r) => `/system/users/${r.plainUser.id}`, ready: '.user-detail__fields' },
    { path: () => '/system/roles', ready: '.role-table .el-table__body tr', times: true },
    { path: () => '/system/organizations', ready: '.org-table .el-table__body tr', times: true },
    { path: (r) => `/system/organizations/${r.plainOrg.id}`, ready: '.org-detail__fields' },
    { path: () => '/system/approval-flows', ready: '.approval-flow-list__table .el-table__body tr', times: true },
    { path: () => '/master-data/code-rules', ready: '.code-rule-list__table .el-table__body tr' },
    { path: (r) => `/master-data/code-rules/${r.plainRule.id}`, ready: '.code-rule-detail__table' },
    { path: () => '/system/forms', ready: '.form-row__switch' },
  ]

  test(
    'administration lists and details show local times only, every page has its heading, and time columns fit',
    async ({ browser, base }) => {
      await atSizes(browser, base, VIEWPORTS, forms, async (page, vp) => {
      const r = await ensureRecords(page)
      for (const entry of LIST_AND_DETAIL) {
        const path = entry.path(r)
        await page.goto(`${base}${path}`)
        await page.waitForSelector(entry.ready)
        const text = await pageText(page)
        const raw = text.split(/\s{2,}|\n|\t/).map((t) => t.trim()).filter((t) => RAW_TIME.test(t))
        assert(raw.length === 0, `${path}: raw time texts ${JSON.stringify(raw.slice(0, 3))}`)
        assert(/\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(text) || path === '/system/forms' || path === '/master-data/code-rules', `${path}: no time shown`)
        const heading = await page.evaluate(() => {
          const el = document.querySelector('.app-layout__main .el-card__header, .app-layout__main h2')
          return el ? el.textContent.trim() : ''
        })
        assert(heading.length > 0, `${path}: no page heading`)
        if (entry.times && vp.name === '1440') {
          const cut = await page.$$eval('.time-column .cell', (cells) =>
            cells.filter((c) => c.scrollWidth > c.clientWidth + 1 || c.getClientRects().length === 0 || c.offsetHeight > 30).map((c) => c.textContent),
          )
          assert(cut.length === 0, `${path}: time cells cut: ${JSON.stringify(cut.slice(0, 3))}`)
        }
        await shotAt(page, path.replace(/^\//, '').replace(/\//g, '-'), vp)
      }
      })
    },
    opts,
  )

  test(
    'a malformed record id shows the not-found state without asking the server',
    async ({ page, base }) => {
      await enter(page, base, forms.account, forms.password)
      for (const path of ['/system/organizations/abc', '/system/users/0', '/system/users/x/edit', '/system/roles/1e3/edit', '/master-data/code-rules/abc', '/master-data/code-rules/abc/edit', '/master-data/members/0/edit']) {
        const asked = []
        const onRequest = (req) => {
          if (/\/api\/v1\/(organizations|users|roles|code-rules|members)\/[^/?]+/.test(req.url()) && !req.url().includes('/options')) asked.push(req.url())
        }
        page.on('request', onRequest)
        await page.goto(`${base}${path}`)
        await page.waitForSelector('[data-state="not-found"], .code-rule-detail .el-empty, .code-rule-edit .el-empty')
        await page.waitForTimeout(200)
        page.off('request', onRequest)
        assert(asked.length === 0, `${path} asked ${JSON.stringify(asked)}`)
      }
    },
    opts,
  )

  // ---- detail labels with long values ----

  const DETAILS = [
    { name: 'user', path: (id) => `/system/users/${id}`, table: '.user-detail__fields', plain: (r) => r.plainUser.id, long: (r) => r.longUser.id },
    { name: 'organisation', path: (id) => `/system/organizations/${id}`, table: '.org-detail__fields', plain: (r) => r.plainOrg.id, long: (r) => r.longOrg.id },
    { name: 'code rule', path: (id) => `/master-data/code-rules/${id}`, table: '.code-rule-detail__table', plain: (r) => r.plainRule.id, long: (r) => r.longRule.id },
  ]

  const labelBoxes = (page, table) =>
    page.$$eval(`${table} .el-descriptions__label`, (cells) =>
      cells.map((c) => {
        const box = c.getBoundingClientRect()
        const range = document.createRange()
        range.selectNodeContents(c)
        return { width: Math.round(box.width), lines: range.getClientRects().length, text: c.textContent.trim() }
      }),
    )

  test(
    'a long value on each detail page wraps in its cell and keeps the label column',
    async ({ browser, base }) => {
      await atSizes(browser, base, VIEWPORTS, forms, async (page, vp) => {
      const r = await ensureRecords(page)
      for (const d of DETAILS) {
        await page.goto(`${base}${d.path(d.plain(r))}`)
        await page.waitForSelector(`${d.table} .el-descriptions__label`)
        const plain = await labelBoxes(page, d.table)
        await page.goto(`${base}${d.path(d.long(r))}`)
        await page.waitForSelector(`${d.table} .el-descriptions__label`)
        const long = await labelBoxes(page, d.table)
        assert(plain.length === long.length && plain.length > 0, `${d.name}: labels ${plain.length} / ${long.length}`)
        for (let i = 0; i < plain.length; i++) {
          assert(Math.abs(plain[i].width - long[i].width) <= 1, `${d.name} at ${vp.name}: label ${plain[i].text} is ${long[i].width}px with a long value, ${plain[i].width}px without`)
          if (vp.name === '1440') assert(long[i].lines === 1, `${d.name}: label ${long[i].text} broken over ${long[i].lines} lines`)
        }
        const overflow = await page.evaluate((sel) => {
          const t = document.querySelector(sel)
          return t.scrollWidth - t.clientWidth
        }, d.table)
        if (vp.name === '1440') assert(overflow <= 1, `${d.name}: the table overflows by ${overflow}px`)
        await shotAt(page, `detail-long-${d.name.replace(' ', '-')}`, vp)
      }
      })
    },
    opts,
  )

  // ---- the form flow ----

  async function chooseFirst(page, item) {
    await item.locator('.el-select__wrapper').click()
    await page.click('.el-select-dropdown__item:visible >> nth=0')
  }
  const typeInto = (text) => (_page, item) => item.locator('input').first().fill(text)

  const FORMS = [
    { name: '新建用户', open: (page, base) => page.goto(`${base}/system/users/new`), first: '账号', fill: typeInto(`flow${RUN}`) },
    { name: '新建角色', open: (page, base) => page.goto(`${base}/system/roles/new`), first: '角色名称', fill: typeInto(`流程角色${RUN}`) },
    { name: '新建组织', open: (page, base) => page.goto(`${base}/system/organizations/new`), first: '公司名称', fill: typeInto(`流程公司${RUN}`) },
    { name: '新建编码规则', open: (page, base) => page.goto(`${base}/master-data/code-rules/new`), first: '业务类型', fill: chooseFirst },
    { name: '新建研发人员', open: (page, base) => page.goto(`${base}/master-data/members/new`), first: '姓名', fill: typeInto(`流程成员${RUN}`) },
    {
      name: '新建审批流程',
      open: async (page, base) => {
        await page.goto(`${base}/system/approval-flows`)
        await page.click('.approval-flow-list__new')
        await page.waitForSelector('.approval-flow-dialog input[name="flow_name"]')
      },
      scope: '.approval-flow-dialog',
      save: '.approval-flow-dialog__save',
      first: '流程名称',
      fill: typeInto(`流程${RUN}`),
    },
    { name: '修改密码', open: (page, base) => page.goto(`${base}/change-password`), save: 'button:has-text("确认修改")', first: '原密码', fill: typeInto('anything') },
  ]

  test(
    'on every form an empty save shows and focuses the first invalid field, marks required fields, and filling it clears its message',
    async ({ browser, base }) => {
      await atSizes(browser, base, VIEWPORTS, forms, async (page, vp) => {
      for (const f of FORMS) {
        await f.open(page, base)
        const scope = f.scope ?? '.app-layout__main, .password-page'
        await page.waitForSelector(`:is(${scope}) .el-form-item`)
        // Saved from the bottom of the page, as a user who scrolled down to the button.
        await page.evaluate(() => {
          for (const el of document.querySelectorAll('*')) if (el.scrollHeight > el.clientHeight + 1) el.scrollTop = el.scrollHeight
          window.scrollTo(0, document.body.scrollHeight)
        })
        await page.click(f.save ?? `:is(${scope}) button:has-text("保存")`)
        await page.waitForSelector(`:is(${scope}) .el-form-item.is-error .el-form-item__error`)
        const state = await page.evaluate((sel) => {
          const items = [...document.querySelectorAll(sel)].filter((e) => e.classList.contains('is-error'))
          const first = items[0]
          const box = first.getBoundingClientRect()
          const hit = document.elementFromPoint(box.left + Math.min(box.width / 2, 160), box.top + Math.min(box.height / 2, 16))
          return {
            label: first.querySelector('.el-form-item__label')?.textContent.trim(),
            inView: box.top >= 0 && box.bottom <= window.innerHeight && !!hit && first.contains(hit),
            focused: first.contains(document.activeElement),
            unmarked: items.filter((e) => !e.classList.contains('is-required')).map((e) => e.querySelector('.el-form-item__label')?.textContent.trim()),
          }
        }, f.scope ? `${f.scope} .el-form-item` : '.el-form-item')
        assert(state.label === f.first, `${f.name}: first invalid field ${state.label}`)
        assert(state.inView, `${f.name} at ${vp.name}: ${f.first} is not in view after the save`)
        assert(state.focused, `${f.name}: ${f.first} is not focused`)
        assert(state.unmarked.length === 0, `${f.name}: required but unmarked: ${state.unmarked}`)
        await shotAt(page, `form-${f.name}`, vp)
        const field = page
          .locator(f.scope ?? ':is(.app-layout__main, .password-page)')
          .locator('.el-form-item')
          .filter({ has: page.locator('.el-form-item__label', { hasText: f.first }) })
          .first()
        await f.fill(page, field)
        await page.waitForFunction((sel) => {
          const label = [...document.querySelectorAll('.el-form-item__label')].find((l) => l.textContent.trim() === sel)
          return label && !label.closest('.el-form-item').querySelector('.el-form-item__error')
        }, f.first)
        if (f.scope) await page.keyboard.press('Escape')
      }
      })
    },
    opts,
  )

  // ---- messages over dialogs, and the import's progress ----

  test(
    'error messages never cover the import dialog\'s title or buttons',
    async ({ browser, base }) => {
      await atSizes(browser, base, VIEWPORTS, forms, async (page, vp) => {
      await page.goto(`${base}/master-data/code-rules`)
      await page.click('.code-rule-list__import')
      await page.waitForSelector('.import-dialog .el-upload')
      // Three refusals in a row: an empty workbook, as the server's template is.
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('.import-dialog__template')])
      const { readFile } = await import('node:fs/promises')
      const empty = await readFile(await download.path())
      for (let i = 0; i < 3; i++) {
        await page.setInputFiles('.import-dialog input[type="file"]', { name: `空${i}.xlsx`, mimeType: 'application/octet-stream', buffer: empty })
        await page.click('.import-dialog__start')
        await page.waitForSelector('.import-dialog__failure')
        await page.waitForSelector('.el-message--error')
        await page.waitForTimeout(i < 2 ? 1600 : 400)
      }
      const overlap = await page.evaluate(() => {
        const boxes = (sel) => [...document.querySelectorAll(sel)].map((e) => e.getBoundingClientRect()).filter((b) => b.width > 0)
        const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom
        const messages = boxes('.el-message')
        const parts = [...boxes('.import-dialog .el-dialog__header'), ...boxes('.import-dialog .el-dialog__footer')]
        return { count: messages.length, covering: messages.some((m) => parts.some((p) => meets(m, p))) }
      })
      assert(overlap.count >= 1, 'no message shown')
      assert(!overlap.covering, `at ${vp.name} a message covers the dialog's title or buttons`)
      await shotAt(page, 'import-dialog-messages', vp)
      })
    },
    opts,
  )

  test(
    'a code-rule import of a 5 MB file shows its progress, then a busy state, then its result',
    async ({ browser, base }) => {
      const big = process.env.E2E_BIG_IMPORT
      assert(big, 'E2E_BIG_IMPORT names no workbook')
      await atSizes(browser, base, [VIEWPORTS[0]], forms, async (page, vp, context) => {
        await page.goto(`${base}/master-data/code-rules`)
        await page.click('.code-rule-list__import')
        await page.waitForSelector('.import-dialog .el-upload')
        await page.setInputFiles('.import-dialog input[type="file"]', big)
        // A slow line, as from a branch office: about 3 s for the file.
        const cdp = await context.newCDPSession(page)
        await cdp.send('Network.enable')
        await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 1.6 * 1024 * 1024 })
        // Every state the dialog renders, not only those an animation frame happens to see.
        await page.evaluate(() => {
          window.__importTrace = []
          const look = () => {
            const p = document.querySelector('.import-dialog__progress')
            const close = document.querySelector('.import-dialog__close')
            if (p) window.__importTrace.push({ phase: p.dataset.phase, percent: p.dataset.percent, closeDisabled: !!close?.disabled, text: p.textContent.trim() })
            if (document.querySelector('.import-dialog__success, .import-dialog__failure')) watcher.disconnect()
          }
          const watcher = new MutationObserver(look)
          watcher.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
        })
        await page.click('.import-dialog__start')
        await page.waitForFunction(() => {
          const p = document.querySelector('.import-dialog__progress')
          const n = Number(p?.dataset.percent || 0)
          return n > 0 && n < 100
        })
        await shotAt(page, 'import-progress', vp)
        const result = await page.waitForSelector('.import-dialog__success, .import-dialog__failure', { timeout: 60_000 })
        const text = (await result.textContent()).trim()
        await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 })
        const trace = await page.evaluate(() => window.__importTrace)
        const percents = trace.filter((t) => t.phase === 'uploading' && t.percent !== '').map((t) => Number(t.percent))
        assert(percents.some((p) => p > 0 && p < 100), `no progress between 0 and 100: ${JSON.stringify(percents.slice(0, 20))}`)
        assert(percents.every((p, i) => i === 0 || p >= percents[i - 1]), 'progress went back')
        assert(trace.every((t) => t.closeDisabled), 'the close button was usable during the import')
        // The last progress event and the answer may arrive in one task on a fast server, so
        // the processing state need not be rendered; the upload must have come near its end.
        assert(trace.some((t) => t.phase === 'processing') || percents.at(-1) >= 90, `the upload never came near its end before the answer: ${JSON.stringify(percents.slice(-5))}, ${text}`)
        assert(text.includes('共导入 1 条'), `result: ${text}`)
        assert((await page.getAttribute('.import-dialog__close', 'disabled')) === null, 'the close button stays disabled after the answer')
        await shotAt(page, 'import-result', vp)
      })
    },
    opts,
  )

  // ---- the administrator without an organisation ----

  test(
    'an administrator without an organisation sees the notice on 单据配置 and no failed request',
    async ({ browser, base }) => {
      await atSizes(browser, base, VIEWPORTS, null, async (page, vp) => {
        const failed = []
        const pending = []
        page.on('console', (m) => {
          if (m.type() === 'error') failed.push(`console: ${m.text()}`)
        })
        page.on('requestfailed', (r) => failed.push(`failed: ${r.url()}`))
        page.on('response', (r) => {
          if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`)
          else if (r.url().includes('/api/v1/') && (r.headers()['content-type'] ?? '').includes('json'))
            pending.push(r.json().then((b) => (b.code !== 0 ? failed.push(`[${b.code}] ${r.url()}`) : 0), () => 0))
        })
        await enter(page, base, process.env.E2E_ACCOUNT, h.adminPassword())
        assert((await page.textContent('.app-layout__org')).includes('暂无组织') || (await page.getAttribute('.app-layout__org input', 'placeholder')) === '暂无组织', 'the administrator is in an organisation')
        for (const path of ['/', '/project', '/project/new', '/system/forms', '/master-data/code-rules', '/master-data/code-rules/new', '/archive']) {
          await page.goto(`${base}${path}`)
          await page.waitForSelector('.no-organization')
          const notice = await page.textContent('.no-organization')
          assert(notice.includes('未加入任何组织') && notice.includes('组织管理'), `${path}: ${notice}`)
          // The first steps in their order: create the organisation, then add oneself.
          assert(notice.indexOf('新建组织') >= 0 && notice.indexOf('分配成员') > notice.indexOf('新建组织'), `${path}: ${notice}`)
          assert(!(await page.isVisible('.project-list__new')), `${path}: 新建项目 offered`)
          await page.waitForTimeout(300)
          await shotAt(page, `no-organization${path.replace(/\//g, '-')}`, vp)
        }
        await page.click('.no-organization__go')
        await page.waitForURL((u) => u.pathname === '/system/organizations')
        await Promise.all(pending)
        assert(failed.length === 0, `failed requests: ${JSON.stringify(failed)}`)
      })
    },
    { needsLogin: true },
  )

  // ---- the password page ----

  test(
    'the password page offers 返回 when opened from the menu, none when forced, and confirms the change',
    async ({ browser, page, base }) => {
      await enter(page, base, forms.account, forms.password)
      const account = `pw${RUN}`
      await api(page, 'POST', '/users', { account, password: 'First-pass-1357', name: '改密用户' })
      await atSizes(browser, base, VIEWPORTS, null, async (tab, vp) => {
        const old = vp === VIEWPORTS[0] ? 'First-pass-1357' : 'Second-pass-2468'
        const next = vp === VIEWPORTS[0] ? 'Second-pass-2468' : 'Third-pass-3579'
        await h.logIn(tab, base, account, old)
        if (vp === VIEWPORTS[0]) {
          // A new account must change its password: there is no way back.
          await tab.waitForURL((u) => u.pathname === '/change-password')
          await tab.waitForSelector('button:has-text("确认修改")')
          assert(!(await tab.isVisible('button:has-text("返回")')), '返回 offered on a forced change')
          await tab.fill('input[name="old_password"]', old)
          await tab.fill('input[name="new_password"]', next)
          await tab.fill('input[name="confirm"]', next)
          await tab.click('button:has-text("确认修改")')
          await tab.waitForSelector('.el-message--success:has-text("密码已修改")')
          await tab.waitForURL((u) => u.pathname !== '/change-password')
        } else {
          // Logged in again after the change: a new password is not forced.
          await tab.waitForURL((u) => u.pathname !== '/login')
        }
        await tab.waitForSelector('.app-layout__user')
        await tab.goto(`${base}/system/upgrade`)
        await tab.waitForSelector('.upgrade-page')
        await tab.click('.app-layout__user')
        await tab.click('.el-dropdown-menu__item:has-text("修改密码")')
        await tab.waitForURL((u) => u.pathname === '/change-password')
        await tab.waitForSelector('button:has-text("返回")')
        await shotAt(tab, 'change-password', vp)
        await tab.click('button:has-text("返回")')
        await tab.waitForURL((u) => u.pathname === '/system/upgrade')
        if (vp !== VIEWPORTS[0]) {
          await tab.click('.app-layout__user')
          await tab.click('.el-dropdown-menu__item:has-text("修改密码")')
          await tab.fill('input[name="old_password"]', old)
          await tab.fill('input[name="new_password"]', next)
          await tab.fill('input[name="confirm"]', next)
          await tab.click('button:has-text("确认修改")')
          await tab.waitForSelector('.el-message--success:has-text("密码已修改")')
          await shotAt(tab, 'password-changed', vp)
        }
      })
    },
    opts,
  )
}

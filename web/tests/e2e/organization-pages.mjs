// Browser tests of a newcomer's first organisation, on the stand-in server. The
// page holds its own stand-in for the account, organisation and archive routes:
// a user who starts in no organisation, and the session gate's rule for the
// current organisation (the first of the user's when none is named; a named one
// must be the user's, unless the user has none).

const MODULES = ['dashboard', 'archive', 'system_config', 'permission_management']
const CATEGORIES = [
  ['high-tech', '高企档案', '研发部'],
  ['extra-deduction', '加计扣除档案', '财务部'],
  ['intellectual-property', '知识产权档案', '研发部'],
  ['accounting', '会计档案', '财务部'],
  ['personnel', '人事档案', '人事部'],
  ['custom-report', '自定义报表档案', '研发部'],
]

/**
 * @param test the runner's test()
 * @param h { assert, logIn, mockAccount, target }
 */
export function registerOrganizationPageTests(test, h) {
  if (h.target) {
    registerLeavingTests(test, h)
    return
  }
  const { assert } = h

  /** Serves the page as the server of a user in no organisation; gives what it saw. */
  async function standIn(page) {
    const user = { id: 5, code: 'U-5', account: h.mockAccount.account, name: '张三', status: 'enabled', must_change_password: false }
    const seen = { orgs: [], asked: [], refused: [], unknown: [], formSettingsOf: [] }
    let nextId = 7
    const mine = () => seen.orgs.filter((o) => o.user_ids.includes(user.id))
    const plain = ({ user_ids: _ids, ...o }) => o
    await page.route('**/api/v1/**', async (route) => {
      const req = route.request()
      const path = new URL(req.url()).pathname.slice('/api/v1'.length)
      const m = req.method()
      if (path === '/auth/login') return route.continue()
      const reply = (data, status = 200, code = 0, message = '') =>
        route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ code, data, message }) })
      seen.asked.push(`${m} ${path}`)
      const named = Number((await req.headerValue('x-org-id')) ?? '') || 0
      const orgs = mine()
      const current = named && orgs.length ? orgs.find((o) => o.id === named) : (orgs[0] ?? null)
      if (current === undefined) {
        // The client asks "me" once more without the organisation; any other refusal is a fault.
        if (path !== '/auth/me') seen.refused.push(`${m} ${path} in ${named}`)
        return reply({}, 403, 10003, '无访问权限')
      }
      if (m === 'GET' && path === '/auth/me') {
        return reply({ user, roles: [], modules: MODULES, organization: current && plain(current), organizations: orgs.map(plain) })
      }
      if (m === 'GET' && path === '/form-settings/current') {
        seen.formSettingsOf.push(current?.id ?? null)
        return reply({ org_id: current?.id ?? null, forms: [] })
      }
      if (m === 'GET' && path === '/organizations') {
        const items = seen.orgs.map((o) => ({ ...plain(o), user_count: o.user_ids.length, project_count: 0 }))
        return reply({ items, total: items.length })
      }
      if (m === 'POST' && path === '/organizations') {
        const b = req.postDataJSON()
        const at = new Date().toISOString()
        const org = { id: nextId++, code: `ORG-2026-0${seen.orgs.length + 1}`, ...b, created_at: at, updated_at: at, user_ids: [] }
        seen.orgs.push(org)
        return reply(plain(org))
      }
      const hit = /^\/organizations\/(\d+)(\/users)?$/.exec(path)
      const org = hit && seen.orgs.find((o) => o.id === Number(hit[1]))
      if (hit && !org) return reply({}, 200, 18000, '组织不存在')
      if (m === 'GET' && hit && !hit[2]) return reply({ ...plain(org), user_ids: org.user_ids })
      if (m === 'PUT' && hit?.[2]) {
        org.user_ids = req.postDataJSON().user_ids
        return reply({ ok: true })
      }
      if (m === 'DELETE' && hit && !hit[2]) {
        seen.orgs = seen.orgs.filter((o) => o !== org)
        return reply({ deleted: true })
      }
      if (m === 'GET' && path === '/users/options') {
        return reply({ items: [user, { id: 6, code: 'U-6', account: 'li', name: '李四' }], total: 2 })
      }
      // The counts of an organisation that has no archives yet.
      if (m === 'GET' && path === '/archive-categories') {
        return reply(CATEGORIES.map(([key, name, department]) => ({ key, name, department, archive_count: 0, project_count: 0, report_count: 0 })))
      }
      if (m === 'GET' && path === '/archives') return reply([])
      seen.unknown.push(`${m} ${path}`)
      return reply({}, 404, 10004, '接口不存在')
    })
    return seen
  }

  async function enter(page, base) {
    await h.logIn(page, base, h.mockAccount.account, h.mockAccount.password)
    await page.waitForURL((u) => u.pathname === '/')
    await page.waitForSelector('.app-layout__menu')
  }

  /** Goes to a page inside the running client, as its links do. */
  async function go(page, path) {
    await page.evaluate((p) => {
      history.pushState({}, '', p)
      dispatchEvent(new PopStateEvent('popstate'))
    }, path)
    await page.waitForURL((u) => u.pathname === path)
  }

  const header = (page) => page.textContent('.app-layout__org')
  async function headerShows(page, name) {
    await page.waitForFunction((n) => document.querySelector('.app-layout__org')?.textContent.includes(n), name)
  }

  /** Sets the members of the organisation on its page through 分配成员. */
  async function assignMembers(page, id, { add = [], remove = [] }) {
    await go(page, `/system/organizations/${id}`)
    await page.click('.org-detail button:has-text("分配成员")')
    // The users are read as the dialog opens, under a mask that takes the clicks.
    await page.waitForSelector('.user-picker .el-dialog__footer button:has-text("保存"):not(.is-disabled)')
    await page.waitForSelector('.user-picker .el-loading-mask', { state: 'detached' })
    for (const name of remove) await page.click(`.user-picker .el-tag:has-text("${name}") .el-tag__close`)
    if (add.length) {
      await page.click('.user-picker .user-picker__select')
      for (const name of add) await page.click(`.el-select-dropdown__item:visible:has-text("${name}")`)
      // Closes the options without closing the dialog.
      await page.click('.user-picker .el-dialog__title')
    }
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/api/v1/organizations/${id}/users`) && r.request().method() === 'PUT'),
      page.click('.user-picker button:has-text("保存")'),
    ])
    await page.waitForSelector('.user-picker', { state: 'hidden' })
  }

  async function createOrganization(page, name) {
    await go(page, '/system/organizations')
    await page.click('button:has-text("新建组织")')
    await page.waitForSelector('.org-form input[name="name"]')
    await page.fill('.org-form input[name="name"]', name)
    await page.click('.org-form button:has-text("保存")')
    await page.waitForURL((u) => /^\/system\/organizations\/\d+$/.test(u.pathname))
    return Number(new URL(page.url()).pathname.split('/').pop())
  }

  test('档案管理 and an archive category tell a user in no organisation why they are empty, and ask nothing', async ({ page, base, shot }) => {
    const seen = await standIn(page)
    await enter(page, base)
    for (const path of ['/archive', '/archive/category/high-tech']) {
      await page.goto(`${base}${path}`)
      await page.waitForSelector('.no-organization')
      const notice = await page.textContent('.no-organization')
      assert(notice.includes('未加入任何组织') && notice.includes('新建组织') && notice.includes('分配成员'), `${path}: ${notice}`)
      assert((await page.$$('.archive-home__category, .archive-category__table, .archive-category__bind')).length === 0, `${path}: cards or the archive table shown`)
    }
    const archiveCalls = seen.asked.filter((a) => a.includes('/archive'))
    assert(archiveCalls.length === 0, `asked: ${archiveCalls}`)
    await shot('archive-no-organization')
  })

  test('the header follows the signed-in user joining and leaving organisations, without a reload', async ({ page, base, shot }) => {
    const seen = await standIn(page)
    await enter(page, base)
    assert((await header(page)).includes('暂无组织'), `header: ${await header(page)}`)
    // Set on the document: a reload of the page would lose it.
    await page.evaluate(() => (window.__sameDocument = true))

    // The first organisation becomes the current one as soon as the user is in it.
    const first = await createOrganization(page, '衡川新材')
    assert((await header(page)).includes('暂无组织'), 'made a member by creating it')
    await assignMembers(page, first, { add: ['张三'] })
    await headerShows(page, '衡川新材')
    assert((await page.evaluate(() => sessionStorage.getItem('currentOrgId'))) === String(first), 'not the tab\'s organisation')
    assert((await page.$('.app-layout__org .is-disabled')) !== null, 'the selector of one organisation is not disabled')
    assert(seen.formSettingsOf.at(-1) === first, `form settings read for ${seen.formSettingsOf}`)
    await shot('organization-first-joined')
    // The pages of the organisation's records now show them, not the notice.
    await go(page, '/archive')
    await page.waitForSelector('.archive-home__category--personnel')
    assert((await page.$('.no-organization')) === null, 'the notice stays after joining')

    // A second organisation is listed; the current one stays.
    const second = await createOrganization(page, '衡川研究所')
    await assignMembers(page, second, { add: ['张三'] })
    await page.waitForSelector('.app-layout__org:not(:has(.is-disabled))')
    assert((await header(page)).includes('衡川新材'), `header: ${await header(page)}`)

    // Leaving the current organisation falls back to the other one.
    await assignMembers(page, first, { remove: ['张三'] })
    await headerShows(page, '衡川研究所')
    assert((await page.evaluate(() => sessionStorage.getItem('currentOrgId'))) === String(second), 'the tab keeps the organisation left')
    await page.waitForSelector(`.org-detail__members-title:has-text("成员（0）")`)

    // Deleting the last one leaves the user in none.
    await go(page, '/system/organizations')
    await page.click('.org-table tr:has-text("衡川研究所") button:has-text("删除")')
    await page.click('.el-message-box button:has-text("删除")')
    await headerShows(page, '暂无组织')
    await page.waitForSelector('.org-table tr:has-text("衡川新材")')
    assert((await page.evaluate(() => sessionStorage.getItem('currentOrgId'))) === null, 'the tab keeps a deleted organisation')

    assert(await page.evaluate(() => window.__sameDocument === true), 'the page was reloaded')
    assert(seen.refused.length === 0, `asked in an organisation the user had left: ${seen.refused}`)
    assert(seen.unknown.length === 0, `routes the stand-in lacks: ${seen.unknown}`)
  })
}

/**
 * Leaving the current organisation on the real server, in each of the three ways
 * (deleting it, 分配成员 without oneself, one's own user form without it), each time
 * while still in another, with E2E_ORGLEAVER_ACCOUNT, E2E_ORGLEAVER_PASSWORD and
 * E2E_ORGLEAVER_ORGS: an account holding system_config and permission_management in
 * the four organisations named (ids, comma-separated, the first one first), whose
 * user name is its account.
 */
function registerLeavingTests(test, h) {
  const account = process.env.E2E_ORGLEAVER_ACCOUNT
  const password = process.env.E2E_ORGLEAVER_PASSWORD
  const orgIds = (process.env.E2E_ORGLEAVER_ORGS ?? '').split(',').filter(Boolean).map(Number)
  if (!account || !password || orgIds.length !== 4) return
  const { assert } = h

  test('leaving the current organisation asks "me" without it and meets no refusal', async ({ page, base, shot }) => {
    // In order: each "me" with the organisation it named, and every refusal.
    const events = []
    page.on('request', (req) => {
      if (new URL(req.url()).pathname === '/api/v1/auth/me' && req.method() === 'GET') events.push({ me: req.headers()['x-org-id'] ?? null })
    })
    page.on('response', (r) => {
      if (r.status() === 403) events.push({ refused: `${r.request().method()} ${new URL(r.url()).pathname} in ${r.request().headers()['x-org-id'] ?? '-'}` })
    })
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')
    const session = () =>
      page.evaluate(async () => {
        const headers = { Authorization: `Bearer ${sessionStorage.getItem('token')}` }
        const orgs = (await (await fetch('/api/v1/organizations?page_size=200', { headers })).json()).data.items
        const me = (await (await fetch('/api/v1/auth/me', { headers })).json()).data
        return { uid: me.user.id, names: Object.fromEntries(orgs.map((o) => [o.id, o.name])) }
      })
    const { uid, names } = await session()
    const tabOrg = () => page.evaluate(() => sessionStorage.getItem('currentOrgId'))
    // Each step leaves the tab's organisation (marked as it confirms the change); the
    // header then shows the next one.
    const left = []
    async function leaves(id, next, step) {
      assert((await tabOrg()) === String(id), `before ${step.name} the tab is in ${await tabOrg()}`)
      await step(() => left.push({ id, at: events.length }))
      await page.waitForFunction((n) => document.querySelector('.app-layout__org')?.textContent.includes(n), names[next])
      assert((await tabOrg()) === String(next), `after ${step.name} the tab is in ${await tabOrg()}`)
    }
    const [first, second, third, fourth] = orgIds

    await leaves(first, second, async function deleting(confirming) {
      await page.goto(`${base}/system/organizations`)
      await page.click(`.org-table tr:has-text("${names[first]}") button:has-text("删除")`)
      confirming()
      await page.click('.el-message-box button:has-text("删除")')
    })
    await leaves(second, third, async function assigning(confirming) {
      await page.goto(`${base}/system/organizations/${second}`)
      await page.click('.org-detail button:has-text("分配成员")')
      await page.waitForSelector('.user-picker .el-dialog__footer button:has-text("保存"):not(.is-disabled)')
      await page.waitForSelector('.user-picker .el-loading-mask', { state: 'detached' })
      await page.click(`.user-picker .el-tag:has-text("${account}") .el-tag__close`)
      confirming()
      await page.click('.user-picker button:has-text("保存")')
      await page.waitForSelector('.user-picker', { state: 'hidden' })
    })
    await leaves(third, fourth, async function ownUserForm(confirming) {
      await page.goto(`${base}/system/users/${uid}/edit`)
      const tag = `.user-form__orgs .el-tag:has-text("${names[third]}")`
      await page.click(`${tag} .el-tag__close`)
      await page.waitForSelector(tag, { state: 'detached' })
      confirming()
      await page.click('.user-form button:has-text("保存")')
      await page.waitForURL((u) => u.pathname === `/system/users/${uid}`)
    })
    await page.waitForSelector('.user-detail__fields')
    await shot('organization-left')

    const refused = events.filter((e) => e.refused).map((e) => e.refused)
    assert(refused.length === 0, `refused: ${refused.join(' | ')}`)
    const late = left.flatMap(({ id, at }) => events.slice(at).filter((e) => e.me === String(id)).map(() => id))
    assert(late.length === 0, `"me" asked in organisations already left: ${late}`)
  })
}

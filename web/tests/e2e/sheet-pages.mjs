// Browser tests of the project sheet pages on the real server.
//
// They need E2E_SHEETS_ACCOUNT and E2E_SHEETS_PASSWORD: an account in one
// organisation holding the module project, which may create projects.

/** A JSON call with the page's session, as the client makes it; gives the envelope. */
export const sessionApi = (page, method, path, body) =>
  page.evaluate(
    async ({ method, path, body }) => {
      const headers = { Authorization: `Bearer ${sessionStorage.getItem('token')}`, 'Content-Type': 'application/json' }
      const org = sessionStorage.getItem('currentOrgId')
      if (org) headers['X-Org-ID'] = org
      const r = await fetch(`/api/v1${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
      return r.json()
    },
    { method, path, body },
  )

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerSheetPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_SHEETS_ACCOUNT
  const password = process.env.E2E_SHEETS_PASSWORD
  if (!h.target || !account || !password) return

  const api = sessionApi

  /** Logs in and makes a project of the account; gives the create reply. */
  async function newProject(page, base, body) {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')
    return api(page, 'POST', '/projects', body)
  }

  test(
    'on 预算表 the details add up to 50.01, the sheet is saved and made effective with its snapshot',
    async ({ page, base, shot }) => {
      const created = await newProject(page, base, { name: '预算浏览器项目' })
      assert(created.code === 0, `create: ${JSON.stringify(created)}`)
      const id = created.data.id

      await page.goto(`${base}/project/${id}/budget`)
      await page.waitForSelector('.budget-table')
      assert((await page.textContent('.sheet-state-bar__status')).includes('草稿'), 'not a draft')
      const cell = (subject) => `tr[data-subject="${subject}"] .budget-table__amount`
      await page.fill(`${cell('直接投入费用')} input`, '100')
      await page.fill(`${cell('直接投入费用/设备费')} input`, '30')
      await page.fill(`${cell('直接投入费用/材料费')} input`, '20.005')
      await page.waitForFunction((sel) => document.querySelector(sel)?.textContent?.trim() === '50.01', `${cell('直接投入费用')} .budget-table__total`)
      assert((await page.textContent('.budget-table__sum')).trim() === '50.01', `total: ${await page.textContent('.budget-table__sum')}`)

      const [saved] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/projects/${id}/budget-sheets/budget`) && r.request().method() === 'PUT'),
        page.click('.budget-sheet__save'),
      ])
      assert((await saved.json()).code === 0, 'save refused')
      const sent = saved.request().postDataJSON().rows
      const direct = sent.find((r) => r.subject === '直接投入费用')
      assert(sent.find((r) => r.subject === '材料费').parent_seq === direct.seq, `rows: ${JSON.stringify(sent)}`)

      await page.click('.sheet-state-bar__effect')
      const [effected, stored] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/sheet-states/budget/effect`)),
        page.waitForResponse((r) => r.url().endsWith(`/sheet-states/budget/snapshot`), { timeout: 30_000 }),
        page.click('.el-message-box__btns button:has-text("确定")'),
      ])
      assert((await effected.json()).code === 0, 'effect refused')
      const snapshot = await stored.json()
      assert(snapshot.code === 0 && snapshot.data.snapshot_url.startsWith('/uploads/'), `snapshot: ${JSON.stringify(snapshot)}`)

      await page.waitForSelector('.sheet-state-bar__status[data-status="effective"]')
      assert((await page.$$('.budget-table input')).length === 0, 'still editable')
      assert(!(await page.$('.budget-sheet__save')), 'save still offered')
      const img = await page.waitForSelector('.sheet-snapshot__image')
      await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, img)
      assert((await img.getAttribute('src')) === snapshot.data.snapshot_url, 'another picture shown')
      await shot('budget-sheet-effective')

      const items = (await api(page, 'GET', `/projects/${id}/budget-sheets/budget`)).data
      const amount = (s) => items.find((i) => i.subject === s)?.amount
      assert(amount('直接投入费用') === 50.01 && amount('设备费') === 30 && amount('材料费') === 20.005, `stored: ${JSON.stringify(items)}`)
      const refused = await api(page, 'PUT', `/projects/${id}/budget-sheets/budget`, { rows: [] })
      assert(refused.code === 10001 && refused.message === '已生效单据不能修改', `effective sheet saved: ${JSON.stringify(refused)}`)

      // After a reload the effective sheet shows the stored picture again.
      await page.reload()
      await page.waitForSelector('.sheet-snapshot__image')
      assert((await page.textContent(`${cell('直接投入费用')} .budget-table__total`)).trim() === '50.01', 'total lost')
    },
  )

  test(
    'the application sheet shows the project, and once effective its picture and no edit',
    async ({ page, base, shot }) => {
      const created = await newProject(page, base, { name: '申请浏览器项目', description: '第一行\n第二行' })
      assert(created.code === 0, `create: ${JSON.stringify(created)}`)
      const id = created.data.id
      await page.goto(`${base}/project/${id}/application`)
      await page.waitForSelector('.sheet-page__paper')
      assert((await page.textContent('.sheet-page__paper')).includes(created.data.code), 'code not shown')
      assert(await page.$('.application-sheet__edit'), 'no edit while a draft')
      await page.click('.sheet-state-bar__effect')
      await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/sheet-states/application/snapshot`), { timeout: 30_000 }),
        page.click('.el-message-box__btns button:has-text("确定")'),
      ])
      await page.waitForSelector('.sheet-snapshot__image')
      assert(!(await page.$('.application-sheet__edit')), 'edit offered while effective')
      const refused = await api(page, 'PUT', `/projects/${id}`, { name: '改名' })
      assert(refused.code === 10001 && refused.message === '已生效单据不能修改', `edited: ${JSON.stringify(refused)}`)
      await shot('application-sheet-effective')

      await page.click('.sheet-state-bar__uneffect')
      await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/sheet-states/application/uneffect`)),
        page.click('.el-message-box__btns button:has-text("确定")'),
      ])
      await page.waitForSelector('.sheet-state-bar__status[data-status="draft"]')
      assert(!(await page.$('.sheet-snapshot__image')), 'picture shown on a draft')
      await page.waitForSelector('.application-sheet__edit')
    },
  )
}

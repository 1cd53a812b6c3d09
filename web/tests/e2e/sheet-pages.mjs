// Browser tests of the project sheet pages on the real server.
//
// They need E2E_SHEETS_ACCOUNT and E2E_SHEETS_PASSWORD: an account in one
// organisation holding the module project, which may create projects; the
// members sheet also E2E_SHEETS_MEMBER_ID, a person of that organisation's
// R&D register (its name, phone and ID card as web_test.py stores them).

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
        page.waitForResponse((r) => r.url().endsWith(`/sheet-states/budget/snapshot`)),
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
        page.waitForResponse((r) => r.url().endsWith(`/sheet-states/application/snapshot`)),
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

  const memberId = Number(process.env.E2E_SHEETS_MEMBER_ID || 0)
  test(
    "on 项目成员 a register person and an outside person are saved; the register's phone and ID card show",
    async ({ page, base, shot }) => {
      assert(memberId > 0, 'E2E_SHEETS_MEMBER_ID not given')
      const created = await newProject(page, base, { name: '成员浏览器项目' })
      assert(created.code === 0, `create: ${JSON.stringify(created)}`)
      const id = created.data.id
      // The picker reads the register; where this account cannot list it, the
      // register person comes from a stand-in answer and the sheet does the rest.
      const register = await api(page, 'GET', '/members?page=1&page_size=200')
      const listed = register.code === 0 && (register.data?.items ?? []).some((m) => m.id === memberId)
      if (!listed) {
        await page.route('**/api/v1/members?*', (route) =>
          route.fulfill({
            contentType: 'application/json',
            body: JSON.stringify({ code: 0, message: 'ok', data: { items: [{ id: memberId, code: 'MBR-WEB-01', name: '浏览器成员', gender: '女' }], total: 1 } }),
          }),
        )
      }

      await page.goto(`${base}/project/${id}/members`)
      await page.waitForSelector('.members-sheet .line-table')
      assert((await page.textContent('.line-table__empty')).includes('暂无项目成员'), 'not empty at first')
      await page.click('.members-sheet__pick')
      await page.click('.members-picker__select')
      await page.click('.el-select-dropdown__item:has-text("浏览器成员")')
      // A multiple choice keeps its list open over the dialog's buttons.
      await page.click('.members-picker .el-dialog__title')
      await page.click('.members-picker__confirm')
      await page.click('.members-sheet__external')
      const rows = '.members-sheet .line-table__row'
      await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 2, rows)
      const cell = (row, column) => `${rows}:nth-child(${row}) td[data-column="${column}"]`
      assert((await page.inputValue(`${cell(1, 'name')} textarea`)) === '浏览器成员', 'picked name not shown')
      await page.fill(`${cell(1, 'project_role')} textarea`, '负责人')
      await page.fill(`${cell(2, 'name')} textarea`, '外协专家')
      await page.fill(`${cell(2, 'work_unit')} textarea`, '协作大学')
      await page.fill(`${cell(2, 'project_role')} textarea`, '顾问')

      const [saved] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/projects/${id}/members`) && r.request().method() === 'PUT'),
        page.click('.members-sheet__save'),
      ])
      assert((await saved.json()).code === 0, 'save refused')
      const sent = saved.request().postDataJSON().members
      assert(sent.length === 2 && sent[0].member_id === memberId && sent[0].member_source === 'internal', `sent: ${JSON.stringify(sent)}`)
      assert(sent[1].member_id === 0 && sent[1].member_source === 'external' && sent[1].work_unit === '协作大学', `sent: ${JSON.stringify(sent)}`)
      assert(!('phone' in sent[0]) && !('id_card' in sent[0]), 'register data sent back')

      // After a reload the register's phone and ID card show beside the saved texts.
      await page.reload()
      await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 2, rows)
      const text = async (row, column) => (await page.textContent(cell(row, column))).trim()
      assert((await text(1, 'phone')) === '13800008301', `phone: ${await text(1, 'phone')}`)
      assert((await text(1, 'id_card')) === '110101199001018301', `id card: ${await text(1, 'id_card')}`)
      assert((await text(1, 'source')) === '内部' && (await text(2, 'source')) === '外部', 'sources')
      assert((await page.inputValue(`${cell(2, 'name')} textarea`)) === '外协专家', 'outside name lost')
      assert((await text(2, 'phone')) === '', 'an outside person has no phone')
      const stored = (await api(page, 'GET', `/projects/${id}/members`)).data
      assert(stored[0].project_role === '负责人' && stored[1].name === '外协专家', `stored: ${JSON.stringify(stored)}`)
      await shot('members-sheet')
    },
  )

  test('on 验收功能目标 and 阶段目标 lines are added, saved and listed in table order', async ({ page, base, shot }) => {
    const created = await newProject(page, base, { name: '目标浏览器项目' })
    assert(created.code === 0, `create: ${JSON.stringify(created)}`)
    const id = created.data.id
    const rows = (sheet) => `${sheet} .line-table__row`
    const cell = (sheet, row, column) => `${rows(sheet)}:nth-child(${row}) td[data-column="${column}"]`

    await page.goto(`${base}/project/${id}/final-goals`)
    await page.waitForSelector('.goal-sheet .line-table')
    for (const [goal, effect, actual] of [['节能', '10%', '12%'], ['降噪', '≤40dB', '38dB']]) {
      await page.click('.goal-sheet__add')
      const n = (await page.$$(rows('.goal-sheet'))).length
      await page.fill(`${cell('.goal-sheet', n, 'goal')} textarea`, goal)
      await page.fill(`${cell('.goal-sheet', n, 'expected_effect')} textarea`, effect)
      await page.fill(`${cell('.goal-sheet', n, 'actual_result')} textarea`, actual)
    }
    const [savedGoals] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/goal-sheets/final_goals`) && r.request().method() === 'PUT'),
      page.click('.goal-sheet__save'),
    ])
    assert((await savedGoals.json()).code === 0, 'goals save refused')
    const goals = (await api(page, 'GET', `/projects/${id}/goal-sheets/final_goals`)).data
    assert(goals.map((g) => `${g.seq}:${g.goal}:${g.actual_result}`).join(',') === '1:节能:12%,2:降噪:38dB', `goals: ${JSON.stringify(goals)}`)
    // The goals sheet has no actual results.
    await page.goto(`${base}/project/${id}/goals`)
    await page.waitForSelector('.goal-sheet .line-table')
    assert(!(await page.$('.goal-sheet th:has-text("实际结果")')), 'actual result column on 功能目标')

    await page.goto(`${base}/project/${id}/stage-targets`)
    await page.waitForSelector('.stage-sheet .line-table')
    await page.click('.stage-sheet__add')
    await page.fill(`${cell('.stage-sheet', 1, 'start_time')} input`, '2025-01-01')
    await page.keyboard.press('Enter')
    await page.fill(`${cell('.stage-sheet', 1, 'end_time')} input`, '2025-06-30')
    await page.keyboard.press('Enter')
    await page.fill(`${cell('.stage-sheet', 1, 'target')} textarea`, '完成样机试制')
    const [savedStages] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/projects/${id}/stage-targets`) && r.request().method() === 'PUT'),
      page.click('.stage-sheet__save'),
    ])
    assert((await savedStages.json()).code === 0, 'stages save refused')
    const stages = (await api(page, 'GET', `/projects/${id}/stage-targets`)).data
    assert(stages.length === 1 && stages[0].start_time === '2025-01-01' && stages[0].end_time === '2025-06-30' && stages[0].target === '完成样机试制',
      `stages: ${JSON.stringify(stages)}`)
    await page.reload()
    await page.waitForFunction((sel) => document.querySelector(sel)?.value === '完成样机试制', `${cell('.stage-sheet', 1, 'target')} textarea`)
    await shot('stage-targets-sheet')
  })
}

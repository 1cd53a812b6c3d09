import { readFile } from 'node:fs/promises'

// Browser tests of the journal page and the subject-mapping pages. They run
// against a real server only, with E2E_JOURNAL_ACCOUNT and E2E_JOURNAL_PASSWORD:
// an account holding finance and the subject-mapping key in one organisation of
// its own, with one granted project "序时账浏览器项目" (order number JR-1) and no
// journal lines yet; E2E_JOURNAL_FILE is a journal workbook for it.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerJournalPageTests(test, h) {
  if (!h.target) registerStandInJournalTests(test, h)
  const account = process.env.E2E_JOURNAL_ACCOUNT
  const password = process.env.E2E_JOURNAL_PASSWORD
  const file = process.env.E2E_JOURNAL_FILE
  if (!h.target || !account || !password || !file) return
  const { assert } = h

  async function logInForJournal(page, base) {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')
  }

  test('a journal imported on its page shows 期初余额 and running balances under 费用化支出', async ({ page, base, shot }) => {
    await logInForJournal(page, base)
    await page.goto(`${base}/finance/journal`)
    await page.waitForSelector('.journal__subjects .el-tree-node')
    await page.click('.journal__import')
    await page.waitForSelector('.import-dialog .el-upload')
    await page.setInputFiles('.import-dialog input[type="file"]', {
      name: '序时账.xlsx',
      mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      buffer: await readFile(file),
    })
    await page.click('.import-dialog__start')
    const ok = await page.waitForSelector('.import-dialog__success')
    assert((await ok.textContent()).includes('导入 3 条'), `import: ${await ok.textContent()}`)
    await page.keyboard.press('Escape')

    await page.click('.journal__subjects .el-tree-node__content:has-text("430102 费用化支出")')
    await page.fill('.journal__start input', '2024-02-01')
    await page.keyboard.press('Enter')
    await page.keyboard.press('Escape')
    const [listed] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/v1/journal-entries?') && r.url().includes('start_date=2024-02-01')),
      page.click('.journal__search'),
    ])
    assert(new URL(listed.url()).searchParams.get('account_code') === '430102', `query: ${listed.url()}`)
    const opening = await page.waitForSelector('.journal__table tr.journal__opening')
    const openingText = await opening.textContent()
    assert(openingText.includes('期初余额') && openingText.includes('100.00') && openingText.includes('借'), `opening: ${openingText}`)
    const balances = await page.$$eval('.journal__table .journal__balance', (els) => els.map((e) => e.textContent.trim()))
    assert(JSON.stringify(balances) === JSON.stringify(['100.00', '130.00', '-20.00']), `balances: ${balances}`)
    await shot('journal')
  })

  test('a full-width subject mapping is saved and shown normalised', async ({ page, base, shot }) => {
    await logInForJournal(page, base)
    await page.goto(`${base}/master-data/subject-mappings`)
    const row = await page.waitForSelector('.subject-mapping-list__table tr:has-text("43010201")')
    await (await row.$('.subject-mapping-list__edit')).click()
    await page.waitForSelector('.subject-mapping-edit input[name="code_0"]')
    await page.fill('.subject-mapping-edit input[name="code_0"]', '６６０２　０１')
    await page.fill('.subject-mapping-edit input[name="path_0"]', ' 管理费用／工资＞研发 ')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/v1/account-subject-mappings/') && r.request().method() === 'PUT'),
      page.click('.subject-mapping-edit__save'),
    ])
    assert((await saved.json()).code === 0, `save: ${await saved.text()}`)
    await page.waitForURL((u) => /\/master-data\/subject-mappings\/\d+$/.test(u.pathname))
    const items = await page.waitForSelector('.subject-mapping-detail__items tbody tr')
    const text = await items.textContent()
    assert(text.includes('660201') && text.includes('管理费用-工资-研发'), `detail: ${text}`)
    await page.goto(`${base}/master-data/subject-mappings`)
    const listed = await page.waitForSelector('.subject-mapping-list__table tr:has-text("660201 管理费用-工资-研发")')
    assert((await listed.textContent()).includes('研发支出-费用化支出-人员人工费用'), 'list row')
    await shot('subject-mappings')
  })
}

/** On the stand-in server the journal's lines come from the page's own stand-in. */
function registerStandInJournalTests(test, h) {
  const { assert } = h
  const json = (data) => ({ contentType: 'application/json', body: JSON.stringify({ code: 0, data, message: '' }) })

  test('序时账 counts and pages the journal lines; the 期初余额 row stands above the first page', async ({ page, base, shot }) => {
    const empty = { project_id: null, project_name: '', account_code: '430101', order_number: '', cost_element_name: '', counter_account: '', material_name: '', qty: 0 }
    const lines = Array.from({ length: 45 }, (_, i) => ({
      ...empty, id: i + 1, entry_date: '2026-01-05', voucher_no: `JZ-${i + 1}`, summary: '研发领料', debit: 10, credit: 0, direction: '借', balance: 100 + 10 * (i + 1),
    }))
    const opening = { ...empty, id: 0, account_code: '', entry_date: '2026-01-01', voucher_no: '', summary: '期初余额', debit: 0, credit: 0, direction: '借', balance: 100, is_opening: true }
    await page.route('**/api/v1/account-subjects', (r) => r.fulfill(json([])))
    await page.route('**/api/v1/journal-entries?*', (r) => r.fulfill(json([opening, ...lines])))
    await h.logIn(page, base, h.mockAccount.account, h.mockAccount.password)
    await page.waitForSelector('.app-layout__menu')
    await page.goto(`${base}/finance/journal`)
    await page.waitForSelector('.journal__table tr.journal__opening')

    const total = (await page.textContent('.journal .el-pagination__total')).replace(/\s+/g, ' ').trim()
    assert(total === '共 45 条', `count: ${total}`)
    const vouchers = () => page.$$eval('.journal__table .el-table__body tr', (trs) => trs.map((tr) => tr.querySelectorAll('td')[1].textContent.trim()))
    const first = await vouchers()
    assert(first.length === 21 && first[0] === '' && first[1] === 'JZ-1' && first[20] === 'JZ-20', `page 1: ${first}`)
    await shot('journal-count')
    // The last page holds the last lines, and no opening row.
    await page.click('.journal .el-pager li:has-text("3")')
    await page.waitForFunction(() => !document.querySelector('.journal__table tr.journal__opening'))
    const last = await vouchers()
    assert(JSON.stringify(last) === JSON.stringify(['JZ-41', 'JZ-42', 'JZ-43', 'JZ-44', 'JZ-45']), `page 3: ${last}`)
  })
}

// Browser test of the R&D auxiliary ledger pages on the real server.
//
// It needs E2E_LEDGER_ACCOUNT and E2E_LEDGER_PASSWORD: an account of one organisation
// holding report and report_rd_aux, whose granted project E2E_LEDGER_PROJECT has
// capitalised and expensed journal lines in the year E2E_LEDGER_YEAR (the server test
// seeds them).

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerLedgerPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_LEDGER_ACCOUNT
  const password = process.env.E2E_LEDGER_PASSWORD
  const year = process.env.E2E_LEDGER_YEAR
  if (!h.target || !account || !password || !year) return

  test('the ledger page regenerates and reopens the shown ledger, and drills from a line to its journal entries', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/reports/rd-aux`)
    await page.waitForSelector('.report-list[data-report="rd-aux"] .report-list__table')

    // 生成 for every project: the first ledger (费用化 before 资本化) opens.
    await page.click('.report-list__generate')
    const input = await page.waitForSelector('.report-generate .report-generate__year input')
    await input.fill(year)
    await page.click('.report-generate__submit')
    await page.waitForURL((u) => /^\/reports\/rd-aux\/\d+$/.test(u.pathname))
    let figures = await page.textContent('.report-detail__figures')
    assert(figures.includes('费用化'), `first ledger: ${figures}`)

    // The capitalised ledger, from the list.
    await page.click('.report-detail__back')
    const row = await page.waitForSelector('.report-list__table tbody tr:has-text("资本化")')
    await row.$eval('.report-list__open', (el) => el.click())
    await page.waitForURL((u) => /^\/reports\/rd-aux\/\d+$/.test(u.pathname))
    const shown = new URL(page.url()).pathname
    figures = await page.textContent('.report-detail__figures')
    assert(figures.includes('资本化'), `shown ledger: ${figures}`)
    const number = /RX-\d{4}-\d{2}/.exec(figures)?.[0]
    assert(number, `number: ${figures}`)

    // 重新生成 sends the shown project and expense type: that project's two ledgers are
    // rewritten and the shown one comes back.
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/v1/reports/rd-aux-ledger/generate'))
    await page.click('.report-detail__regenerate')
    const body = await (await reply).json()
    assert(body.code === 0 && body.data.count === 2, `reply: ${JSON.stringify(body)}`)
    assert(`/reports/rd-aux/${body.data.id}` === shown, `reopened ${body.data.id}, shown ${shown}`)
    await page.waitForFunction((n) => document.querySelector('.report-detail__figures')?.textContent?.includes(n), number)
    assert(new URL(page.url()).pathname === shown, `now at ${page.url()}`)
    const total = await page.textContent('.report-detail__totals')
    assert(total.includes('合计') && total.includes('1500'), `total: ${total}`)
    await shot('ledger-detail')

    // A merged voucher line leads to both of its journal entries.
    const line = await page.waitForSelector('.report-detail__table tbody tr:has-text("记-L2")')
    await line.$eval('.report-detail__sources', (el) => el.click())
    const group = await page.waitForSelector('.report-sources__group[data-type="journal_entry"]')
    const text = await group.textContent()
    assert(text.includes('序时账（2）') && text.includes('科目编码：43010101') && text.includes('科目编码：43010102'),
      `sources: ${text}`)
    await shot('ledger-sources')
  }, { needsLogin: true })
}

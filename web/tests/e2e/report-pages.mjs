// Browser test of the report centre's pages on the real server.
//
// It needs E2E_REPORTS_ACCOUNT and E2E_REPORTS_PASSWORD: an account in one
// organisation holding report and report_rd_salary_allocation, where 张三 has an
// effective work log, attendance and pay in E2E_REPORTS_MONTH (the server test
// seeds them).

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerReportPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_REPORTS_ACCOUNT
  const password = process.env.E2E_REPORTS_PASSWORD
  const month = process.env.E2E_REPORTS_MONTH
  if (!h.target || !account || !password || !month) return

  test('a salary allocation generated in its dialog opens, shows a row\'s attendance and is deleted', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/reports/rd-salary-allocation`)
    await page.waitForSelector('.report-list[data-report="rd-salary-allocation"] .report-list__table')

    await page.click('.report-list__generate')
    const picker = await page.waitForSelector('.report-generate .report-generate__month input')
    await picker.fill(month)
    await picker.press('Enter')
    await page.click('.report-generate__submit')
    await page.waitForURL((u) => /^\/reports\/rd-salary-allocation\/\d+$/.test(u.pathname))

    const row = await page.waitForSelector('.report-detail__table tbody tr:has-text("张三")')
    const rowText = await row.textContent()
    assert(rowText.includes('报表浏览器项目'), `row: ${rowText}`)
    const head = await page.textContent('.report-detail__figures')
    assert(head.includes(month) && /RS-\d{4}-\d{2}/.test(head), `figures: ${head}`)
    await shot('report-salary-detail')

    await row.$eval('.report-detail__sources', (el) => el.click())
    const attendance = await page.waitForSelector('.report-sources__group[data-type="attendance"]')
    const text = await attendance.textContent()
    assert(text.includes('考勤') && text.includes(`${month}-03`) && text.includes('考勤工时：8'), `attendance: ${text}`)
    assert(await page.$('.report-sources__group[data-type="work_log"]'), 'no work-log source')
    await shot('report-salary-sources')
    await page.keyboard.press('Escape')

    await page.click('.report-detail__back')
    const listed = await page.waitForSelector('.report-list__table tbody tr')
    await listed.$eval('.report-list__delete', (el) => el.click())
    await page.click('.el-message-box__btns button:has-text("删除")')
    await page.waitForSelector('.report-list__table .el-table__empty-text:has-text("暂无报表")')
  }, { needsLogin: true })
}

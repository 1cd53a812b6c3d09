// Browser test of the product reports of the report centre on the real server. It
// needs E2E_PRODUCTS_ACCOUNT and E2E_PRODUCTS_PASSWORD: an account holding report
// and report_rd_product_trial_pass_rate in one organisation, granted the project
// "合格率浏览器项目", whose inspection document has three 拉伸试验 results under
// GB/T 228.1, two of them qualified.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerProductReportPageTests(test, h) {
  const account = process.env.E2E_PRODUCTS_ACCOUNT
  const password = process.env.E2E_PRODUCTS_PASSWORD
  if (!h.target || !account || !password) return
  const { assert } = h

  test('a pass-rate report generated for the project chosen in its dialog shows the rate per standard', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/reports/rd-product-trial-pass-rate`)
    await page.waitForSelector('.report-list[data-report="rd-product-trial-pass-rate"] .report-list__table')
    await page.click('.report-list__generate')
    await page.click('.report-generate .report-generate__project')
    await page.click('.el-select-dropdown__item:has-text("合格率浏览器项目")')
    assert(!(await page.$('.report-generate .report-generate__month')), 'the dialog asks for a month')
    await page.click('.report-generate__submit')
    await page.waitForURL((u) => /^\/reports\/rd-product-trial-pass-rate\/\d+$/.test(u.pathname))
    const row = await page.waitForSelector('.report-detail__table tbody tr:has-text("拉伸试验")')
    const text = await row.textContent()
    assert(text.includes('GB/T 228.1') && text.includes('0.666667'), `row: ${text}`)
    const head = await page.textContent('.report-detail__figures')
    assert(/RQ-\d{4}-\d{2}/.test(head) && head.includes('合格率浏览器项目'), `figures: ${head}`)
    await shot('pass-rate-detail')
  }, { needsLogin: true })
}

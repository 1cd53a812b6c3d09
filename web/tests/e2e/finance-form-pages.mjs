// Browser tests of the finance forms on the real server. They need
// E2E_FINANCE_ACCOUNT and E2E_FINANCE_PASSWORD: an account holding finance in one
// organisation of its own with the project "设备费浏览器项目" and no equipment
// fee form yet; E2E_FINANCE_MONTH is the month the test fills. The account of
// E2E_BURN_ACCOUNT/E2E_BURN_PASSWORD holds finance in another organisation whose
// only effective work log of E2E_FINANCE_MONTH, "RZ-WEB-RB", has one task of 50 h
// on 燃气锅炉.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerFinanceFormPageTests(test, h) {
  const account = process.env.E2E_FINANCE_ACCOUNT
  const password = process.env.E2E_FINANCE_PASSWORD
  const month = process.env.E2E_FINANCE_MONTH
  if (!h.target || !account || !password || !month) return
  const { assert } = h

  test('an equipment-fee form is created, filled and saved', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/finance/monthly-equipment-fee`)
    await page.waitForSelector('.fee-list__table')

    const picker = await page.waitForSelector('.fee-list__month input')
    await picker.fill(month)
    await picker.press('Enter')
    await page.click('.fee-list__new')
    await page.waitForURL((u) => /^\/finance\/monthly-equipment-fee\/\d+$/.test(u.pathname))
    await page.waitForSelector('.fee-detail__table')

    await page.click('.fee-detail__add')
    await page.fill('.fee-detail__table .fee-line__voucher input', ' 记-0315 ')
    await page.fill('.fee-detail__table .fee-line__amount input', '12.345')
    await page.fill('.fee-detail__table .fee-line__supplier input', '设备供应商')
    await page.click('.fee-detail__table .fee-line__project')
    await page.click('.el-select-dropdown__item:has-text("设备费浏览器项目")')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/api/v1/finance/monthly-equipment-fee/')),
      page.click('.fee-detail__save'),
    ])
    const env = await saved.json()
    assert(env.code === 0, `save: ${JSON.stringify(env)}`)
    await page.waitForSelector('.el-message--success:has-text("已保存")')
    // The page shows what the server stored: the amount to two places, the voucher trimmed.
    await page.waitForFunction(() => document.querySelector('.fee-detail__table .fee-line__voucher input')?.value === '记-0315')
    const amount = await page.inputValue('.fee-detail__table .fee-line__amount input')
    assert(amount === '12.35', `amount: ${amount}`)
    assert((await page.textContent('.fee-detail__total')).trim() === '12.35', 'total')
    await shot('equipment-fee-detail')

    await page.click('.fee-detail__back')
    const row = await page.waitForSelector(`.fee-list__table tbody tr:has-text("${month}")`)
    const text = await row.textContent()
    assert(text.includes('12.35') && /EQ-\d{4}-\d{2}/.test(text), `list row: ${text}`)
  }, { needsLogin: true })

  const burnAccount = process.env.E2E_BURN_ACCOUNT
  const burnPassword = process.env.E2E_BURN_PASSWORD
  if (!burnAccount || !burnPassword) return

  test('a fuel-and-power report generated in its dialog shares the fee by hours and shows its task', async ({ page, base, shot }) => {
    await h.logIn(page, base, burnAccount, burnPassword)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/finance/monthly-burn`)
    await page.waitForSelector('.burn-list__table')
    await page.click('.burn-list__generate')
    const picker = await page.waitForSelector('.burn-generate .burn-generate__month input')
    await picker.fill(month)
    await picker.press('Enter')
    await page.fill('.burn-generate__hours input', '200')
    await page.fill('.burn-generate__water input', '1000')
    await page.click('.burn-generate__submit')
    await page.waitForURL((u) => /^\/finance\/monthly-burn\/\d+$/.test(u.pathname))
    const row = await page.waitForSelector('.burn-detail__table tbody tr:has-text("燃气锅炉")')
    const rowText = await row.textContent()
    assert(rowText.includes('250') && rowText.includes('25'), `row: ${rowText}`)
    const head = await page.textContent('.burn-detail__figures')
    assert(/RB-\d{4}-\d{2}/.test(head) && head.includes('研发水费250'), `figures: ${head}`)
    await row.$eval('.burn-detail__task', (el) => el.click())
    const task = await page.waitForSelector('.burn-task .el-descriptions')
    const taskText = await task.textContent()
    assert(taskText.includes('RZ-WEB-RB') && taskText.includes('50'), `task: ${taskText}`)
    await shot('monthly-burn-detail')
  }, { needsLogin: true })
}

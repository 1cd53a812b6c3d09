// Browser test of 人事管理 on the real server.
//
// It needs E2E_HR_ACCOUNT and E2E_HR_PASSWORD: an account in one organisation
// holding the module hr, where a work log of 张三 dated 2024-03-05 is stored
// (the server test seeds it), and E2E_HR_IMPORT, an attendance workbook with
// 张三 on that day.
import { readFile } from 'node:fs/promises'

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerHRPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_HR_ACCOUNT
  const password = process.env.E2E_HR_PASSWORD
  const workbook = process.env.E2E_HR_IMPORT
  if (!h.target || !account || !password || !workbook) return

  test("attendance imported on 人事管理 is listed, and deleting it shows the delete check's message", async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')
    await page.goto(`${base}/hr`)
    await page.waitForSelector('.hr-records__table')

    await page.click('.hr-records__import')
    await page.waitForSelector('.import-dialog .el-upload')
    await page.setInputFiles('.import-dialog input[type="file"]', {
      name: '考勤.xlsx',
      mimeType: 'application/octet-stream',
      buffer: await readFile(workbook),
    })
    await page.click('.import-dialog__start')
    const ok = await page.waitForSelector('.import-dialog__success')
    assert((await ok.textContent()).includes('共导入 2 条'), `result: ${await ok.textContent()}`)
    await page.keyboard.press('Escape')

    const row = await page.waitForSelector('.hr-records__table tr:has-text("2024-03-05")')
    assert((await row.textContent()).includes('20:30'), `row: ${await row.textContent()}`)
    // Every month is a choice of its own: cleared, the month field says 全部月份.
    await page.hover('.hr-records__month')
    await page.click('.hr-records__month .clear-icon')
    await page.waitForSelector('.hr-records__table tr:has-text("2024-03-05")')
    const monthField = await page.$eval('.hr-records__month input', (i) => ({ value: i.value, placeholder: i.placeholder }))
    assert(monthField.value === '' && monthField.placeholder === '全部月份', `month field: ${JSON.stringify(monthField)}`)
    await shot('hr-all-months')
    await row.$eval('.el-checkbox', (el) => el.click())
    await page.click('.hr-records__delete-selected')
    const box = await page.waitForSelector('.el-message-box')
    const text = await box.textContent()
    assert(
      text.includes('以下考勤当天已填写研发日志，不能删除：张三 2024-03-05。请先删除对应研发日志。'),
      `message: ${text}`,
    )
    await shot('hr-delete-check')
    await page.click('.el-message-box__btns button:has-text("知道了")')
    assert((await page.$$('.hr-records__table tbody tr')).length === 2, 'a row went away')
  }, { needsLogin: true })
}

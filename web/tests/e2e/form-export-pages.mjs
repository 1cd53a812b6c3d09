import { copyFile } from 'node:fs/promises'

// Browser test of the form-export dialog on the project list. It runs against a real
// server only, with E2E_FORMEXPORT_ACCOUNT and E2E_FORMEXPORT_PASSWORD: an account
// holding the module "project" in an organisation of its own with one granted project.
// The downloaded workbook is copied to E2E_FORMEXPORT_FILE for the caller to open.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerFormExportPageTests(test, h) {
  const account = process.env.E2E_FORMEXPORT_ACCOUNT
  const password = process.env.E2E_FORMEXPORT_PASSWORD
  if (!h.target || !account || !password) return
  const { assert } = h

  async function pickForm(page, name) {
    await page.click('.form-export__form')
    await page.click(`.el-select-dropdown:visible .el-select-dropdown__item:has-text("${name}")`)
  }

  test('the form-export dialog downloads the chosen form under the server name', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/project`)
    await page.waitForSelector('.project-list__table tr:has-text("PRJ-WEB-FX")')
    await page.click('.project-list__form-export')
    await page.waitForSelector('.form-export .form-export__download')

    // nothing chosen, then a dated form without its window
    await page.click('.form-export__download')
    await page.waitForSelector('.form-export__error:has-text("请选择要下载的表单")')
    await pickForm(page, '工作日志')
    await page.waitForSelector('.form-export__range')
    await page.click('.form-export__download')
    await page.waitForSelector('.form-export__error:has-text("请选择时间段")')
    await shot('form-export-dialog')

    // an undated form goes without dates
    await pickForm(page, '立项申请表')
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.form-export__download')])
    const name = download.suggestedFilename()
    assert(/^立项申请表_\d{8}\.xlsx$/.test(name), `file: ${name}`)
    const target = process.env.E2E_FORMEXPORT_FILE
    if (target) await copyFile(await download.path(), target)
    await page.waitForSelector('.form-export', { state: 'hidden' })
  })
}

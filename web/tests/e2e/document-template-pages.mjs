// Browser tests of 模板配置 on the real server.
//
// They need E2E_TEMPLATES_ACCOUNT and E2E_TEMPLATES_PASSWORD: an account of one
// organisation holding system_config, whose template library nobody has touched.
import { readFile } from 'node:fs/promises'

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerDocumentTemplatePageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_TEMPLATES_ACCOUNT
  const password = process.env.E2E_TEMPLATES_PASSWORD
  if (!h.target || !account || !password) return

  test('模板配置 enables a built-in template, uploads a .docx and downloads it again', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/system/document-templates`)
    await page.waitForSelector('.document-templates-page__category[data-category="立项报告"] .template-row__name')
    const categories = await page.$$eval('.document-templates-page__category-label', (els) => els.map((e) => e.textContent.trim()))
    assert(categories.length === 13 && categories[0] === '立项报告' && categories[12] === '其他文件', `categories: ${categories}`)
    const stages = await page.$$eval('.document-templates-page__group-title', (els) => els.map((e) => e.textContent.trim()))
    assert(stages.join() === '立项管理,实施管理,项目验收', `stages: ${stages}`)
    // The change request is filed under its category's stage.
    const change = await page.textContent('.document-templates-page__category[data-category="项目变更"]')
    assert(change.includes('研发项目变更申请表'), 'the change request is not under 项目变更')

    const box = '.template-row__enable[data-key="立项管理/立项报告/项目立项书.docx"]'
    assert(!(await page.isChecked(`${box} input`)), 'a new company has the application form enabled')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/v1/document-template-settings') && r.request().method() === 'PUT'),
      page.click(box),
    ])
    const settings = (await saved.json()).data
    assert(settings.template_keys.join() === '立项管理/立项报告/项目立项书.docx', `enabled: ${settings.template_keys}`)
    await page.waitForSelector(`${box}.is-checked`)

    // Upload a small .docx into 会议纪要 with a remark.
    const docx = await readFile(new URL('../../../backend/templates/blank.docx', import.meta.url))
    await page.click('[data-test="upload-open"]')
    await page.click('[data-test="upload-category"]')
    await page.click('.el-select-dropdown__item:has-text("会议纪要")')
    await page.setInputFiles('[data-test="upload-file"]', { name: '周例会纪要.docx', mimeType: 'application/octet-stream', buffer: docx })
    await page.fill('.document-templates-page__remark input', '每周一次')
    const [uploaded] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/v1/document-templates') && r.request().method() === 'POST'),
      page.click('[data-test="upload-submit"]'),
    ])
    const t = (await uploaded.json()).data
    assert(t.name === '周例会纪要' && t.category === '会议纪要' && t.remark === '每周一次', `uploaded: ${JSON.stringify(t)}`)
    const row = '.document-templates-page__category[data-category="会议纪要"] .el-table__row'
    await page.waitForSelector(`${row}:has-text("周例会纪要")`)
    await shot('document-templates')

    const [download] = await Promise.all([page.waitForEvent('download'), page.click(`${row}:has-text("周例会纪要") .template-row__download`)])
    assert(download.suggestedFilename() === '周例会纪要.docx', `file: ${download.suggestedFilename()}`)
    const got = await readFile(await download.path())
    assert(got.equals(docx), 'the downloaded file differs from the uploaded one')

    // The enabled set survives a reload.
    await page.reload()
    await page.waitForSelector(`${box}.is-checked`)
  })
}

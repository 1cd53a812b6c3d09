import { readFile } from 'node:fs/promises'

// Browser tests of the project list, the project form and the batch-number
// dialog. They run against a real server only, with E2E_PROJECT_ACCOUNT and
// E2E_PROJECT_PASSWORD: an account holding the module "project" in one
// organisation of its own, in which no project exists yet.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerProjectPageTests(test, h) {
  const account = process.env.E2E_PROJECT_ACCOUNT
  const password = process.env.E2E_PROJECT_PASSWORD
  if (!h.target || !account || !password) return
  const { assert } = h
  const year = new Date().getFullYear()

  async function logInForProjects(page, base) {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')
  }

  async function pickOptions(page, selectSelector, labels) {
    await page.click(selectSelector)
    for (const label of labels) {
      await page.click(`.el-select-dropdown:visible .el-select-dropdown__item:has-text("${label}")`)
    }
    await page.keyboard.press('Escape')
  }

  test('a project made in the form is listed as PRJ-<year>-01', async ({ page, base, shot }) => {
    await logInForProjects(page, base)
    await page.goto(`${base}/project/new`)
    await page.waitForSelector('.project-form input[name="name"]')
    await page.fill('.project-form input[name="name"]', '浏览器项目')
    await pickOptions(page, '.project-form__level', ['国家计划', '自主研发'])
    await pickOptions(page, '.project-form__field', ['新工艺'])
    // without a member register the manager picker stays usable and empty
    await page.click('.project-form__owner')
    await page.keyboard.press('Escape')
    await page.fill('.project-form__budget input', '1200.5')
    await shot('project-form')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/projects') && r.request().method() === 'POST'),
      page.click('.project-form button:has-text("保存")'),
    ])
    const sent = saved.request().postDataJSON()
    assert(sent.apply_category === '国家计划,自主研发' && sent.field_type === '新工艺' && sent.budget === 1200.5, `sent: ${JSON.stringify(sent)}`)
    const made = (await saved.json()).data
    assert(made.code === `PRJ-${year}-01`, `code: ${made.code}`)
    await page.waitForURL((u) => u.pathname === '/project')
    const row = await page.waitForSelector(`.project-list__table tr:has-text("PRJ-${year}-01")`)
    assert((await row.textContent()).includes('浏览器项目'), `row: ${await row.textContent()}`)
    await shot('project-list')

    // the status changes on the row
    await page.click(`.project-list__status[data-id="${made.id}"]`)
    const [status] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/api/v1/projects/${made.id}/status`)),
      page.click('.el-select-dropdown:visible .el-select-dropdown__item:has-text("实施中")'),
    ])
    assert((await status.json()).data.status === 'implementing', 'status not saved')

    // the edit form shows what was saved
    await page.goto(`${base}/project/${made.id}/edit`)
    await page.waitForSelector('.project-form .el-select__tags-text:has-text("自主研发")')
    assert((await page.inputValue('.project-form input[name="name"]')) === '浏览器项目', 'name not read back')
  })

  test('a filled import template is imported and listed', async ({ page, base, shot }) => {
    await logInForProjects(page, base)
    await page.goto(`${base}/project`)
    await page.waitForSelector('.project-list__import')
    await page.click('.project-list__import')
    await page.waitForSelector('.import-dialog .el-upload')
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.import-dialog__template')])
    assert(download.suggestedFilename() === '立项信息导入模板.csv', `file: ${download.suggestedFilename()}`)
    const template = await readFile(await download.path())
    assert(template.subarray(0, 3).equals(Buffer.from([0xef, 0xbb, 0xbf])), 'no byte-order mark')
    const filled = Buffer.concat([template, Buffer.from(',模板导入项目,地方计划,"2,000",新产品,应用研究,验收中,,2025/1/2,2025-12-31,从模板导入\n')])
    const input = '.import-dialog input[type="file"]'
    await page.setInputFiles(input, { name: '立项信息导入模板.csv', mimeType: 'text/csv', buffer: filled })
    await page.click('.import-dialog__start')
    const ok = await page.waitForSelector('.import-dialog__success')
    assert((await ok.textContent()).includes('共导入 1 个项目'), `result: ${await ok.textContent()}`)
    // the same file again names the project that exists
    await page.click('.import-dialog__start')
    const bad = await page.waitForSelector('.import-dialog__failure')
    assert((await bad.textContent()).includes('以下项目名称在当前公司已存在，不能重复导入：模板导入项目'), `failure: ${await bad.textContent()}`)
    await shot('project-import')
    await page.keyboard.press('Escape')
    const row = await page.waitForSelector('.project-list__table tr:has-text("模板导入项目")')
    assert((await row.textContent()).includes('2000'), `row: ${await row.textContent()}`)

    // the export holds the listed projects
    const [csv] = await Promise.all([page.waitForEvent('download'), page.click('.project-list__export')])
    assert(csv.suggestedFilename() === '立项信息导出.csv', `export: ${csv.suggestedFilename()}`)
    const text = (await readFile(await csv.path())).toString('utf8')
    assert(text.includes('模板导入项目') && text.includes('验收中'), `export: ${text.slice(0, 300)}`)
  })

  test('a batch number is generated in the dialog of the work-log list', async ({ page, base, shot }) => {
    await logInForProjects(page, base)
    const project = await page.evaluate(async () => {
      const headers = { Authorization: `Bearer ${sessionStorage.getItem('token')}`, 'Content-Type': 'application/json' }
      const org = sessionStorage.getItem('currentOrgId')
      if (org) headers['X-Org-ID'] = org
      const r = await fetch('/api/v1/projects', { method: 'POST', headers, body: JSON.stringify({ name: '批次号项目' }) })
      return (await r.json()).data
    })
    await page.goto(`${base}/project/${project.id}/worklogs`)
    await page.waitForSelector(`.project-head:has-text("${project.code}")`)
    await page.click('.worklog-list__batches')
    await page.waitForSelector('.batch-dialog__range')
    const yy = String(year % 100).padStart(2, '0')
    assert((await page.textContent('.batch-dialog__free')).includes('001-999'), 'no free range')
    await page.fill('.batch-dialog__seq input', '7')
    await page.waitForSelector(`.batch-dialog__code:has-text("SN${yy}007")`)
    const [made] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/api/v1/projects/${project.id}/batches`) && r.request().method() === 'POST'),
      page.click('.batch-dialog__generate'),
    ])
    const body = await made.json()
    assert(body.code === 0 && body.data.code === `SN${yy}007`, `made: ${JSON.stringify(body)}`)
    await page.waitForSelector(`.batch-dialog__list tr:has-text("SN${yy}007")`)
    await page.waitForSelector('.batch-dialog__range:has-text("001-006")')
    await page.waitForSelector('.batch-dialog__range:has-text("008-999")')
    await shot('project-batches')
  })

  test('a project name pasted longer than 255 characters is kept whole and refused by name; at 255 it saves', async ({ context, page, base, shot }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
    await logInForProjects(page, base)
    await page.goto(`${base}/project/new`)
    const name = '.project-form input[name="name"]'
    await page.waitForSelector(name)
    const item = page.locator('.project-form .el-form-item', { has: page.locator('input[name="name"]') })
    const sent = []
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/v1/projects') && sent.push(r))

    // A paste, as a user makes it: a browser cuts one into a field that carries maxlength.
    const long = '超长项目名称'.repeat(183) + '名称'
    await page.evaluate((text) => navigator.clipboard.writeText(text), long)
    await page.click(name)
    await page.keyboard.press('Control+V')
    assert((await page.inputValue(name)).length === 1100, `the field holds ${(await page.inputValue(name)).length} characters`)
    await item.locator('.el-input__count:has-text("1100 / 255")').waitFor()
    await item.locator('.el-form-item__error:has-text("项目名称不能超过 255 个字符")').waitFor()
    await page.click('.project-form button:has-text("保存")')
    await item.locator('.el-form-item__error:has-text("项目名称不能超过 255 个字符")').waitFor()
    await shot('project-form-long-name')
    assert(new URL(page.url()).pathname === '/project/new', `left the form: ${page.url()}`)
    assert(!(await page.isVisible('.el-message--success')), 'a success message is shown')

    // Cut to its limit by the user, it saves whole.
    const fits = long.slice(0, 255)
    await page.fill(name, fits)
    await item.locator('.el-input__count:has-text("255 / 255")').waitFor()
    await item.locator('.el-form-item__error').waitFor({ state: 'detached' })
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/projects') && r.request().method() === 'POST'),
      page.click('.project-form button:has-text("保存")'),
    ])
    assert(sent.length === 1, `${sent.length} creations sent`)
    const made = (await saved.json()).data
    assert(made?.name === fits, `saved name: ${String(made?.name).length} characters`)
    await page.waitForSelector('.el-message--success:has-text("已保存")')
  })
}

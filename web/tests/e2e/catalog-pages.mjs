import { readFile } from 'node:fs/promises'
import { join } from 'node:path'

// Browser tests of the three master-data catalogue pages (物料信息, 研发设备,
// 工序清单). They run against a real server only, with E2E_CATALOG_ACCOUNT and
// E2E_CATALOG_PASSWORD (an account holding the three catalogue keys in an
// organisation of its own, with empty catalogues) and E2E_CATALOG_FILES, a
// folder with materials.xlsx, equipments.xlsx and processes.xlsx written by
// openpyxl; processes.xlsx lists the equipment SB-<year>-01 twice.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerCatalogPageTests(test, h) {
  const account = process.env.E2E_CATALOG_ACCOUNT
  const password = process.env.E2E_CATALOG_PASSWORD
  const files = process.env.E2E_CATALOG_FILES
  if (!h.target || !account || !password || !files) return
  const { assert } = h
  const year = new Date().getFullYear()

  async function importFile(page, list, name, expected) {
    await page.click(`${list} .catalog-list__import`)
    await page.waitForSelector('.import-dialog .el-upload')
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.import-dialog__template')])
    assert(download.suggestedFilename().endsWith('导入模板.xlsx'), `template: ${download.suggestedFilename()}`)
    await page.setInputFiles('.import-dialog input[type="file"]', {
      name,
      mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      buffer: await readFile(join(files, name)),
    })
    await page.click('.import-dialog__start')
    const ok = await page.waitForSelector('.import-dialog__success')
    assert((await ok.textContent()).includes(expected), `import of ${name}: ${await ok.textContent()}`)
    await page.click('.import-dialog__close')
  }

  test('the catalogue pages create and import records, and a delete refused by its guard shows why', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')

    // 研发设备: a new one without code is numbered; then an import adds one more.
    // The menu lists the three pages under 基础资料.
    const menu = await page.textContent('.app-layout__menu')
    for (const label of ['物料信息', '研发设备', '工序清单']) assert(menu.includes(label), `menu lacks ${label}`)
    await page.goto(`${base}/master-data/equipments`)
    await page.click('.catalog-list--equipments .catalog-list__new')
    await page.waitForSelector('.catalog-form--equipments input[name="name"]')
    await page.fill('.catalog-form input[name="name"]', '烘箱')
    await page.fill('.catalog-form input[name="model"]', 'HX-1')
    await shot('equipment-form')
    await page.click('.catalog-form button:has-text("保存")')
    await page.waitForURL((u) => u.pathname === '/master-data/equipments')
    await page.waitForSelector(`.catalog-list__table tr:has-text("SB-${year}-01")`)
    await importFile(page, '.catalog-list--equipments', 'equipments.xlsx', '新增 1 条')
    await page.waitForSelector('.catalog-list__table tr:has-text("天平")')

    // 工序清单: the import names the oven twice; the form offers the equipment.
    await page.goto(`${base}/master-data/processes`)
    await importFile(page, '.catalog-list--processes', 'processes.xlsx', '共导入 1 条')
    const row = await page.waitForSelector('.catalog-list__table tr:has-text("烘干")')
    assert((await row.textContent()).includes('烘箱、烘箱'), `process row: ${await row.textContent()}`)
    await page.click('.catalog-list--processes .catalog-list__new')
    await page.waitForSelector('.catalog-form--processes input[name="code"]')
    await page.fill('.catalog-form input[name="code"]', 'P-2')
    await page.fill('.catalog-form input[name="name"]', '称量')
    await page.click('.catalog-form__equipment')
    await page.click('.el-select-dropdown:visible .el-select-dropdown__item:has-text("天平")')
    await page.keyboard.press('Escape')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/processes') && r.request().method() === 'POST'),
      page.click('.catalog-form button:has-text("保存")'),
    ])
    const made = (await saved.json()).data
    assert(JSON.stringify(made.equipment_names) === '["天平"]', `process: ${JSON.stringify(made)}`)
    await page.waitForSelector('.catalog-list__table tr:has-text("称量")')
    await shot('process-list')

    // 物料信息: created in the form, a repeated name refused with the form kept, then imported.
    await page.goto(`${base}/master-data/materials`)
    await page.click('.catalog-list--materials .catalog-list__new')
    await page.waitForSelector('.catalog-form--materials input[name="code"]')
    await page.fill('.catalog-form input[name="code"]', 'M-1')
    await page.fill('.catalog-form input[name="name"]', '螺栓')
    await page.click('.catalog-form button:has-text("保存")')
    await page.waitForSelector('.catalog-list__table tr:has-text("螺栓")')
    await page.click('.catalog-list--materials .catalog-list__new')
    await page.waitForSelector('.catalog-form--materials input[name="code"]')
    await page.fill('.catalog-form input[name="code"]', 'M-2')
    await page.fill('.catalog-form input[name="name"]', '螺栓')
    await page.click('.catalog-form button:has-text("保存")')
    const failure = await page.waitForSelector('.catalog-form__failure')
    assert((await failure.textContent()).includes('物料名称[螺栓]已存在，不能重复保存'), `failure: ${await failure.textContent()}`)
    assert((await page.inputValue('.catalog-form input[name="code"]')) === 'M-2', 'the form lost what was typed')
    await page.goto(`${base}/master-data/materials`)
    await importFile(page, '.catalog-list--materials', 'materials.xlsx', '新增 1 条，更新 1 条')
    await page.waitForSelector('.catalog-list__table tr:has-text("垫片")')

    // A material nothing uses is deleted.
    await page.click('.catalog-list__table tr:has-text("垫片") .catalog-list__delete')
    await page.click('.el-message-box__btns button:has-text("删除")')
    await page.waitForSelector('.el-message--success')
    await page.waitForSelector('.catalog-list__table tr:has-text("垫片")', { state: 'detached' })

    // The oven is used by the imported process: the refusal stays on the page.
    await page.goto(`${base}/master-data/equipments`)
    await page.click(`.catalog-list__table tr:has-text("SB-${year}-01") .catalog-list__delete`)
    await page.click('.el-message-box__btns button:has-text("删除")')
    const refusal = await page.waitForSelector('.catalog-list__refusal')
    const text = (await refusal.textContent()).trim()
    assert(
      text.includes('研发设备「烘箱」已被引用，不能删除：工序清单 1 条。请先在工序清单里去掉该设备，或删除相关研发日志后再删除。'),
      `refusal: ${text}`,
    )
    assert(await page.isVisible(`.catalog-list__table tr:has-text("SB-${year}-01")`), 'the refused record left the list')
    await shot('equipment-refused-delete')
  })
}

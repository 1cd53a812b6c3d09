// Browser tests of the material-document and inspection pages on the real server.
//
// They need E2E_MATDOCS_ACCOUNT and E2E_MATDOCS_PASSWORD: an account in one
// organisation holding the module project, which may create projects.
import { sessionApi } from './sheet-pages.mjs'

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerMaterialDocPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_MATDOCS_ACCOUNT
  const password = process.env.E2E_MATDOCS_PASSWORD
  if (!h.target || !account || !password) return

  async function newProject(page, base, name) {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')
    const created = await sessionApi(page, 'POST', '/projects', { name })
    assert(created.code === 0, `create: ${JSON.stringify(created)}`)
    return created.data.id
  }

  /** Confirms the open question box and waits for the state change and its picture. */
  async function effectWithSnapshot(page, id, kind) {
    await page.click('.sheet-state-bar__effect')
    const [effected, stored] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/${kind}/${id}/effect`)),
      page.waitForResponse((r) => r.url().endsWith(`/${kind}/${id}/snapshot`)),
      page.click('.el-message-box__btns button:has-text("确定")'),
    ])
    assert((await effected.json()).code === 0, 'effect refused')
    const snapshot = await stored.json()
    assert(snapshot.code === 0 && snapshot.data.snapshot_url.startsWith('/uploads/'), `snapshot: ${JSON.stringify(snapshot)}`)
    await page.waitForSelector('.sheet-state-bar__status[data-status="effective"]')
    await page.waitForSelector('.sheet-snapshot__image')
  }

  test('a receipt is saved, made effective with its picture, and 领料 turns it into an issue shown on the receipt', async ({ page, base, shot }) => {
    const project = await newProject(page, base, '收料浏览器项目')
    await page.goto(`${base}/project/${project}/material-docs/receipt`)
    await page.click('.material-doc-list__new')
    await page.waitForSelector('.material-doc-form__items')
    await page.fill('.material-doc-form__code input', 'M1')
    await page.fill('.material-doc-form__name input', '钢板')
    await page.fill('.material-doc-form__unit input', 'kg')
    await page.fill('.material-doc-form__qty input', '12')
    await page.fill('.material-doc-form__price input', '2')
    const [created] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/projects/${project}/material-docs`) && r.request().method() === 'POST'),
      page.click('.material-doc-form__save'),
    ])
    const sent = created.request().postDataJSON()
    assert(sent.doc_type === 'receipt' && sent.items[0].seq === 1 && !('amount' in sent.items[0]), `sent: ${JSON.stringify(sent)}`)
    const receipt = (await created.json()).data
    await page.waitForURL((u) => u.pathname.endsWith(`/material-docs/receipt/detail/${receipt.id}`))
    await page.waitForSelector('.material-doc-detail__items')
    assert((await page.textContent('.material-doc-detail__total')).trim() === '24', 'amount not 12 × 2')

    await effectWithSnapshot(page, receipt.id, 'material-docs')
    await shot('receipt-effective')

    await page.click('.material-doc-detail__issue')
    await page.waitForURL((u) => u.pathname.endsWith('/material-docs/issue/new'))
    await page.waitForSelector('.material-doc-form__source')
    assert((await page.textContent('.material-doc-form__source')).includes(receipt.code), 'source receipt not shown')
    assert((await page.inputValue('.material-doc-form__qty input')) === '12', 'preview quantity not taken')
    await page.fill('.material-doc-form__qty input', '5')
    const [issued] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/projects/${project}/material-docs`) && r.request().method() === 'POST'),
      page.click('.material-doc-form__save'),
    ])
    const body = issued.request().postDataJSON()
    assert(body.doc_type === 'issue' && body.parent_id === receipt.id, `issue sent: ${JSON.stringify(body)}`)
    const issue = (await issued.json()).data
    assert(issue && issue.parent_id === receipt.id, `issue: ${JSON.stringify(issue)}`)
    await page.waitForSelector('.material-doc-detail__source')

    await page.goto(`${base}/project/${project}/material-docs/receipt/detail/${receipt.id}`)
    const link = await page.waitForSelector('.material-doc-detail__issue-link')
    assert((await link.textContent()).trim() === issue.code, 'issue not listed on the receipt')
    await link.click()
    await page.waitForURL((u) => u.pathname.endsWith(`/material-docs/issue/detail/${issue.id}`))
    await page.waitForSelector(`.sheet-state-bar__title:has-text("发料单 ${issue.code}")`)
    assert((await page.textContent('.material-doc-detail__source')).includes(receipt.code), 'issue shows no source receipt')
    assert((await page.textContent('.material-doc-detail__total')).trim() === '10', 'issue amount not 5 × 2')
  }, { needsLogin: true })

  test('the inspection form ticks standards in the 4×4 grid, keeps a free one, and effect names the first gap', async ({ page, base, shot }) => {
    const project = await newProject(page, base, '检测浏览器项目')
    await page.goto(`${base}/project/${project}/inspection-docs`)
    await page.click('.inspection-list__new')
    await page.waitForSelector('.standard-grid')
    assert((await page.$$('.standard-grid__cell')).length === 16, 'not a 4×4 grid')
    assert((await page.$$('.standard-grid__extra')).length === 2, 'not two free slots')
    await page.click('.standard-grid td[data-standard="GB/T 18248"] .el-checkbox')
    await page.click('.standard-grid td[data-standard="ISO 11439"] .el-checkbox')
    await page.fill('.standard-grid__extra >> nth=1 >> input', 'Q/企标 9')
    await page.click('.inspection-form__materials .el-checkbox:has-text("6061 Al")')
    await page.click('.inspection-form__item')
    await page.click('.el-select-dropdown:visible .el-select-dropdown__item:has-text("拉伸试验")')
    await page.click('.inspection-form__standard')
    await page.click('.el-select-dropdown:visible .el-select-dropdown__item:has-text("ISO 6892-1")')
    await page.click('.inspection-form__conclusion')
    await page.click('.el-select-dropdown:visible .el-select-dropdown__item:has-text("不合格")')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/projects/${project}/inspection-docs`) && r.request().method() === 'POST'),
      page.click('.inspection-form__save'),
    ])
    const sent = saved.request().postDataJSON()
    assert(JSON.stringify(sent.exec_standards_extra) === '["","Q/企标 9"]', `extras: ${JSON.stringify(sent.exec_standards_extra)}`)
    assert(JSON.stringify(sent.items) === JSON.stringify([{ seq: 1, test_item: '拉伸试验', test_standard: 'ISO 6892-1', conclusion: 'unqualified' }]), `items: ${JSON.stringify(sent.items)}`)
    const doc = (await saved.json()).data
    await page.waitForURL((u) => u.pathname.endsWith(`/inspection-docs/detail/${doc.id}`))
    await page.waitForSelector('.inspection-detail__items')
    for (const standard of ['GB/T 18248', 'ISO 11439']) {
      assert(await page.$(`.standard-grid td[data-standard="${standard}"] .is-checked`), `${standard} not ticked`)
    }
    assert(!(await page.$('.standard-grid td[data-standard="EN 12257"] .is-checked')), 'an unchosen standard ticked')
    assert((await page.textContent('.standard-grid')).includes('Q/企标 9'), 'free standard lost')
    assert((await page.textContent('.inspection-detail__materials')).trim() === '6061 Al', 'materials lost')
    assert((await page.textContent('.inspection-detail__items')).includes('不合格'), 'conclusion not shown in Chinese')
    await shot('inspection-detail')

    await page.click('.sheet-state-bar__effect')
    await page.click('.el-message-box__btns button:has-text("确定")')
    await page.waitForSelector('.el-message--error:has-text("请先选择产品（取自本项目研发预估）")')
    assert(await page.$('.sheet-state-bar__status[data-status="draft"]'), 'no longer a draft')
  }, { needsLogin: true })
}

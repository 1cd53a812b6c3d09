// Browser tests of the estimate page. They run against a real server only, with
// E2E_MATERIALS_ACCOUNT, E2E_MATERIALS_PASSWORD and E2E_MATERIALS_PROJECT: an
// account holding the project key, granted that project, which has no estimate
// yet and one draft issue of 2 × M9 焊丝.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerMaterialPageTests(test, h) {
  const account = process.env.E2E_MATERIALS_ACCOUNT
  const password = process.env.E2E_MATERIALS_PASSWORD
  const project = process.env.E2E_MATERIALS_PROJECT
  if (!h.target || !account || !password || !project) return
  const { assert } = h

  test('on 研发预估 a product with a two-level BOM fills 材料超领预警, the issued-only material first as 超领', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/project/${project}/estimate`)
    await page.waitForSelector('.estimate .estimate__add')

    await page.fill('.estimate__creator input', '王工')
    await page.click('.estimate__add')
    await page.fill('.estimate__row .estimate__product-code input', 'P-1')
    await page.fill('.estimate__row .estimate__product-name input', '样机')
    await page.fill('.estimate__row .estimate__qty input', '10')
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/projects/${project}/estimate`)),
      page.click('.estimate__save'),
    ])
    await page.waitForSelector('.estimate__code')

    await page.click('.estimate__row .estimate__bom')
    await page.waitForSelector('.bom-editor .bom-editor__add')
    await page.click('.bom-editor__add')
    const first = page.locator('.bom-editor__row').nth(0)
    await first.locator('.bom-editor__code input').fill('M1')
    await first.locator('.bom-editor__name input').fill('钢板')
    await first.locator('.bom-editor__qty input').fill('2')
    await first.locator('.bom-editor__child').click()
    const child = page.locator('.bom-editor__row').nth(1)
    assert((await child.getAttribute('data-depth')) === '2', 'the child row is not one level down')
    await child.locator('.bom-editor__code input').fill('M2')
    await child.locator('.bom-editor__name input').fill('螺栓')
    await child.locator('.bom-editor__qty input').fill('3')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/bom')),
      page.click('.bom-editor__save'),
    ])
    const tree = JSON.parse(saved.request().postData() || '[]')
    assert(tree.length === 1 && tree[0].children?.[0]?.material_code === 'M2', `posted tree: ${saved.request().postData()}`)

    // 10 products need 20 of M1 and 30 of M2; M9 was issued without any need.
    await page.waitForFunction(() => document.querySelectorAll('.over-issue .over-issue__row').length === 3)
    const rows = await page.$$eval('.over-issue .over-issue__row', (trs) =>
      trs.map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent.trim())),
    )
    const brief = rows.map((r) => [r[0], r[4], r[5], r[7]].join(' '))
    assert(
      JSON.stringify(brief) === JSON.stringify(['M9 0 2 超领', 'M1 20 0 正常', 'M2 30 0 正常']),
      `over-issue rows: ${JSON.stringify(brief)}`,
    )
    await shot('estimate-over-issue')
  })
}

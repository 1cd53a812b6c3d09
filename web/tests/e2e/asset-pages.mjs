// Browser tests of the intangible-asset register and the order-number editor of
// the application sheet, on the real server.
//
// They need E2E_ASSETS_ACCOUNT and E2E_ASSETS_PASSWORD: an account in one
// organisation holding the modules project and finance.
import { sessionApi } from './sheet-pages.mjs'

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerAssetPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_ASSETS_ACCOUNT
  const password = process.env.E2E_ASSETS_PASSWORD
  if (!h.target || !account || !password) return

  const api = sessionApi

  test(
    'order numbers saved on the application sheet are offered for a new intangible asset, whose use the sheet then lists',
    async ({ page, base, shot }) => {
      await h.logIn(page, base, account, password)
      await page.waitForURL((u) => u.pathname !== '/login')
      await page.waitForSelector('.app-layout__menu')
      const created = await api(page, 'POST', '/projects', { name: '无形资产浏览器项目' })
      assert(created.code === 0, `create: ${JSON.stringify(created)}`)
      const id = created.data.id

      // The numbers are saved through their own route, exactly as typed.
      await page.goto(`${base}/project/${id}/application`)
      await page.waitForSelector('.order-number-editor__text textarea')
      await page.fill('.order-number-editor__text textarea', 'WX-01\nWX-02')
      const [saved] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/projects/${id}/order-numbers`) && r.request().method() === 'PUT'),
        page.click('.order-number-editor__save'),
      ])
      const reply = await saved.json()
      assert(reply.code === 0 && reply.data.order_numbers === 'WX-01\nWX-02', `save: ${JSON.stringify(reply)}`)
      assert((await page.textContent('.order-number-editor__usage')).includes('订单号暂未被使用'), 'usage not empty')

      // The register offers them; the new asset is listed with its amount.
      await page.goto(`${base}/finance/intangible-assets`)
      await page.waitForSelector('.intangible-asset-list__table')
      await page.click('.intangible-asset-list__new')
      await page.waitForSelector('.intangible-asset-dialog__form')
      await page.click('.intangible-asset-dialog__order')
      await page.click('.intangible-asset-dialog__order-popper .el-select-dropdown__item:has-text("WX-02")')
      await page.fill('.intangible-asset-dialog input[name="asset_name"]', '浏览器专利')
      await page.fill('.intangible-asset-dialog input[name="asset_code"]', 'ZL-E2E-1')
      await page.fill('.intangible-asset-dialog__amount input', '1234.5')
      await page.fill('.intangible-asset-dialog__date input', '2024-03-01')
      await page.press('.intangible-asset-dialog__date input', 'Enter')
      const [posted] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/finance/intangible-assets') && r.request().method() === 'POST'),
        page.click('.intangible-asset-dialog__save'),
      ])
      const asset = await posted.json()
      assert(asset.code === 0, `create asset: ${JSON.stringify(asset)}`)
      assert(asset.data.order_number === 'WX-02' && asset.data.amount === 1234.5 && asset.data.capitalization_date === '2024-03-01',
        `stored: ${JSON.stringify(asset.data)}`)
      await page.waitForSelector('.intangible-asset-list__table tr:has-text("ZL-E2E-1")')
      const row = await page.textContent('.intangible-asset-list__table tr:has-text("ZL-E2E-1")')
      assert(row.includes('1234.50') && row.includes('2024-03-01') && row.includes('浏览器专利'), `row: ${row}`)
      await shot('intangible-asset-list')

      // Back on the sheet the number shows its use, and dropping it is refused.
      await page.goto(`${base}/project/${id}/application`)
      await page.waitForSelector('.order-number-editor__usage tr:has-text("WX-02")')
      assert((await page.textContent('.order-number-editor__usage')).includes('无形资产登记 1 条'), 'use not listed')
      await page.fill('.order-number-editor__text textarea', 'WX-01')
      const [refused] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/projects/${id}/order-numbers`) && r.request().method() === 'PUT'),
        page.click('.order-number-editor__save'),
      ])
      const body = await refused.json()
      assert(body.code === 10001 && body.message.startsWith('订单号[WX-02]已被无形资产登记 1 条填写'), `refusal: ${JSON.stringify(body)}`)
      await page.waitForSelector('.el-message--error:has-text("不能删除")')
      await shot('order-number-in-use')
      const project = await api(page, 'GET', `/projects/${id}`)
      assert(project.data.order_numbers === 'WX-01\nWX-02', `changed: ${JSON.stringify(project.data.order_numbers)}`)
    },
  )
}

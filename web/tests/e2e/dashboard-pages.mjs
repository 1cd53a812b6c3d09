// Browser tests of 仪表盘 and the project overview, on the real server.
//
// They need E2E_DASHBOARD_ACCOUNT, E2E_DASHBOARD_PASSWORD and E2E_DASHBOARD_PROJECT: an
// account holding dashboard and project with a grant on that project, whose budget of
// 0.05 万元 was overrun by 612.5 yuan of R&D expense and whose effective work log names
// the signer 仪表盘甲, who has not signed (the server test seeds them).

/** True when the canvas under `selector` has at least one painted pixel. */
async function painted(page, selector) {
  return page.evaluate((sel) => {
    const canvas = document.querySelector(sel)
    if (!canvas || !canvas.width || !canvas.height) return false
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true
    return false
  }, selector)
}

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerDashboardPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_DASHBOARD_ACCOUNT
  const password = process.env.E2E_DASHBOARD_PASSWORD
  const id = process.env.E2E_DASHBOARD_PROJECT
  if (!h.target || !account || !password || !id) return

  test('the dashboard shows the overrun alert and draws its charts', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/`)
    await page.waitForSelector('.dashboard__alerts :text("仪表盘浏览器项目 项目花费已超预算 23%")')
    for (const chart of ['budget', 'ratio', 'progress']) {
      const sel = `.dashboard__chart--${chart} canvas`
      await page.waitForSelector(sel)
      await page.waitForFunction(
        (s) => {
          const c = document.querySelector(s)
          if (!c || !c.width) return false
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
          for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true
          return false
        },
        sel,
      )
      assert(await painted(page, sel), `the ${chart} chart is blank`)
    }
    const years = await page.evaluate(() => document.querySelector('.dashboard__year')?.textContent ?? '')
    assert(years.includes(String(new Date().getFullYear())), `year picker: ${years}`)
    await shot('dashboard')
  }, { needsLogin: true })

  test('the project overview lists the unsigned signer of an effective log', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/project/${id}`)
    await page.waitForSelector('.overview__unsigned :text("仪表盘甲")')
    const text = await page.textContent('.overview__signing')
    assert(text.includes('RZ-WEB-DASH') && text.includes('已签 0 / 1'), `signing card: ${text}`)
    await shot('project-overview')
  }, { needsLogin: true })
}

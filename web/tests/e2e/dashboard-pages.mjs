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

  test('a failed dashboard summary says so in its cards, shows none of its zeros, and 重新加载 brings its figures', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    // The summary fails as a server in trouble answers; the yearly views come from the server.
    let failing = true
    await page.route('**/api/v1/dashboard', (route) =>
      failing
        ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 10005, data: {}, message: '服务器内部错误' }) })
        : route.continue(),
    )
    await page.goto(`${base}/`)
    await page.waitForSelector('.dashboard__stage .figures-failed')
    await page.waitForSelector('.dashboard__total')
    await page.waitForSelector('.dashboard__progress-figures')
    const state = () =>
      page.evaluate(() => ({
        failed: document.querySelectorAll('.dashboard .figures-failed').length,
        stageValues: Array.from(document.querySelectorAll('.dashboard__stage .dashboard__value')).map((e) => e.textContent.trim()),
        text: document.querySelector('.dashboard').textContent,
        total: document.querySelector('.dashboard__total')?.textContent ?? '',
        staff: document.querySelector('.dashboard__progress-figures')?.textContent ?? '',
      }))
    const failed = await state()
    // Nine cards of the summary (four stages, the figures, the cost, the results, the alerts,
    // the budget chart) each say so, and none shows a zero it did not get.
    assert(failed.failed === 9, `failed parts: ${failed.failed}`)
    assert(failed.stageValues.length === 0, `stage figures: ${failed.stageValues}`)
    for (const zero of ['0.00', '项目数', '暂无预算或支出', '暂无超预算项目']) {
      assert(!failed.text.includes(zero), `"${zero}" on a page whose summary failed`)
    }
    assert(/合计 [\d.]+ 万元/.test(failed.total) && /研发人员 \d+/.test(failed.staff), `yearly views: ${failed.total} / ${failed.staff}`)
    await shot('dashboard-summary-failed')

    failing = false
    await page.click('.dashboard__stage .figures-failed__retry')
    await page.waitForSelector('.dashboard__alerts :text("仪表盘浏览器项目 项目花费已超预算 23%")')
    const loaded = await state()
    assert(loaded.failed === 0, `failed parts after 重新加载: ${loaded.failed}`)
    assert(loaded.stageValues.length === 4 && Number(loaded.stageValues[1]) >= 1, `stage figures: ${loaded.stageValues}`)
    assert(loaded.text.includes('研发费用（元）') && loaded.text.includes('612.50'), 'the figures after 重新加载')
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

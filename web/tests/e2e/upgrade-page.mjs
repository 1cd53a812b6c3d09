// Browser test of 系统升级 on a real server run by the launcher (./tamrel) with the test key.
//
// The upload really switches the server to another program, so this runs only when
// E2E_UPGRADE_PACKAGE names a signed ".upgrade" package of the version
// E2E_UPGRADE_VERSION, newer than the running E2E_UPGRADE_FROM, with E2E_UPGRADE_ACCOUNT
// and E2E_UPGRADE_PASSWORD of an account holding system_config. tests/upgrade_e2e_test.py
// starts such a launcher and runs this scenario alone against it.

/** The text of the value cell beside a label of the status descriptions. */
async function described(page, label) {
  return page.evaluate((l) => {
    const cell = [...document.querySelectorAll('.upgrade-page .el-descriptions__label')].find((e) => e.textContent.trim() === l)
    return cell?.nextElementSibling?.textContent.trim() ?? null
  }, label)
}

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerUpgradePageTests(test, h) {
  const { assert } = h
  const pkg = process.env.E2E_UPGRADE_PACKAGE
  const from = process.env.E2E_UPGRADE_FROM
  const version = process.env.E2E_UPGRADE_VERSION
  const account = process.env.E2E_UPGRADE_ACCOUNT
  const password = process.env.E2E_UPGRADE_PASSWORD
  if (!h.target || !pkg || !from || !version || !account || !password) return

  test('系统升级: an uploaded package shows 正在重启, then the new version and its record', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/system/upgrade`)
    await page.waitForSelector('.upgrade-page .el-descriptions')
    assert((await described(page, '当前版本')) === from, `current: ${await described(page, '当前版本')}`)
    assert((await described(page, '运行方式')) === '启动器', `run by: ${await described(page, '运行方式')}`)
    assert((await described(page, '发布签名公钥')) === '已配置', 'the test key is not configured')

    const [reply] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/upgrade/upload'), { timeout: 300_000 }),
      page.setInputFiles('[data-test="upgrade-file"]', pkg),
    ])
    const env = await reply.json()
    assert(env.code === 0 && env.data.phase === 'restarting' && env.data.version === version, `upload: ${JSON.stringify(env)}`)
    const task = page.locator('[data-test="upgrade-task"]')
    await task.filter({ hasText: '正在重启' }).waitFor()
    assert((await task.textContent()).includes(version), `task: ${await task.textContent()}`)
    const waiting = await page.locator('[data-test="upgrade-wait"]').textContent()
    assert(waiting.includes(`正在重启到 ${version}`), `waiting: ${waiting}`)
    await shot('upgrade-restarting')

    // The old server exits, the launcher backs up with it, starts the new program and
    // probes it; meanwhile the page waits for /health to report the new version.
    await page.locator('.el-message--success', { hasText: `已升级到 ${version}` }).waitFor({ timeout: 240_000 })
    await page.waitForFunction(
      (v) => {
        const cell = [...document.querySelectorAll('.upgrade-page .el-descriptions__label')].find((e) => e.textContent.trim() === '当前版本')
        return cell?.nextElementSibling?.textContent.trim() === v
      },
      version,
    )
    assert(!(await page.isVisible('[data-test="upgrade-wait"]')), 'still waiting after the new version answered')
    assert(!(await page.isVisible('[data-test="upgrade-task"]')), 'the new server shows a task')
    const first = await page.$$eval('.upgrade-page__history .el-table__body tr:first-child td', (tds) => tds.map((td) => td.textContent.trim()))
    assert(first[1] === from && first[2] === version && first[3] === '成功', `newest record: ${first}`)
    await shot('upgrade-done')
  })
}

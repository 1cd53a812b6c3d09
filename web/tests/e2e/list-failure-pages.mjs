// Browser tests of a list read that fails, on the real server: a list the server
// refuses, and a read cut because its session ended.
//
// E2E_LISTS_ACCOUNT, E2E_LISTS_PASSWORD and E2E_LISTS_PROJECT: an account in one
// organisation holding project, master_data, master_data_members,
// master_data_materials and permission_management, whose organisation has the member
// 列表张三 and the material 列表螺栓, and whose granted project E2E_LISTS_PROJECT
// (列表浏览器项目) holds the work log RZ-WEB-LIST of this year.
// E2E_CUT_ACCOUNT and E2E_CUT_PASSWORD: an account holding finance, whose password
// the test changes.
import { createServer } from 'node:http'
import { sessionApi } from './sheet-pages.mjs'

const BUSY = { status: 429, contentType: 'application/json', body: JSON.stringify({ code: 10008, data: {}, message: '服务器繁忙，请稍后重试' }) }

/**
 * A stand-in that answers every request with the headers and the first bytes of a
 * list, then drops the connection, as the server cuts a long reply.
 */
async function startCutter() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' })
    res.write('{"code":0,"data":[{"id":1,"summary":"', () => res.socket?.destroy())
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { url: `http://127.0.0.1:${server.address().port}/cut`, close: () => new Promise((resolve) => server.close(resolve)) }
}

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerListFailureTests(test, h) {
  const { assert } = h

  const account = process.env.E2E_LISTS_ACCOUNT
  const password = process.env.E2E_LISTS_PASSWORD
  const projectId = process.env.E2E_LISTS_PROJECT
  if (h.target && account && password && projectId) {
    const searchAgain = (page) => page.click('.list-frame__filters button:has-text("查询")')
    const pages = [
      { name: '研发人员', path: '/master-data/members', api: '/members', table: '.member-list__table', row: '列表张三', again: searchAgain },
      { name: '物料信息', path: '/master-data/materials', api: '/materials', table: '.catalog-list__table', row: '列表螺栓', again: searchAgain },
      { name: '自研项目', path: '/project', api: '/projects', table: '.project-list__table', row: '列表浏览器项目', again: searchAgain },
      { name: '用户', path: '/system/users', api: '/users', table: '.user-table', row: account, again: searchAgain },
      {
        name: '工作日志',
        path: `/project/${projectId}/worklogs`,
        api: `/projects/${projectId}/worklogs`,
        table: '.worklog-list__table',
        row: 'RZ-WEB-LIST',
        // Another period reads the list again.
        again: async (page) => {
          await page.click('.worklog-list__year')
          await page.getByRole('option', { name: '全部年份' }).click()
        },
      },
    ]

    test('a refused list says 加载失败 with 重新加载 and keeps the rows it showed, on 研发人员, 物料信息, 自研项目, 工作日志 and 用户', async ({ page, base, shot }) => {
      await h.logIn(page, base, account, password)
      await page.waitForURL((u) => u.pathname !== '/login')
      await page.waitForSelector('.app-layout__menu')
      for (const p of pages) {
        let refusing = true
        const asked = []
        const isList = (url) => url.pathname === `/api/v1${p.api}`
        const answer = (route) => {
          if (route.request().method() !== 'GET') return route.continue()
          asked.push(route.request().url())
          return refusing ? route.fulfill(BUSY) : route.continue()
        }
        await page.route(isList, answer)
        await page.goto(`${base}${p.path}`)

        // Nothing shown before: the table says why and offers to ask again; no count of nothing.
        const failed = `${p.table} .el-table__empty-text .list-failure`
        await page.waitForSelector(failed)
        const text = (await page.textContent(`${failed} .list-failure__text`)).trim()
        assert(text === '加载失败：服务器繁忙，请稍后重试', `${p.name}: ${text}`)
        const table = await page.textContent(p.table)
        assert(!table.includes('暂无'), `${p.name} reads as empty: ${table}`)
        const counts = await page.$$eval('.el-pagination__total', (els) => els.map((e) => e.textContent.trim()))
        assert(!counts.some((c) => /共\s*0\s*条/.test(c)), `${p.name} counts nothing: ${counts}`)
        await shot(`list-refused-${p.api.split('/').pop()}`)

        // 重新加载 brings the rows.
        refusing = false
        await page.click(`${failed} .list-failure__retry`)
        await page.waitForSelector(`${p.table} td:has-text("${p.row}")`)
        assert((await page.$$('.list-failure')).length === 0, `${p.name}: the failure stays after a read that succeeded`)

        // Refused again: the rows stay, the failure and 重新加载 above them.
        refusing = true
        const before = asked.length
        await p.again(page)
        await page.waitForSelector(`.list-failure:not(${p.table} .list-failure)`)
        assert(asked.length > before, `${p.name}: not asked again`)
        assert(await page.isVisible(`${p.table} td:has-text("${p.row}")`), `${p.name}: the rows shown were dropped`)
        const again = (await page.textContent('.list-failure')).trim()
        assert(again.startsWith('加载失败：服务器繁忙，请稍后重试') && again.includes('重新加载'), `${p.name}: ${again}`)
        await shot(`list-refused-kept-${p.api.split('/').pop()}`)
        await page.unroute(isList, answer)
      }
    }, { needsLogin: true })
  }

  const cutAccount = process.env.E2E_CUT_ACCOUNT
  const cutPassword = process.env.E2E_CUT_PASSWORD
  if (h.target && cutAccount && cutPassword) {
    test('a journal read cut off is a network error while the session holds, and once it has ended leads to the log-in page with [11002] 登录已失效', async ({ page, base, shot }) => {
      const cutter = await startCutter()
      try {
        await h.logIn(page, base, cutAccount, cutPassword)
        await page.waitForURL((u) => u.pathname !== '/login')
        await page.waitForSelector('.app-layout__menu')
        await page.goto(`${base}/finance/journal`)
        // A period without lines still has its opening row.
        await page.waitForSelector('.journal__table tr.journal__opening')
        const sessionChecks = []
        page.on('request', (r) => {
          if (new URL(r.url()).pathname === '/api/v1/auth/me') sessionChecks.push(r)
        })
        // Each read of the lines breaks off after its first bytes.
        await page.route((url) => url.pathname === '/api/v1/journal-entries', (route) => route.continue({ url: cutter.url }))
        const message = () => page.textContent('.el-message .api-error__text')

        // The session holds: the server says so, and the cut read is a network error.
        await page.click('.journal__search')
        await page.waitForSelector('.journal__table .list-failure')
        const held = (await page.textContent('.journal__table .list-failure__text')).trim()
        assert(held === '加载失败：无法连接服务器', `table: ${held}`)
        await page.waitForFunction(() => document.querySelector('.el-message .api-error__text')?.textContent === '[网络错误] 无法连接服务器')
        assert(sessionChecks.length === 1, `session checks: ${sessionChecks.length}`)
        assert(new URL(page.url()).pathname === '/finance/journal', `left the page: ${page.url()}`)

        // The session ends (its password changed elsewhere); the next cut read says so and ends at the log-in page.
        const changed = await sessionApi(page, 'PUT', '/auth/me/password', { old_password: cutPassword, new_password: `${cutPassword}-2` })
        assert(changed.code === 0, `password change: ${JSON.stringify(changed)}`)
        await page.click('.journal__search')
        await page.waitForURL((u) => u.pathname === '/login')
        await page.waitForFunction(() => document.querySelector('.el-message .api-error__text')?.textContent === '[11002] 登录已失效')
        assert(sessionChecks.length === 2, `session checks: ${sessionChecks.length}`)
        assert((await page.evaluate(() => sessionStorage.getItem('token'))) === null, 'the ended session is still in the tab')
        assert((await message()) === '[11002] 登录已失效', `message: ${await message()}`)
        await shot('journal-cut-session-ended')
      } finally {
        await cutter.close()
      }
    }, { needsLogin: true })
  }
}

// Browser tests of 数据备份 on the real server.
//
// They need E2E_BACKUP_ACCOUNT and E2E_BACKUP_PASSWORD: an account holding
// system_config, on a server whose only backup target is the local folder
// E2E_BACKUP_DIR (kept small: "keep" 3), with a passphrase and a schedule that
// does not fire during the run.
import { readFile, stat } from 'node:fs/promises'
import { join } from 'node:path'

const AGE_MAGIC = 'age-encryption.org/v1\n'

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerBackupPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_BACKUP_ACCOUNT
  const password = process.env.E2E_BACKUP_PASSWORD
  const folder = process.env.E2E_BACKUP_DIR
  if (!h.target || !account || !password || !folder) return

  const text = async (page, selector) => (await page.textContent(selector)).replace(/\s+/g, ' ').trim()

  /** Logs in and opens 数据备份, through the menu or by its address. */
  async function openPage(page, base, byMenu) {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')
    if (byMenu) {
      // The group may already be open when the first page shown lies in it.
      const entry = '.app-layout__menu .el-menu-item:has-text("数据备份")'
      if (!(await page.isVisible(entry))) await page.click('.app-layout__menu .el-sub-menu__title:has-text("系统配置")')
      await page.click(entry)
      await page.waitForURL((u) => u.pathname === '/system/backups')
    } else {
      await page.goto(`${base}/system/backups`)
    }
    await page.waitForSelector('.backup-page__targets tbody tr')
  }

  /** Clicks 下载 in the local files' row of `name` and gives the link issued and the download. */
  async function download(page, name) {
    const [issued, file] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/v1/backups/files/') && r.request().method() === 'POST'),
      page.waitForEvent('download'),
      page.click(`.backup-page__files tbody tr:has-text("${name}") button:has-text("下载")`),
    ])
    const url = (await issued.json())?.data?.url
    return { url, name: file.suggestedFilename(), bytes: await readFile(await file.path()) }
  }

  test(
    '立即备份 runs a backup shown while it runs and then in the history, and 下载 saves it by name',
    async ({ context, page, base, shot }) => {
      await openPage(page, base, true)
      // The settings as configured: scheduled but not before the next 29 February, encrypted.
      const settings = Object.fromEntries(
        await page.$$eval('.backup-page__settings .el-descriptions__label', (labels) =>
          labels.map((l) => [l.textContent.trim(), l.nextElementSibling?.textContent.trim()]),
        ),
      )
      const { 下次备份: next, ...rest } = settings
      assert(
        JSON.stringify(rest) === JSON.stringify({ 定时备份: '已启用', 计划: '0 3 29 2 *', 加密: '已加密', 包含配置文件: '否' }),
        `settings: ${JSON.stringify(settings)}`,
      )
      assert(/^\d{4}-02-29 03:00:00$/.test(next), `next run: ${next}`)
      const targets = await page.$$eval('.backup-page__targets tbody tr', (rows) =>
        rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent.trim())),
      )
      assert(JSON.stringify(targets) === JSON.stringify([['local', `local:${folder}`, '3']]), `targets: ${JSON.stringify(targets)}`)
      const filesBefore = await page.$$eval('.backup-page__files tbody tr', (rows) => rows.length)

      // A second tab, opened while nothing runs, still offers 立即备份.
      const other = await context.newPage()
      other.setDefaultTimeout(60_000)
      await openPage(other, base, false)

      const [began] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/backups/run') && r.request().method() === 'POST'),
        page.click('.backup-page button:has-text("立即备份")'),
      ])
      const run = (await began.json()).data
      assert(run?.status === 'running' && run.trigger === 'manual' && run.encrypted === true, `run: ${JSON.stringify(run)}`)
      await page.waitForSelector('.backup-page__running:has-text("备份进行中")')
      assert((await text(page, '.backup-page__running')).includes('(手动)'), 'the running run does not say 手动')
      assert(await page.isDisabled('.backup-page button:has-text("立即备份")'), '立即备份 stays enabled during the run')
      await shot('backups-running')

      // Encrypting, writing and reading the file back take seconds: the other tab's
      // request lands during the run and is refused.
      const [refused] = await Promise.all([
        other.waitForResponse((r) => r.url().endsWith('/api/v1/backups/run') && r.request().method() === 'POST'),
        other.click('.backup-page button:has-text("立即备份")'),
      ])
      assert((await refused.json()).code === 10008, `second run: ${await refused.text()}`)
      const message = await text(other, '.el-message--error')
      assert(message.includes('[10008]') && message.includes('已有备份正在进行,请稍后再试'), `message: ${message}`)
      await other.close()

      // The page polls until the run is over; nothing reloads it.
      await page.waitForSelector('.backup-page__running', { state: 'detached', timeout: 60_000 })
      assert(!(await page.isDisabled('.backup-page button:has-text("立即备份")')), '立即备份 stays disabled after the run')
      const history = await page.$$eval('.backup-page__history tbody tr', (rows) =>
        rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent.replace(/\s+/g, ' ').trim())),
      )
      assert(history.length >= 1, 'no history row')
      const [started, trigger, status, fileCell, sizeCell, targetCell] = history[0]
      assert(trigger === '手动' && status === '成功', `newest run: ${JSON.stringify(history[0])}`)
      const name = fileCell
      assert(/^tamrel-[A-Za-z0-9_.-]*\d{8}-\d{6}-[A-Za-z0-9_.-]+\.tar\.gz\.age$/.test(name), `file: ${name}`)
      // The id is the start in local time; the column shows the same second.
      const id = run.id
      const expectedStart = `${id.slice(0, 4)}-${id.slice(4, 6)}-${id.slice(6, 8)} ${id.slice(9, 11)}:${id.slice(11, 13)}:${id.slice(13, 15)}`
      assert(started === expectedStart, `started ${started}, run id ${id}`)
      assert(targetCell === `✓ local:${folder}`, `targets: ${targetCell}`)

      // The file lies in the folder; the page shows its size there and in the local files.
      const size = (await stat(join(folder, name))).size
      assert(size > 1024 && size < 1024 * 1024, `size ${size}`)
      const shown = `${(size / 1024).toFixed(1)} KB`
      assert(sizeCell === shown, `history size ${sizeCell}, file ${size}`)
      const files = await page.$$eval('.backup-page__files tbody tr', (rows) =>
        rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent.trim())),
      )
      assert(files.length === filesBefore + 1, `local files: ${JSON.stringify(files)}`)
      const listed = files.find((f) => f[0] === name)
      assert(listed && listed[1] === shown, `local file row: ${JSON.stringify(listed)}`)
      await shot('backups-done')

      // Each 下载 asks for a new one-time link; the browser saves the file under its name.
      const stored = await readFile(join(folder, name))
      const first = await download(page, name)
      const second = await download(page, name)
      for (const got of [first, second]) {
        assert(/^\/api\/v1\/backups\/download\?token=[A-Za-z0-9_-]{43}$/.test(got.url), `link: ${got.url}`)
        assert(got.name === name, `saved as ${got.name}, not ${name}`)
        assert(got.bytes.equals(stored), `the download (${got.bytes.length} bytes) differs from the file (${stored.length})`)
      }
      assert(first.url !== second.url, 'the second download reused the first link')
      assert(stored.subarray(0, AGE_MAGIC.length).toString('latin1') === AGE_MAGIC, 'the backup is not an age file')
    },
    { needsLogin: true },
  )
}

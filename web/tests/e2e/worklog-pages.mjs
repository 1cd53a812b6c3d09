// Browser test of the work-log pages and the phone signing on the real server.
//
// It needs E2E_WORKLOG_ACCOUNT and E2E_WORKLOG_PASSWORD: an account holding the
// module project in one organisation, granted the project E2E_WORKLOG_PROJECT_ID
// (order number WL-1), whose R&D register holds 日志张三 with 8 h of attendance on
// 2025-01-10 and 5.5 h already booked that day in another project's log; and
// E2E_WORKLOG_LOCKED_ID, a log of that project created by the account in a month
// closed by a stored labour-cost report.
import { sessionApi } from './sheet-pages.mjs'

/**
 * @param test the runner's test()
 * @param h { assert, logIn, touchStroke, target }
 */
export function registerWorklogPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_WORKLOG_ACCOUNT
  const password = process.env.E2E_WORKLOG_PASSWORD
  const projectId = process.env.E2E_WORKLOG_PROJECT_ID
  const lockedId = process.env.E2E_WORKLOG_LOCKED_ID
  if (!h.target || !account || !password || !projectId || !lockedId) return

  test(
    "a log filled with the day's figures is saved, made effective and signed on a phone; a closed month offers 「完善」",
    async ({ browser, page, base, shot }) => {
      await h.logIn(page, base, account, password)
      await page.waitForURL((u) => u.pathname !== '/login')
      await page.waitForSelector('.app-layout__menu')
      const home = `${base}/project/${projectId}/worklogs`

      // ---- fill: the day shows the attendance, the hours booked elsewhere and this log's
      await page.goto(`${home}/new`)
      await page.waitForSelector('.worklog-form__tasks')
      await page.fill('.worklog-form__date input', '2025-01-10')
      await page.keyboard.press('Enter')
      const person = '.worklog-form__budget-row[data-name="日志张三"]'
      await page.waitForSelector(`${person} .worklog-form__used:has-text("5.50")`)
      assert((await page.textContent(`${person} .worklog-form__work`)).trim() === '8.00', 'attendance not shown')
      await page.click('.worklog-form__order')
      await page.click('.worklog-form__order-popper .el-select-dropdown__item:has-text("WL-1")')
      await page.fill('.worklog-form__hours input', '2')
      await page.keyboard.press('Tab')
      await page.click('.worklog-form__operator')
      await page.click('.worklog-form__operator-popper .el-select-dropdown__item:has-text("日志张三")')
      await page.waitForSelector(`${person} .worklog-form__this:has-text("2.00")`)
      assert((await page.textContent(`${person} .worklog-form__remaining`)).trim() === '0.50', 'remaining hours wrong')
      await page.fill('textarea[name="work_content"]', '浏览器试制')
      await shot('worklog-form')
      const [created] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/api/v1/projects/${projectId}/worklogs`) && r.request().method() === 'POST'),
        page.click('.worklog-form__save'),
      ])
      const made = await created.json()
      assert(made.code === 0 && /^RZ-2025-\d{2,}$/.test(made.data.code), `create: ${JSON.stringify(made)}`)
      const id = made.data.id
      await page.waitForURL((u) => u.pathname.endsWith(`/worklogs/detail/${id}`))

      // ---- effect stores the picture of the sheet
      await page.waitForSelector('.worklog-sheet__operator:has-text("日志张三")')
      await page.click('.sheet-state-bar__effect')
      const [effected, stored] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/api/v1/worklogs/${id}/effect`)),
        page.waitForResponse((r) => r.url().endsWith(`/api/v1/worklogs/${id}/snapshot`)),
        page.click('.el-message-box__btns button:has-text("确定")'),
      ])
      assert((await effected.json()).code === 0, 'effect refused')
      const first = (await stored.json()).data?.snapshot_url
      assert(first?.startsWith('/uploads/'), `snapshot: ${first}`)
      await page.waitForSelector('.sheet-state-bar__status[data-status="effective"]')
      assert(!(await page.$('.worklog-detail__edit')), 'edit offered on an effective log')

      // ---- a link for the operator
      const [issued] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/api/v1/worklogs/${id}/sign-tasks`) && r.request().method() === 'POST'),
        page.click('.worklog-sign__issue[data-signer="日志张三"]'),
      ])
      const task = (await issued.json()).data
      assert(task.status === 'pending', `task: ${JSON.stringify(task)}`)
      await page.waitForSelector('.sign-link svg.qr-code path')
      const link = new URL((await page.textContent('.sign-link__url')).trim())
      assert(link.pathname === '/h5/worklog/sign' && /^[0-9a-f]{64}$/.test(link.searchParams.get('token') ?? ''), `link: ${link}`)
      await shot('worklog-sign-link')

      // ---- signing on a phone
      const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true })
      try {
        const tab = await phone.newPage()
        tab.setDefaultTimeout(60_000)
        await tab.goto(`${base}${link.pathname}${link.search}`)
        await tab.waitForSelector('.h5-worklog__signer')
        assert((await tab.textContent('.h5-worklog__signer')).trim() === '日志张三', 'not the operator to sign')
        assert((await tab.textContent('.worklog-sheet__code')).trim() === made.data.code, 'not the log to sign')
        // The pad lies below the sheet: bring it into view to draw on it.
        await tab.$eval('.signature-pad canvas', (el) => el.scrollIntoView({ block: 'center' }))
        const box = await (await tab.$('.signature-pad canvas')).boundingBox()
        const x = box.x + box.width * 0.5
        await h.touchStroke(tab, Array.from({ length: 24 }, (_, i) => [x + (i % 3) * 6, box.y + box.height * (0.15 + (0.7 * i) / 23)]))
        const [signed] = await Promise.all([
          tab.waitForResponse((r) => r.url().includes('/api/v1/h5/worklog/sign?') && r.request().method() === 'PUT'),
          tab.click('button:has-text("确认签字")'),
        ])
        assert((await signed.json()).data?.signed === true, 'not signed')
        const snapshot = signed.request().postDataJSON().snapshot
        assert(snapshot.startsWith('data:image/png;base64,'), 'no picture of the signed sheet')
        const width = await tab.evaluate(async (src) => {
          const img = new Image()
          img.src = src
          await img.decode()
          return img.naturalWidth
        }, snapshot)
        assert(width === 1300, `picture width ${width}`)
        await tab.waitForSelector('[data-state="done"]')
        await shot('worklog-h5-done', tab)
      } finally {
        await phone.close()
      }

      // ---- the log shows the signature and the phone's picture
      await page.click('.sign-link button:has-text("关闭")')
      await page.waitForSelector('.worklog-sign__status[data-signer="日志张三"][data-status="signed"]')
      await page.waitForSelector('.worklog-sheet__signer[data-signer="日志张三"][data-signed="true"] img')
      const now = (await sessionApi(page, 'GET', `/worklogs/${id}`)).data.work_log
      assert(now.signer_signed === 1 && now.snapshot_url.startsWith('/uploads/') && now.snapshot_url !== first, `log: ${JSON.stringify(now).slice(0, 300)}`)
      await page.waitForSelector(`.sheet-snapshot__image[src="${now.snapshot_url}"]`)
      await shot('worklog-signed')

      // ---- a closed month: 「完善」 in place of 编辑
      await page.goto(`${home}/detail/${lockedId}`)
      await page.waitForSelector('.worklog-detail__locked')
      assert(await page.isVisible('.worklog-detail__improve'), 'no 完善')
      assert(!(await page.$('.worklog-detail__edit')) && !(await page.$('.sheet-state-bar__effect')), 'edit or effect offered in a closed month')
      await page.click('.worklog-detail__improve')
      await page.waitForSelector('.worklog-form__improve')
      assert(await page.isDisabled('.worklog-form__hours input'), 'hours editable in a closed month')
      await shot('worklog-improve')
    },
    { needsLogin: true },
  )
}

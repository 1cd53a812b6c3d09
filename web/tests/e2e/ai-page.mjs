// Browser test of the AI page against a real server whose review section points at the
// stand-in review service of the server tests. It runs only with E2E_AI_ACCOUNT and
// E2E_AI_PASSWORD: an account holding the module "ai" in one organisation.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerAIPageTests(test, h) {
  const account = process.env.E2E_AI_ACCOUNT
  const password = process.env.E2E_AI_PASSWORD
  if (!h.target || !account || !password) return
  const { assert } = h

  test('an audit upload on /ai shows its progress until it completes, then the summary, the inline PDF and a docx export', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/ai`)
    await page.waitForSelector('.ai-card--audit .ai-card__file button:not([disabled])')
    // the three sample reports are served from the client
    for (const src of await page.$$eval('.ai-card__sample', (els) => els.map((e) => e.getAttribute('src')))) {
      const r = await page.request.get(`${base}${src}`)
      assert(r.ok() && (await r.body()).subarray(0, 5).toString() === '%PDF-', `sample ${src}`)
    }
    await shot('ai-page')

    await page.fill('.ai-card--audit .ai-card__project input', '浏览器预审项目')
    await page.setInputFiles('.ai-card--audit .ai-card__file input[type="file"]', {
      name: '立项书.pdf',
      mimeType: 'application/pdf',
      buffer: Buffer.from('%PDF-1.4 browser upload'),
    })
    const chosen = await page.textContent('.ai-card--audit .file-picker__names')
    assert(chosen.trim() === '立项书.pdf', `the picker shows: ${chosen}`)
    const [sent] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/ai-analyses/audit-reviews')),
      page.click('.ai-card--audit .ai-card__submit'),
    ])
    // The request id reaches the review service in the idempotency key: the server test checks it.
    const made = (await sent.json()).data
    assert(made.status === 'queued' && made.project_name === '浏览器预审项目' && made.analysis_type === 'tax_risk', `made: ${JSON.stringify(made)}`)

    // the drawer follows the review: each read advances it until it is done
    await page.waitForSelector('.ai-detail__status')
    const seen = new Set()
    const deadline = Date.now() + 60_000
    while (Date.now() < deadline) {
      const status = (await page.textContent('.ai-detail__status'))?.trim()
      const progress = await page.getAttribute('.ai-detail__progress', 'data-progress')
      seen.add(`${status} ${progress}`)
      if (status === '已完成') break
      await page.waitForTimeout(200)
    }
    assert(seen.has('检测中 30') && seen.has('检测中 70') && seen.has('已完成 100'), `seen: ${[...seen].join(', ')}`)
    const content = await page.textContent('.ai-detail__content')
    assert(content.includes('综合风险等级：高；发现 2 项，其中高风险 1 项；AI 执行状态：已完成'), `content: ${content}`)
    assert(content.includes('1. 【高】研发目标缺少量化指标'), `content: ${content}`)
    assert((await page.textContent('.ai-detail__warning')).includes('页面扫描件较多'), 'warning')
    const frame = await page.waitForSelector('iframe.ai-detail__pdf')
    assert((await frame.getAttribute('src')).startsWith('blob:'), 'pdf shown from a blob')
    await shot('ai-detail')

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.ai-detail__export-docx')])
    assert(download.suggestedFilename() === '浏览器预审项目-研发内容税务风险检测.docx', `file: ${download.suggestedFilename()}`)

    // the list shows the finished analysis
    await page.keyboard.press('Escape')
    const status = await page.waitForSelector(`.ai-page__status[data-id="${made.id}"]`)
    assert((await status.textContent()).trim() === '已完成', 'list status')
  })
}

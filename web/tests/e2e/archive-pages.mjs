// Browser tests of attachments and archives on the real server.
//
// They need E2E_ARCHIVE_ACCOUNT, E2E_ARCHIVE_PASSWORD and E2E_ARCHIVE_MEMBER_ID:
// an account of one organisation holding the modules archive, master_data and
// master_data_members, and a member of that organisation without attachments.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerArchivePageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_ARCHIVE_ACCOUNT
  const password = process.env.E2E_ARCHIVE_PASSWORD
  const memberId = Number(process.env.E2E_ARCHIVE_MEMBER_ID)
  if (!h.target || !account || !password || !memberId) return

  test(
    'a PDF attached to a member is bound into a personnel archive, shown in its preview, and the archive deleted',
    async ({ page, base, shot, snapshotScript }) => {
      await h.logIn(page, base, account, password)
      await page.waitForURL((u) => u.pathname !== '/login')
      await page.waitForSelector('.app-layout__menu')

      // The PDF is made in the browser from a sheet on the page, as the report action does.
      await page.addScriptTag({ content: snapshotScript })
      const pdf = await page.evaluate(async () => {
        const el = document.createElement('div')
        el.style.cssText = 'position:absolute;left:0;top:0;width:600px;padding:16px;background:#fff;color:#000'
        el.innerHTML = '<h3>研发人员档案</h3><table border="1"><tr><td>姓名</td><td>档案成员</td></tr></table>'
        document.body.appendChild(el)
        const blob = await window.tamrelPdf.elementToPdf(el)
        el.remove()
        const bytes = new Uint8Array(await blob.arrayBuffer())
        let bin = ''
        for (const b of bytes) bin += String.fromCharCode(b)
        // The page picture must show the sheet's text, not a blank page.
        const start = bin.indexOf('\xff\xd8\xff')
        const end = bin.indexOf('\nendstream', start)
        const img = await createImageBitmap(new Blob([bytes.slice(start, end)], { type: 'image/jpeg' }))
        const c = document.createElement('canvas')
        c.width = img.width
        c.height = img.height
        const ctx = c.getContext('2d')
        ctx.drawImage(img, 0, 0)
        const { data } = ctx.getImageData(0, 0, c.width, c.height)
        let dark = 0
        for (let i = 0; i < data.length; i += 4) if (data[i] < 80 && data[i + 1] < 80 && data[i + 2] < 80) dark++
        return { base64: btoa(bin), dark }
      })
      const buffer = Buffer.from(pdf.base64, 'base64')
      assert(buffer.subarray(0, 8).toString('latin1') === '%PDF-1.4' && buffer.includes('/DCTDecode'), 'not a PDF of a picture')
      assert(pdf.dark > 200, `the PDF's page is blank (${pdf.dark} dark pixels)`)

      await page.goto(`${base}/master-data/members/${memberId}/edit`)
      await page.click('.member-form .attachment-button')
      await page.waitForSelector('.attachment-dialog .attachment-dialog__table')
      const [uploaded] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/attachments') && r.request().method() === 'POST'),
        page.setInputFiles('.attachment-dialog__input', { name: '入职资料.pdf', mimeType: 'application/pdf', buffer }),
      ])
      const attachment = (await uploaded.json()).data
      assert(/^\/uploads\/[0-9a-f-]{36}\.pdf$/.test(attachment.file_url), `stored as ${attachment.file_url}`)
      await page.waitForSelector('.attachment-dialog td:has-text("入职资料.pdf")')
      const size = await page.textContent('.attachment-dialog .el-table__row td:nth-child(2)')
      assert(/^\d+(\.\d) (B|KB)$/.test(size.trim()), `size: ${size}`)
      await shot('attachments-dialog')
      await page.keyboard.press('Escape')

      await page.goto(`${base}/archive`)
      await page.waitForSelector('.archive-home__category--personnel')
      const names = await page.$$eval('.archive-home__name', (els) => els.map((e) => e.textContent.trim()))
      assert(names.join() === '高企档案,加计扣除档案,知识产权档案,会计档案,人事档案,自定义报表档案', `categories: ${names}`)
      await page.click('.archive-home__category--personnel')
      await page.waitForURL((u) => u.pathname === '/archive/category/personnel')
      await page.click('.archive-category__bind')
      await page.click('.archive-bind__members')
      await page.click('.el-select-dropdown__item:has-text("档案成员")')
      await page.keyboard.press('Escape')
      const [bound] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/archives') && r.request().method() === 'POST'),
        page.click('.archive-bind__submit'),
      ])
      const result = (await bound.json()).data
      assert(result.archives?.length === 1 && result.skipped.length === 0, `bound: ${JSON.stringify(result)}`)
      const code = result.archives[0].code
      assert(/^DA-\d{4}-01$/.test(code), `code ${code}`)
      await page.waitForSelector(`.archive-category__table td:has-text("${code}")`)
      await shot('archive-category')

      await page.click('.archive-category__preview')
      await page.waitForURL((u) => /^\/archive\/\d+\/preview$/.test(u.pathname))
      await page.waitForSelector('.archive-preview__category:has-text("研发人员附件")')
      const frame = await page.waitForSelector('iframe.archive-preview__pdf')
      assert((await frame.getAttribute('src')) === attachment.file_url, 'the preview shows another file')
      const served = await page.evaluate(async (url) => {
        const r = await fetch(url)
        return { status: r.status, type: r.headers.get('content-type') }
      }, attachment.file_url)
      assert(served.status === 200 && served.type?.startsWith('application/pdf'), `served: ${JSON.stringify(served)}`)
      await shot('archive-preview')

      await page.click('.archive-preview button:has-text("返回")')
      await page.waitForURL((u) => u.pathname === '/archive/category/personnel')
      await page.click('.archive-category__delete')
      const [deleted] = await Promise.all([
        page.waitForResponse((r) => /\/api\/v1\/archives\/\d+$/.test(r.url()) && r.request().method() === 'DELETE'),
        page.click('.el-message-box button:has-text("删除")'),
      ])
      assert(deleted.ok(), `delete answered ${deleted.status()}`)
      await page.waitForSelector('.archive-category__table .el-table__empty-text')
      // The member's attachment still holds the file.
      const kept = await page.evaluate((url) => fetch(url).then((r) => r.status), attachment.file_url)
      assert(kept === 200, `file after the archive's delete: ${kept}`)
    },
  )
}

// Browser tests of the R&D personnel pages on the real server.
//
// They need E2E_MEMBERS_ACCOUNT and E2E_MEMBERS_PASSWORD: an account in one
// organisation holding the modules master_data and master_data_members.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, touchStroke, target }
 */
export function registerMemberPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_MEMBERS_ACCOUNT
  const password = process.env.E2E_MEMBERS_PASSWORD
  if (!h.target || !account || !password) return

  test(
    'a member made in the form signs on a phone through the QR link and the signature shows valid',
    async ({ browser, page, base, shot }) => {
      await h.logIn(page, base, account, password)
      await page.waitForURL((u) => u.pathname !== '/login')
      await page.waitForSelector('.app-layout__menu')

      await page.goto(`${base}/master-data/members/new`)
      await page.waitForSelector('.member-form input[name="name"]')
      await page.fill('.member-form input[name="name"]', '浏览器成员')
      await page.fill('.member-form input[name="id_card"]', ' 1101 0119 90x ')
      const [created] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/members') && r.request().method() === 'POST'),
        page.click('.member-form button:has-text("保存")'),
      ])
      const made = (await created.json()).data
      assert(/^MBR-\d{4}-\d{2,}$/.test(made.code) && made.id_card === '1101011990X', `created: ${JSON.stringify(made)}`)
      await page.waitForURL((u) => u.pathname === '/master-data/members')
      await page.waitForSelector(`.member-list__table td:has-text("${made.code}")`)
      await shot('members-list')

      await page.goto(`${base}/master-data/members/${made.id}/edit`)
      await page.waitForSelector('.member-form .signature-view[data-state="none"]')
      const [issued] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith(`/api/v1/members/${made.id}/sign-tokens`) && r.request().method() === 'POST'),
        page.click('.member-form__sign-link'),
      ])
      const reply = (await issued.json()).data
      await page.waitForSelector('.sign-link svg.qr-code path')
      const link = new URL((await page.textContent('.sign-link__url')).trim())
      assert(link.pathname === '/h5/member-sign' && link.searchParams.get('token') === reply.token, `link: ${link}`)
      await shot('members-sign-link')

      const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true })
      try {
        const tab = await phone.newPage()
        tab.setDefaultTimeout(60_000)
        await tab.goto(`${base}${link.pathname}${link.search}`)
        await tab.waitForSelector('.h5-sign__name')
        assert((await tab.textContent('.h5-sign__name')).trim() === '浏览器成员', 'not the member to sign')
        assert((await tab.textContent('.h5-frame__header')).includes('研发人员签名'), 'not the member page')
        const box = await (await tab.$('.signature-pad canvas')).boundingBox()
        const x = box.x + box.width * 0.5
        await h.touchStroke(tab, Array.from({ length: 24 }, (_, i) => [x + (i % 3) * 6, box.y + 60 + i * 16]))
        const [saved] = await Promise.all([
          tab.waitForResponse((r) => r.url().includes('/api/v1/h5/member-sign?') && r.request().method() === 'PUT'),
          tab.click('button:has-text("提交签名")'),
        ])
        assert((await saved.json()).data?.signature_valid === true, 'the signature is not valid')
        await tab.waitForSelector('[data-state="done"]')
        await shot('members-h5-done', tab)
        await tab.reload()
        await tab.waitForSelector('[data-state="used"]')
      } finally {
        await phone.close()
      }

      // Closing the dialog reads the member again: the reserved signature is valid.
      await page.click('.sign-link button:has-text("关闭")')
      await page.waitForSelector('.member-form .signature-view[data-state="valid"] img')
      await page.goto(`${base}/master-data/members`)
      await page.waitForSelector('.member-list__signature[data-state="valid"]')
      await shot('members-list-signed')
    },
  )
}

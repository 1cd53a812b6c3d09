// Browser tests of a project's documents on the real server with a fake document-server
// gateway.
//
// They need E2E_PROJDOCS_ACCOUNT, E2E_PROJDOCS_PASSWORD and E2E_PROJDOCS_PROJECT_ID: an
// account holding the module project, granted that project (code E2E_PROJDOCS_CODE) of
// an organisation whose company has enabled the template 项目立项书; the server's
// document storage is local and its gateway a stand-in whose api.js records the editor
// configuration it is handed in window.__docEditorConfig.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerProjectDocumentPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_PROJDOCS_ACCOUNT
  const password = process.env.E2E_PROJDOCS_PASSWORD
  const projectId = process.env.E2E_PROJDOCS_PROJECT_ID
  const code = process.env.E2E_PROJDOCS_CODE
  if (!h.target || !account || !password || !projectId || !code) return

  test(
    'an application document is created online from 项目立项书 and opened in the editor; an upload is finalised and reverted',
    async ({ page, base, shot }) => {
      await h.logIn(page, base, account, password)
      await page.waitForURL((u) => u.pathname !== '/login')
      await page.waitForSelector('.app-layout__menu')
      const list = `${base}/project/${projectId}/documents/${encodeURIComponent('立项报告')}`
      await page.goto(list)
      await page.waitForSelector('.project-docs__title:has-text("立项管理 / 立项报告")')
      await page.waitForSelector('.project-docs__online')

      // Online creation from the enabled template.
      await page.click('.project-docs__online')
      await page.click('.project-docs__template')
      await page.click('.el-select-dropdown__item:has-text("项目立项书")')
      const [created] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/documents/online') && r.request().method() === 'POST'),
        page.click('.project-docs__create'),
      ])
      const doc = (await created.json()).data
      assert(doc && doc.name === `${code}-项目立项书` && doc.create_mode === '在线' && doc.status === 'draft',
        `created ${JSON.stringify(doc)}`)
      await page.waitForSelector(`.project-docs__table td:has-text("${code}-项目立项书")`)
      await shot('project-documents')

      // The editor page hands the gateway's configuration to the document server's script.
      const row = page.locator('.project-docs__table .el-table__body tr', { hasText: `${code}-项目立项书` })
      await row.locator('.project-docs__edit').click()
      await page.waitForURL((u) => u.pathname.endsWith(`/edit/${doc.id}`))
      await page.waitForSelector('.fake-doc-editor')
      const seen = await page.evaluate(() => window.__docEditorConfig)
      const cfg = JSON.stringify(seen)
      assert(seen?.document?.title === `${code}-项目立项书.docx`, `config of another document: ${cfg}`)
      assert(seen?.editorConfig?.mode !== 'view', `a draft opened read-only: ${cfg}`)
      assert(typeof seen?.events?.onDownloadAs === 'function' || cfg.includes('"events"'), `no event handlers: ${cfg}`)
      await page.waitForSelector('.doc-editor__pdf:has-text("另存为 PDF")')
      await page.click('.doc-editor__back')
      await page.waitForURL((u) => decodeURIComponent(u.pathname).endsWith('/documents/立项报告'))

      // An upload, finalised and reverted.
      const [uploaded] = await Promise.all([
        page.waitForResponse((r) => /\/projects\/\d+\/documents$/.test(r.url()) && r.request().method() === 'POST'),
        page.setInputFiles('.project-docs__file', { name: '评审纪要.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') }),
      ])
      const up = (await uploaded.json()).data
      assert(up.name === '评审纪要.pdf' && up.code === '评审纪要.pdf' && up.create_mode === '上传' && /^\/uploads\//.test(up.file_url),
        `uploaded ${JSON.stringify(up)}`)
      assert(up.size === '15 B' && up.creator, `size/creator ${up.size} ${up.creator}`)
      const upRow = page.locator('.project-docs__table .el-table__body tr', { hasText: '评审纪要.pdf' })
      await upRow.waitFor()
      await upRow.locator('.project-docs__finalize').click()
      await page.click('.el-message-box__btns button:has-text("截稿")')
      await upRow.locator('.project-docs__status:has-text("已截稿")').waitFor()
      assert((await upRow.locator('.project-docs__delete').count()) === 0, 'a final document offers delete')
      await upRow.locator('.project-docs__revert').click()
      await page.click('.el-message-box__btns button:has-text("撤回")')
      await upRow.locator('.project-docs__status:has-text("草稿")').waitFor()
    },
  )
}

import { readFile } from 'node:fs/promises'

// Browser tests of the form-settings, code-rule and approval-flow pages.
//
// Against a real server they need E2E_FORMS_ACCOUNT and E2E_FORMS_PASSWORD: an
// account in two organisations holding system_config, project,
// permission_management and master_data_code_rules.

/**
 * @param test the runner's test()
 * @param h { assert, logIn, chooseOrganization, mockAccount, target }
 */
export function registerAdminPageTests(test, h) {
  const { assert } = h
  const formsAccount = h.target ? process.env.E2E_FORMS_ACCOUNT : h.mockAccount.account
  const formsPassword = h.target ? process.env.E2E_FORMS_PASSWORD : h.mockAccount.password

  // The account of these cases: in two organisations, holding system_config,
  // project, permission_management and master_data_code_rules.
  async function logInForForms(page, base) {
    await h.logIn(page, base, formsAccount, formsPassword)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.waitForSelector('.app-layout__menu')
  }

  const projectMenuText = async (page) => (await page.textContent('.project-layout__menu')).replace(/\s+/g, ' ')

  test(
    'switching a form off in 单据配置 marks it （已停用） for that organisation only',
    async ({ page, base, shot }) => {
      await logInForForms(page, base)
      const orgs = await page.evaluate(async () => {
        const headers = { Authorization: `Bearer ${sessionStorage.getItem('token')}` }
        const org = sessionStorage.getItem('currentOrgId')
        if (org) headers['X-Org-ID'] = org
        const me = (await (await fetch('/api/v1/auth/me', { headers })).json()).data
        return { current: me.organization, all: me.organizations }
      })
      const other = orgs.all.find((o) => o.id !== orgs.current.id)
      assert(other, `the account is in one organisation only: ${JSON.stringify(orgs)}`)

      await page.goto(`${base}/system/forms`)
      await page.waitForSelector('.form-row__switch[data-form="material_issue"]')
      const required = await page.$('.form-row__switch[data-form="project_application"]')
      assert((await required.getAttribute('class')).includes('is-disabled'), 'the required form can be switched')
      const issue = '.form-row__switch[data-form="material_issue"]'
      assert((await page.getAttribute(issue, 'class')).includes('is-checked'), 'the issue form starts off')
      const [saved, reread] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/form-settings/material_issue') && r.request().method() === 'PUT'),
        page.waitForResponse((r) => r.url().endsWith('/api/v1/form-settings/current') && r.request().method() === 'GET'),
        page.click(issue),
      ])
      const body = await saved.json()
      assert(body.code === 0 && body.data.enabled === false, `save: ${JSON.stringify(body)}`)
      assert(saved.request().postDataJSON().enabled === false, 'sent enabled')
      assert((await reread.json()).code === 0, 'settings not read again')
      await page.waitForFunction((sel) => !document.querySelector(sel).className.includes('is-checked'), issue)
      await shot('forms-page')

      await page.goto(`${base}/project/1/material-docs/issue`)
      await page.waitForSelector('.project-layout__menu')
      let menu = await projectMenuText(page)
      assert(menu.includes('发料单（已停用）'), `menu: ${menu}`)
      assert(!menu.includes('收料单（已停用）'), `other forms marked: ${menu}`)
      assert((await page.textContent('.project-layout__page')).includes('该公司未开通此单据'), 'no notice on the page')
      await shot('forms-menu-off')

      await h.chooseOrganization(page, other.name)
      await page.goto(`${base}/project/1/material-docs/issue`)
      await page.waitForSelector('.project-layout__menu')
      menu = await projectMenuText(page)
      assert(menu.includes('发料单') && !menu.includes('发料单（已停用）'), `the other organisation's menu: ${menu}`)
      assert(!(await page.textContent('.project-layout__page')).includes('该公司未开通此单据'), 'notice in the other organisation')
    },
    { needsLogin: true, needsFormsAccount: !!h.target },
  )

  test(
    'a two-step approval flow made on the page is listed with its steps',
    async ({ page, base, shot }) => {
      await logInForForms(page, base)
      await page.goto(`${base}/system/approval-flows`)
      await page.waitForSelector('.approval-flow-list__table')
      await page.click('.approval-flow-list__new')
      const dialog = '.approval-flow-dialog'
      await page.waitForSelector(`${dialog} input[name="flow_name"]`)
      const name = `发料两级审批${Date.now() % 100000}`
      await page.fill(`${dialog} input[name="flow_name"]`, name)
      await page.click(`${dialog} .approval-flow-dialog__doc-type`)
      await page.click('.el-select-dropdown__item:visible:has-text("发料单")')
      // Step 1 starts as the initiator; step 2 is a role.
      await page.click(`${dialog} .approval-flow-dialog__add`)
      await page.click(`${dialog} .node-row[data-seq="2"] .node-row__type`)
      await page.click('.el-select-dropdown__item:visible:has-text("角色")')
      await page.click(`${dialog} .node-row[data-seq="2"] .node-row__approver`)
      const option = await page.waitForSelector('.node-row__approver-popper .el-select-dropdown__item .node-row__option-name')
      const roleName = (await option.textContent()).trim()
      await option.click()
      const [created] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/approval-flows') && r.request().method() === 'POST'),
        page.click(`${dialog} .approval-flow-dialog__save`),
      ])
      const sent = created.request().postDataJSON()
      assert(sent.name === name && sent.doc_type === 'issue', `sent: ${JSON.stringify(sent)}`)
      assert(sent.nodes.length === 2 && sent.nodes[0].seq === 1 && sent.nodes[1].seq === 2, `nodes: ${JSON.stringify(sent.nodes)}`)
      assert(sent.nodes[0].approver_type === 'initiator' && sent.nodes[0].approver_id === null, `step 1: ${JSON.stringify(sent.nodes[0])}`)
      assert(sent.nodes[1].approver_type === 'role' && sent.nodes[1].approver_id > 0, `step 2: ${JSON.stringify(sent.nodes[1])}`)
      const reply = await created.json()
      assert(reply.code === 0 && /^APF-\d{4}-\d{2,}$/.test(reply.data.code), `reply: ${JSON.stringify(reply)}`)

      const row = `.approval-flow-list__table tr:has-text("${name}")`
      await page.waitForSelector(row)
      const cells = await page.$$eval(`${row} td`, (tds) => tds.map((td) => td.textContent.trim()))
      assert(cells.includes(reply.data.code) && cells.includes('发料单') && cells.includes('2'), `row: ${JSON.stringify(cells)}`)
      await page.click(`${row} .el-table__expand-icon`)
      await page.waitForSelector(`.approval-flow-list__steps:has-text("2. 角色：${roleName}")`)
      const steps = (await page.textContent(`.approval-flow-list__steps:has-text("${roleName}")`)).trim()
      assert(steps === `1. 发起者 → 2. 角色：${roleName}`, `steps: ${steps}`)
      await shot('approval-flows')

      // Editing shows the stored steps in their order.
      await page.click(`${row} button:has-text("编辑")`)
      await page.waitForSelector(`${dialog} .node-row[data-seq="2"]`)
      await page.waitForSelector(`${dialog} .node-row[data-seq="2"] .node-row__approver:has-text("${roleName}")`)
      const types = await page.$$eval(`${dialog} .node-row .node-row__type`, (els) => els.map((e) => e.textContent.trim()))
      assert(JSON.stringify(types) === JSON.stringify(['发起者', '角色']), `types: ${JSON.stringify(types)}`)
    },
    { needsLogin: true, needsFormsAccount: !!h.target },
  )

  test(
    'a code rule is made, shown and listed; the import reports its result or its error',
    async ({ page, base, shot, mock }) => {
      await logInForForms(page, base)
      await page.goto(`${base}/master-data/code-rules/new`)
      await page.waitForSelector('input[name="prefix"]')
      await page.click('.code-rule-edit__biz')
      await page.click('.el-select-dropdown__item:visible:has-text("检测单编号")')
      await page.fill('input[name="prefix"]', 'JC')
      await page.fill('input[name="serial_length"]', '3')
      await page.fill('textarea[name="remark"]', '检测单按年编号')
      const [saved] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/v1/code-rules') && r.request().method() === 'POST'),
        page.click('button:has-text("保存")'),
      ])
      const sent = saved.request().postDataJSON()
      assert(
        JSON.stringify(sent) ===
          JSON.stringify({ biz_type: 'inspection_doc', prefix: 'JC', date_format: 'YYYY', gen_mode: 'seq', serial_length: 3, reset_cycle: 'year', enabled: true, remark: '检测单按年编号' }),
        `sent: ${JSON.stringify(sent)}`,
      )
      const rule = (await saved.json()).data
      await page.waitForURL((u) => u.pathname === `/master-data/code-rules/${rule.id}`)
      await page.waitForSelector('.code-rule-detail__table')
      const detail = await page.textContent('.code-rule-detail__table')
      for (const t of ['检测单编号', 'JC', '按年重置', '流水号', '检测单按年编号']) assert(detail.includes(t), `detail lacks ${t}: ${detail}`)

      await page.goto(`${base}/master-data/code-rules`)
      await page.waitForSelector('.code-rule-list__table tr:has-text("检测单编号")')
      await shot('code-rules')

      await page.click('.code-rule-list__import')
      await page.waitForSelector('.import-dialog .el-upload')
      const input = '.import-dialog input[type="file"]'
      if (mock) {
        await page.setInputFiles(input, { name: '规则.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('rules') })
        await page.click('.import-dialog__start')
        const ok = await page.waitForSelector('.import-dialog__success')
        assert((await ok.textContent()).includes('共导入 2 条，其中新增 1 条，更新 1 条'), `result: ${await ok.textContent()}`)
        await page.setInputFiles(input, { name: '坏.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('bad-row') })
        await page.click('.import-dialog__start')
        const bad = await page.waitForSelector('.import-dialog__failure')
        assert((await bad.textContent()).includes('[10001] 第3行编号前缀不能为空'), `failure: ${await bad.textContent()}`)
      } else {
        // The template from the server is a real workbook with only the headers.
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('.import-dialog__template')])
        assert(download.suggestedFilename() === '编码规则导入模板.xlsx', `file: ${download.suggestedFilename()}`)
        await page.setInputFiles(input, { name: '编码规则导入模板.xlsx', mimeType: 'application/octet-stream', buffer: await readFile(await download.path()) })
        await page.click('.import-dialog__start')
        const bad = await page.waitForSelector('.import-dialog__failure')
        assert((await bad.textContent()).includes('表格中没有可导入的数据'), `failure: ${await bad.textContent()}`)
      }
      await page.setInputFiles(input, { name: 'rules.csv', mimeType: 'text/csv', buffer: Buffer.from('a,b') })
      assert((await page.textContent('.import-dialog')).includes('请选择要导入的 xlsx 文件'), 'a .csv file is taken')
      await shot('code-rules-import')
    },
    { needsLogin: true, needsFormsAccount: !!h.target },
  )
}

// Browser test of the 决算表 filled from the project's journal, on the real server.
//
// It needs E2E_FINAL_BUDGET_ACCOUNT, E2E_FINAL_BUDGET_PASSWORD and
// E2E_FINAL_BUDGET_PROJECT: an account holding project with a grant on that
// project, whose journal books 12,350 yuan of expensed and 5,000 yuan of
// capitalised 人员人工费用 (the server test seeds them).
import { sessionApi } from './sheet-pages.mjs'

/**
 * @param test the runner's test()
 * @param h { assert, logIn, target }
 */
export function registerFinalBudgetPageTests(test, h) {
  const { assert } = h
  const account = process.env.E2E_FINAL_BUDGET_ACCOUNT
  const password = process.env.E2E_FINAL_BUDGET_PASSWORD
  const id = process.env.E2E_FINAL_BUDGET_PROJECT
  if (!h.target || !account || !password || !id) return

  test('on 决算表 按序时账生成 fills 人员人工费用 with 1.74, stored only once saved', async ({ page, base, shot }) => {
    await h.logIn(page, base, account, password)
    await page.waitForURL((u) => u.pathname !== '/login')
    await page.goto(`${base}/project/${id}/final-budgets`)
    await page.waitForSelector('.budget-table')
    const input = 'tr[data-subject="人员人工费用"] .budget-table__amount input'
    assert((await page.inputValue(input)) === '', 'the sheet is not empty')

    const [proposed] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/projects/${id}/budget-sheets/final_budget/generate`)),
      page.click('.budget-sheet__generate'),
    ])
    assert((await proposed.json()).code === 0, 'generation refused')
    await page.waitForFunction((sel) => document.querySelector(sel)?.value === '1.74', input)
    await page.waitForSelector('.el-message:has-text("已按序时账生成")')
    const stored = await sessionApi(page, 'GET', `/projects/${id}/budget-sheets/final_budget`)
    assert(stored.code === 0 && stored.data.length === 0, `stored before saving: ${JSON.stringify(stored)}`)
    await shot('final-budget-generated')

    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/projects/${id}/budget-sheets/final_budget`) && r.request().method() === 'PUT'),
      page.click('.budget-sheet__save'),
    ])
    assert((await saved.json()).code === 0, 'save refused')
    const after = await sessionApi(page, 'GET', `/projects/${id}/budget-sheets/final_budget`)
    const labour = after.data.find((r) => r.subject === '人员人工费用')
    assert(labour && Number(labour.amount) === 1.74, `stored: ${JSON.stringify(after.data)}`)
  }, { needsLogin: true })
}

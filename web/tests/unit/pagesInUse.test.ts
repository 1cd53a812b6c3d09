import { describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import type { VueWrapper } from '@vue/test-utils'
import type { MeResult } from '@/api/auth'
import { useSessionStore } from '@/stores/session'
import ProjectListPage from '@/pages/projects/ProjectListPage.vue'
import ProjectFormPage from '@/pages/projects/ProjectFormPage.vue'
import ApplicationSheetPage from '@/pages/project-sheets/ApplicationSheetPage.vue'
import StockLedgerPage from '@/pages/materials/StockLedgerPage.vue'
import ProjectMaterialLedgerPage from '@/pages/materials/ProjectMaterialLedgerPage.vue'
import WorklogListPage from '@/pages/worklogs/WorklogListPage.vue'
import DashboardPage from '@/pages/dashboard/DashboardPage.vue'
import AIPage from '@/pages/ai/AIPage.vue'
import ReportGenerateDialog from '@/pages/reports/ReportGenerateDialog.vue'
import { REPORT_TYPES, apiSegOf } from '@/pages/reports/reportTypes'
import MonthlyBurnListPage from '@/pages/finance/MonthlyBurnListPage.vue'
import MonthlyEquipmentFeeListPage from '@/pages/finance/MonthlyEquipmentFeeListPage.vue'
import ArchiveHomePage from '@/pages/archive/ArchiveHomePage.vue'
import ArchiveCategoryPage from '@/pages/archive/ArchiveCategoryPage.vue'
import { ok } from './helpers'
import { button, pageHarness, settle, signedInPerTest, type Routes } from './pageHarness'

// Pages as a user meets them: the units they show, how their tables page, and
// what a newcomer without an organisation is offered.

const harness = pageHarness()
const { mountAt, serve, requests } = harness
signedInPerTest(harness)

const org = { id: 1, name: '衡川' }
const meWith = (over: Partial<MeResult> = {}) =>
  ({ user: { id: 1, account: 'admin', name: '管理员' }, modules: ['dashboard', 'project', 'system_config'], organization: org, organizations: [org], ...over }) as MeResult
const signIn = (me: MeResult) => () => {
  useSessionStore().me = me
}

const project = { id: 7, code: 'XM-001', name: '新材料', budget: 83, status: 'approving', apply_category: '', field_type: '', owner_name: '' }
const page = (items: unknown[]) => ok({ items, total: items.length })

describe('budgets', () => {
  // The stored budget is in 万元; every place that shows or takes it says so.
  it.each([
    ['the project list heading', '/project', ProjectListPage, { 'GET /projects': () => page([project]) }, (w: VueWrapper) => w.find('.project-list__table thead').text()],
    ['the project form', '/project/new', ProjectFormPage, {}, (w: VueWrapper) => w.find('.project-form__budget').text()],
    [
      'the application sheet',
      '/project/7/application',
      ApplicationSheetPage,
      { 'GET /projects/7': () => ok(project), 'GET /projects/7/sheet-states/application': () => ok({ status: 'draft' }) },
      (w: VueWrapper) => w.findAll('.el-descriptions__cell').map((c) => c.text()).join('|'),
    ],
  ] as [string, string, object, Routes, (w: VueWrapper) => string][])('are in 万元 on %s', async (_name, path, component, routes, text) => {
    serve({ 'GET /members': () => page([]), ...routes })
    const w = await mountAt(path, component, {}, signIn(meWith()))
    expect(text(w)).toContain('万元')
    expect(text(w)).not.toContain('（元）')
  })

  it('shows the stored figure itself beside the 万元 label', async () => {
    serve({ 'GET /projects/7': () => ok(project), 'GET /projects/7/sheet-states/application': () => ok({ status: 'draft' }) })
    const w = await mountAt('/project/7/application', ApplicationSheetPage, {}, signIn(meWith()))
    const cells = w.findAll('.el-descriptions__cell').map((c) => c.text())
    expect(cells[cells.indexOf('项目总预算（万元）') + 1]).toBe('83')
  })
})

describe('ledger tables', () => {
  const line = (i: number, projectName: string) => ({
    doc_date: '2026-03-01', doc_type: 'receipt', doc_code: `SL-${i}`, voucher_no: '', project_name: projectName, material_code: 'M1', material_name: '钢板',
    spec: '', unit: '张', in_qty: 1, in_price: 1, in_amount: 1, out_qty: 0, out_price: 0, out_amount: 0, balance_qty: i, balance_price: 1, balance_amount: i,
  })
  const firstDoc = (w: VueWrapper) => w.find('.ledger-table .el-table__body-wrapper tbody tr').findAll('td')[2].text()
  const goToPage = async (w: VueWrapper, n: number) => {
    w.findComponent({ name: 'ElPagination' }).vm.$emit('current-change', n)
    await settle()
  }

  // A new query is a new list: it shows from its first page whether it holds fewer
  // rows than the page reached (it used to land on its last page) or as many.
  it.each([
    ['存货进销存, another project', 'stock', 200, 100],
    ['存货进销存, as many rows', 'stock', 200, 200],
    ['项目物料台账, another subject', 'project', 200, 60],
  ])('start a new query of %s at page 1', async (_name, which, before, after) => {
    let asked = 0
    const answer = () => {
      asked += 1
      const n = asked === 1 ? before : after
      return ok(Array.from({ length: n }, (_, i) => line(i + 1, `第${asked}次`)))
    }
    serve({
      'GET /account-subjects': () => ok([{ id: 1, org_id: null, creator_user_id: null, code: '1403', name: '原材料', parent_id: null, level: 1 }]),
      'GET /projects': () => page([{ id: 3, code: 'P1', name: '一号' }]),
      'GET /material-ledger': answer,
      'GET /projects/3/material-ledger': answer,
    })
    const w =
      which === 'stock'
        ? await mountAt('/inventory', StockLedgerPage, {}, signIn(meWith()))
        : await mountAt('/project/3/material-ledger', ProjectMaterialLedgerPage, {}, signIn(meWith()))
    if (which === 'stock') {
      await w.find('.stock-ledger__subjects .el-tree-node__content').trigger('click')
      await settle()
    }
    await goToPage(w, 8)
    expect(firstDoc(w)).toBe('SL-141')

    if (which === 'stock') w.findComponent({ name: 'ElSelect' }).vm.$emit('update:modelValue', 3)
    else w.findComponent({ name: 'ElSelect' }).vm.$emit('update:modelValue', '库存商品')
    await settle()
    await w.find('form').trigger('submit')
    await settle()
    const last = requests('GET', which === 'stock' ? '/material-ledger' : '/projects/3/material-ledger').at(-1)!
    expect(last.query.get(which === 'stock' ? 'project_id' : 'subject')).toBe(which === 'stock' ? '3' : '库存商品')
    expect(firstDoc(w)).toBe('SL-1')
    expect(w.find('.row-pager .el-pager .is-active').text()).toBe('1')
  })
})

describe('period choices', () => {
  it('show 全部年份 and 全部月份 once chosen, not an empty select', async () => {
    serve({ 'GET /projects/3': () => ok({ id: 3, code: 'P1', name: '一号' }), 'GET /projects/3/worklogs': () => ok([]) })
    const w = await mountAt('/project/3/worklogs', WorklogListPage, {}, signIn(meWith()))
    const [year, month] = w.findAllComponents({ name: 'ElSelect' })
    const shown = (c: VueWrapper) => c.find('.el-select__selected-item:not(.el-select__input-wrapper)').text()
    const placeholderShown = (c: VueWrapper) => c.find('.el-select__placeholder').classes().includes('is-transparent')
    // A year with every month: the month select shows 全部月份.
    expect(shown(month as VueWrapper)).toBe('全部月份')
    expect(placeholderShown(month as VueWrapper)).toBe(false)
    year.vm.$emit('update:modelValue', '')
    await settle()
    expect(requests('GET', '/projects/3/worklogs').at(-1)!.query.has('month')).toBe(false)
    expect(shown(year as VueWrapper)).toBe('全部年份')
    expect(placeholderShown(year as VueWrapper)).toBe(false)
    expect(w.text()).not.toContain('请选择')
  })
})

describe('without an organisation', () => {
  const noOrg = (modules: string[]) => meWith({ organization: null, organizations: [], modules })

  // Pages whose records are the organisation's say how to get one and send nothing
  // that could only be refused.
  it.each([
    ['仪表盘', '/', DashboardPage],
    ['自研项目', '/project', ProjectListPage],
    ['新建项目', '/project/new', ProjectFormPage],
    ['档案管理', '/archive', ArchiveHomePage],
    ['档案分类', '/archive/category/personnel', ArchiveCategoryPage],
  ] as [string, string, object][])('%s shows the notice and offers no action', async (_name, path, component) => {
    serve({})
    const w = await mountAt(path, component, {}, signIn(noOrg(['dashboard', 'project', 'system_config'])))
    const notice = w.find('.no-organization')
    expect(notice.exists()).toBe(true)
    // The administrator is told the steps in their order: create it, then add oneself.
    const text = notice.text()
    expect(text.indexOf('新建组织')).toBeGreaterThan(-1)
    expect(text.indexOf('分配成员')).toBeGreaterThan(text.indexOf('新建组织'))
    expect(w.findAll('button').map((b) => b.text())).toEqual(['前往组织管理'])
    expect(harness.seen).toEqual([])
  })

  it('tells a user who cannot administer organisations whom to ask', async () => {
    serve({})
    const w = await mountAt('/project', ProjectListPage, {}, signIn(noOrg(['project'])))
    expect(w.find('.no-organization').text()).toContain('请联系管理员')
    expect(w.findAll('button')).toHaveLength(0)
    expect(harness.seen).toEqual([])
  })

  it('still offers 新建项目 with an organisation', async () => {
    serve({ 'GET /projects': () => page([project]) })
    const w = await mountAt('/project', ProjectListPage, {}, signIn(meWith()))
    expect(w.find('.no-organization').exists()).toBe(false)
    expect(button(w, '新建项目').exists()).toBe(true)
  })
})

describe('智能协同', () => {
  const off = { enabled: false, formats: ['pdf', 'docx'], max_batch_files: 2, max_file_mb: 10, reason: '未配置栎评平台地址或 API Key（review.base_url / review.api_key）' }
  const on = { ...off, enabled: true, reason: '' }

  // The server's reason names configuration keys; the page says what it means and who can act.
  it.each([
    ['R&D staff', ['ai'], '请联系系统管理员'],
    ['an administrator', ['ai', 'system_config'], '服务器配置'],
  ])('tells %s that the review service is not set up, without its configuration keys', async (_who, modules, advice) => {
    serve({ 'GET /ai-analyses/review-config': () => ok(off), 'GET /ai-analyses': () => ok([]) })
    const w = await mountAt('/ai', AIPage, {}, signIn(meWith({ modules })))
    const text = w.find('.ai-page__off').text()
    expect(text).toContain('栎评平台尚未配置')
    expect(text).toContain(advice)
    expect(w.text()).not.toMatch(/review\.|base_url|api_key/)
    expect(w.findAll('.file-picker__button').every((b) => b.attributes('disabled') !== undefined)).toBe(true)
  })

  it('offers its own file choice in Chinese and sends the file chosen there', async () => {
    serve({
      'GET /ai-analyses/review-config': () => ok(on),
      'GET /ai-analyses': () => ok([]),
      'POST /ai-analyses/audit-reviews': () => ok({ id: 5, analysis_type: 'tax_risk', status: 'completed', title: '预审', progress: 100, external_report_id: '' }),
    })
    const w = await mountAt('/ai', AIPage, {}, signIn(meWith({ modules: ['ai'] })))
    const picker = w.find('.ai-card--audit .file-picker')
    expect(picker.find('.file-picker__button').text()).toBe('选择文件')
    expect(picker.find('.file-picker__names').text()).toBe('未选择文件')
    // The browser's own input, whose texts are the browser's, is never shown.
    expect(w.findAll('input[type="file"]').every((i) => i.attributes('hidden') !== undefined)).toBe(true)

    const input = picker.find('input[type="file"]')
    Object.defineProperty(input.element, 'files', { value: [new File(['%PDF-1.4'], '立项书.pdf', { type: 'application/pdf' })], configurable: true })
    await input.trigger('change')
    expect(picker.find('.file-picker__names').text()).toBe('立项书.pdf')
    await w.find('.ai-card--audit .ai-card__submit').trigger('click')
    await settle()
    const sent = requests('POST', '/ai-analyses/audit-reviews')
    expect(sent).toHaveLength(1)
    expect(((sent[0].body as FormData).get('file') as File).name).toBe('立项书.pdf')
    // A sent file is forgotten, so that the next one starts from an empty choice.
    expect(picker.find('.file-picker__names').text()).toBe('未选择文件')
  })
})

describe('monthly generators', () => {
  const monthly = [...REPORT_TYPES.values()].filter((d) => d.input === 'month' || d.input === 'project-month')
  const dialogOf = (seg: string) =>
    defineComponent({ render: () => h(ReportGenerateDialog, { seg: apiSegOf(seg), title: '报表', input: REPORT_TYPES.get(seg)!.input, modelValue: true }) })
  const warnings = () => Array.from(document.querySelectorAll('.el-message--warning')).map((e) => e.textContent?.trim())

  it('cover the report centre\'s reports made for a month', () => {
    expect(monthly.map((d) => d.seg)).toEqual(expect.arrayContaining(['worktime', 'rd-monthly-expense-ledger', 'rd-monthly-worktime-summary']))
  })

  // Every report of the report centre that is made for a month, and the two finance forms.
  it.each([
    ...monthly.map((d) => [`报表中心 ${d.seg}`, '/reports', dialogOf(d.seg), '.report-generate__submit'] as [string, string, object, string]),
    ['月度燃动费', '/finance/monthly-burn', MonthlyBurnListPage, '.burn-generate__submit'],
    ['月度设备费', '/finance/monthly-equipment-fee', MonthlyEquipmentFeeListPage, '.fee-list__create button'],
  ] as [string, string, object, string][])('%s asks for the month instead of sending without one', async (_name, path, component, submit) => {
    serve({ 'GET /projects': () => page([]), 'GET /finance/monthly-burn': () => ok([]), 'GET /finance/monthly-equipment-fee': () => ok([]) })
    await mountAt(path, component, {}, signIn(meWith({ modules: ['report', 'finance'] })))
    if (path === '/finance/monthly-burn') {
      ;(document.querySelector('.burn-list__generate') as HTMLElement).click()
      await settle()
    }
    const before = harness.seen.filter((r) => r.method === 'POST').length
    ;(document.querySelector(submit) as HTMLElement).click()
    await settle()
    expect(harness.seen.filter((r) => r.method === 'POST')).toHaveLength(before)
    expect(warnings()).toContain('请选择月份')
  })
})

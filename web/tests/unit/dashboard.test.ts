import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { fail, ok, shownMessages } from './helpers'
import { pageHarness, settle, signedInPerTest, type Routes } from './pageHarness'

// Canvas drawing is tested in Chromium; here the chart only shows the labels it got.
vi.mock('@/components/charts', () => {
  return {
    barOption: (labels: string[], series: { name: string; data: number[] }[]) => ({ labels, series }),
    VChart: defineComponent({
      props: { option: { type: Object, required: true } },
      setup: (props) => () => h('div', { class: 'chart-stub' }, JSON.stringify(props.option)),
    }),
  }
})

const DashboardPage = (await import('@/pages/dashboard/DashboardPage.vue')).default
const LedgerPage = (await import('@/pages/project-views/ProjectLedgerPage.vue')).default

const harness = pageHarness()
const { mountAt, serve, requests } = harness

const summary = {
  stage_counts: { approving: 1, implementing: 2, accepting: 0, completed: 3 },
  metrics: { rd_expense: 612.5, direct_input_expense: 0, staff_count: 4, project_count: 6 },
  rd_cost: { rd_expense: 612.5, labor_cost: 612.5, labor_hours: 300 },
  achievements: { software_copyright: 2, patent: 1, paper: 0, new_product: 0 },
  alerts: [{ project_id: 7, text: '甲 项目花费已超预算 23%', budget: 0.05, actual: 0.06 }],
  budget_compare: [{ project_id: 7, project_code: 'P-7', project_name: '甲', budget: 0.05, actual: 0.06 }],
}
const ratio = (year: string) => ({
  year,
  years: ['2025', '2024'],
  total: 1,
  items: [{ project_id: 7, project_code: 'P-7', project_name: '甲', amount: year === '2024' ? 2 : 1 }],
})
const progress = (year: string) => ({
  year, target_days: 183, hours_per_day: 8, staff_count: 4, log_person_count: 1, reached_count: 0,
  buckets: ['0–30 天', '30–60 天'].map((label, i) => ({ key: String(i), label, from_days: 0, to_days: 0, count: i, reached: false })),
})

function routes(): Routes {
  return {
    'GET /dashboard': () => ok(summary),
    'GET /dashboard/project-rd-ratio': (r) => ok(ratio(r.query.get('year') || '2025')),
    'GET /dashboard/rd-worktime-progress': (r) => ok(progress(r.query.get('year') || '2025')),
    'GET /projects/3/ledger': (r) =>
      ok([{ seq: 1, expense: '人员人工费用', year: r.query.get('year') || '2024', month_03: 70 }]),
    'GET /projects/3/budget-compare': () =>
      ok({ report: { project_id: 3, project_code: 'P-3', project_name: '乙', months: [] },
        items: [{ seq: 1, parent_seq: 0, subject: '设备费', budget_num: 2, actual_num: 1, diff_num: 1 }] }),
  }
}

afterEach(() => vi.restoreAllMocks())
signedInPerTest(harness)
beforeEach(() => localStorage.clear())

describe('dashboard page', () => {
  it('shows the stages, the alert linked to its project and the charts of the year served', async () => {
    serve(routes())
    const w = await mountAt('/', DashboardPage)
    const text = w.text()
    expect(text).toContain('已验收')
    expect(text).toContain('甲 项目花费已超预算 23%')
    expect(w.find('.dashboard__alerts a').attributes('href')).toBe('/project/7')
    const charts = w.findAll('.chart-stub').map((c) => c.text())
    expect(charts).toHaveLength(3)
    expect(charts[0]).toContain('预算（万元）')
    expect(charts[2]).toContain('0–30 天')
    // The first yearly calls send no year; the page then shows the year served.
    expect(requests('GET', '/dashboard/project-rd-ratio')[0].query.has('year')).toBe(false)
    expect(text).toContain('合计 1 万元')
  })

  it('asks the summary and both yearly views at once, and shows each as it answers', async () => {
    // No answer comes until the test lets it: a page that waits for the summary before
    // asking the yearly views has asked one of the three by then.
    const release: Record<string, () => void> = {}
    const held = (name: string, reply: Routes[string]): Routes[string] => (r) =>
      new Promise((resolve) => { release[name] = () => resolve(reply(r)) })
    const table = routes()
    serve({
      'GET /dashboard': held('summary', table['GET /dashboard']),
      'GET /dashboard/project-rd-ratio': held('ratio', table['GET /dashboard/project-rd-ratio']),
      'GET /dashboard/rd-worktime-progress': held('progress', table['GET /dashboard/rd-worktime-progress']),
    })
    const w = await mountAt('/', DashboardPage)
    expect(Object.keys(release).sort()).toEqual(['progress', 'ratio', 'summary'])
    expect(requests('GET', '/dashboard/project-rd-ratio')[0].query.has('year')).toBe(false)

    // The yearly views are shown before the summary has come.
    release.ratio()
    release.progress()
    await settle()
    expect(w.text()).toContain('合计 1 万元')
    expect(w.text()).not.toContain('甲 项目花费已超预算 23%')
    release.summary()
    await settle()
    expect(w.text()).toContain('甲 项目花费已超预算 23%')
    expect(w.findAll('.chart-stub')).toHaveLength(3)
  })

  it('says where the summary stands that it failed, shows no zeros for it, and reads it again on request', async () => {
    let summaryReply = () => fail(10005, '服务器内部错误', 500)
    serve({ ...routes(), 'GET /dashboard': () => summaryReply() })
    const w = await mountAt('/', DashboardPage)
    expect(shownMessages()).toEqual(['[10005] 服务器内部错误'])
    // The yearly views came and show their figures.
    expect(w.text()).toContain('合计 1 万元')
    expect(w.text()).toContain('研发人员 4')
    // Every card of the summary says it failed, and none shows a figure it did not get.
    expect(w.findAll('.dashboard__stage .figures-failed')).toHaveLength(4)
    expect(w.findAll('.dashboard__stage .dashboard__value')).toHaveLength(0)
    expect(w.findAll('.figures-failed')).toHaveLength(9)
    for (const absent of ['0.00', '暂无预算或支出', '暂无超预算项目', 'dashboard__metrics', 'dashboard__alerts']) {
      expect(w.html()).not.toContain(absent)
    }

    summaryReply = () => ok(summary)
    await w.find('.dashboard__stage .figures-failed__retry').trigger('click')
    await settle()
    expect(requests('GET', '/dashboard')).toHaveLength(2)
    expect(w.findAll('.figures-failed')).toHaveLength(0)
    expect(w.findAll('.dashboard__stage .dashboard__value').map((v) => v.text())).toEqual(['1', '2', '0', '3'])
    expect(w.text()).toContain('甲 项目花费已超预算 23%')
  })

  it('clears the figures of a yearly view whose read for the year picked fails, and keeps the other', async () => {
    const table = routes()
    serve({
      ...table,
      'GET /dashboard/rd-worktime-progress': (r) =>
        r.query.get('year') === '2024' ? fail(10008, '服务器繁忙，请稍后重试', 429) : table['GET /dashboard/rd-worktime-progress'](r),
    })
    const w = await mountAt('/', DashboardPage)
    expect(w.text()).toContain('研发人员 4')
    const select = w.findComponent({ name: 'ElSelect' })
    select.vm.$emit('update:modelValue', '2024')
    select.vm.$emit('change', '2024')
    await settle()
    // Last year's figures no longer stand under the year picked.
    expect(w.text()).not.toContain('研发人员 4')
    expect(w.text()).not.toContain('目标 183 天')
    expect(w.findAll('.figures-failed')).toHaveLength(1)
    expect(w.text()).toContain('合计 1 万元')
    expect(w.findAll('.chart-stub')).toHaveLength(2)
  })

  it('shows in the year picker the year of the figures shown, whichever yearly read failed', async () => {
    const refused = () => fail(10005, '服务器内部错误', 500)
    const table = routes()
    const picker = (w: Awaited<ReturnType<typeof mountAt>>) => w.find('.dashboard__year').text()
    // The expense read fails: the worktime card shows the year the server chose, and so
    // does the picker (a year other than the machine's, so that the server's word shows).
    serve({ ...table, 'GET /dashboard/project-rd-ratio': refused, 'GET /dashboard/rd-worktime-progress': () => ok(progress('2019')) })
    let w = await mountAt('/', DashboardPage)
    expect(w.text()).toContain('研发人员 4')
    expect(picker(w)).toBe('2019 年')
    harness.unmount()

    // Both fail: the picker names the year the reads asked for, the current one.
    serve({ ...table, 'GET /dashboard/project-rd-ratio': refused, 'GET /dashboard/rd-worktime-progress': refused })
    w = await mountAt('/', DashboardPage)
    expect(w.findAll('.figures-failed')).toHaveLength(2)
    expect(picker(w)).toBe(`${new Date().getFullYear()} 年`)
  })

  it('asks both yearly views again for the year picked', async () => {
    serve(routes())
    const w = await mountAt('/', DashboardPage)
    const select = w.findComponent({ name: 'ElSelect' })
    select.vm.$emit('update:modelValue', '2024')
    select.vm.$emit('change', '2024')
    await settle()
    expect(requests('GET', '/dashboard/project-rd-ratio').at(-1)!.query.get('year')).toBe('2024')
    expect(requests('GET', '/dashboard/rd-worktime-progress').at(-1)!.query.get('year')).toBe('2024')
  })
})

describe('project ledger page', () => {
  it('lists the months of the latest year and the budget comparison beside them', async () => {
    serve(routes())
    const w = await mountAt('/project/3/ledger', LedgerPage)
    expect(requests('GET', '/projects/3/ledger')[0].query.has('year')).toBe(false)
    const text = w.text()
    expect(text).toContain('人员人工费用')
    expect(text).toContain('70')
    expect(text).toContain('设备费')
  })
})

import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  addDays,
  dayBudget,
  mondayOf,
  monthOfDate,
  plainText,
  reporterOf,
  splitOrderNumbers,
  type DailyHoursItem,
} from '@/api/worklogs'
import WorklogDetailPage from '@/pages/worklogs/WorklogDetailPage.vue'
import WorklogFormPage from '@/pages/worklogs/WorklogFormPage.vue'
import WorklogListPage from '@/pages/worklogs/WorklogListPage.vue'
import { fail, ok } from './helpers'
import { pageHarness, settle, signedInPerTest, type Routes } from './pageHarness'

describe('work-log helpers', () => {
  it('split order numbers, read months and find Mondays', () => {
    expect(splitOrderNumbers(' A-1 \r\nB-2，A-1；C、D;,E ')).toEqual(['A-1', 'B-2', 'C', 'D', 'E'])
    expect(splitOrderNumbers('')).toEqual([])
    const months: [string, string][] = [
      ['2025-03-01', '2025-03'],
      [' 2025-12', '2025-12'],
      ['2025-3-1', ''],
      ['2025-13-01', ''],
      ['', ''],
    ]
    for (const [date, month] of months) expect(monthOfDate(date), date).toBe(month)
    const mondays: [string, string][] = [
      ['2025-01-13', '2025-01-13'], // a Monday
      ['2025-01-19', '2025-01-13'], // a Sunday goes back six days
      ['2025-01-01', '2024-12-30'],
      ['2025-02-30', ''],
    ]
    for (const [date, monday] of mondays) expect(mondayOf(date), date).toBe(monday)
    expect(addDays('2024-12-30', 6)).toBe('2025-01-05')
  })

  it('show imported texts as plain text with their line breaks, and name the reporter', () => {
    expect(plainText('a&lt;b<br>c &amp;lt; d<BR/>e')).toBe('a<b\nc &lt; d\ne')
    const row = (operator: string, duty_type?: string) => ({ operator, duty_type }) as never
    expect(reporterOf({ tasks: [row(' 张三 ', 'principal'), row('李四', 'collaborator')], creator: '制单' })).toBe('张三')
    expect(reporterOf({ tasks: [row('', 'principal'), row('李四', 'collaborator')], creator: '制单' })).toBe('制单')
  })

  it("count this log's rows against the day as the server's budget does", () => {
    const day: DailyHoursItem[] = [
      { member_id: 7, name: '张三', start_time: '08:00', end_time: '17:00', work_hours: 8, used_hours: 5.5, last_end_time: '14:00' },
      // booked in another log but never attended
      { member_id: null, name: '李四', start_time: '', end_time: '', work_hours: 0, used_hours: 2, last_end_time: '' },
    ]
    const task = (operator_member_id: number | null, operator: string, hours: number) => ({ operator_member_id, operator, hours })
    const cases: { tasks: ReturnType<typeof task>[]; want: Record<string, [number, number, boolean]> }[] = [
      // 2.5 h fits exactly; by member id although the row names the person differently
      { tasks: [task(7, '张三(旧名)', 2.5)], want: { 张三: [2.5, 0, false], 李四: [0, -2, false] } },
      // two rows of one person by name add up and pass the attendance
      { tasks: [task(null, ' 张三 ', 2.5), task(null, '张三', 0.01)], want: { 张三: [2.51, -0.01, true] } },
      // hours for a person without attendance, and for someone the day does not know
      { tasks: [task(null, '李四', 1), task(9, '王五', 0)], want: { 李四: [1, -3, true], 王五: [0, 0, false] } },
    ]
    for (const c of cases) {
      const rows = dayBudget(day, c.tasks)
      for (const [name, [mine, remaining, over]] of Object.entries(c.want)) {
        const r = rows.find((x) => x.name === name)
        expect(r, name).toBeTruthy()
        expect([r!.this_hours, r!.remaining_hours, r!.over], `${name} of ${JSON.stringify(c.tasks)}`).toEqual([mine, remaining, over])
      }
    }
    // People without attendance keep the day's order after those with it; rows without anyone are skipped.
    expect(dayBudget(day, [task(null, '', 3), task(null, '赵六', 1)]).map((r) => [r.name, r.has_attendance])).toEqual([
      ['张三', true],
      ['李四', false],
      ['赵六', false],
    ])
  })
})

// ---- the form ------------------------------------------------------------------

const harness = pageHarness()
const { mountAt, serve, requests } = harness

const storedLog = {
  id: 5, project_id: 3, creator_user_id: null, code: 'RZ-2025-03', work_date: '2025-03-10', plan: '试制', order_numbers: 'A-1',
  product_id: null, product_code: '', product_name: '', batch_no: '', dev_qty: 0, work_content: '', trial_purpose: '',
  process_requirements: '', material_requisition: '', trial_situation: '', status: 'effective', template_key: 'work_log_v1',
  snapshot_url: '/uploads/x.png', creator: '制单', signer_total: 1, signer_signed: 0,
  tasks: [
    { id: 41, work_log_id: 5, seq: 1, process_id: null, process: '烘干', equipment_id: null, equipment: '', done_qty: 0,
      start_time: '08:00', end_time: '10:00', hours: 2, operator_member_id: 7, operator: '张三', duty_type: 'principal', content: '旧内容' },
  ],
}

function baseRoutes(over: Routes = {}): Routes {
  return {
    'GET /auth/me': () => ok({ user: { id: 1, account: 'u', name: 'u' }, modules: ['project'], organization: { id: 1, name: 'O' }, organizations: [] }),
    'GET /projects/3': () => ok({ id: 3, code: 'PRJ-1', name: '项目', order_numbers: 'A-1\nB-2' }),
    'GET /processes': () => ok({ items: [], total: 0 }),
    'GET /equipments': () => ok({ items: [], total: 0 }),
    'GET /members': () => ok({ items: [{ id: 7, code: 'M7', name: '张三' }], total: 1 }),
    'GET /worklogs/daily-hours': () =>
      ok([{ member_id: 7, name: '张三', start_time: '08:00', end_time: '17:00', work_hours: 8, used_hours: 5.5, last_end_time: '' }]),
    ...over,
  }
}

const textarea = (name: string) => harness.wrapper!.find(`textarea[name="${name}"]`).element as HTMLTextAreaElement

async function changeDate(date: string) {
  await harness.wrapper!.findComponent({ name: 'ElDatePicker' }).vm.$emit('update:modelValue', date)
  await settle()
}

afterEach(() => vi.restoreAllMocks())
signedInPerTest(harness)

describe('the work-log form', () => {
  it('follows the proposed 材料领用 of the date until the user writes their own', async () => {
    const proposals: Record<string, string> = { '2025-01-10': '钢板 2kg', '2025-01-11': '螺栓 3个', '2025-01-12': '垫片 1个' }
    serve(
      baseRoutes({
        'GET /projects/3/worklogs/material-requisition': (req) => {
          const d = req.query.get('work_date')!
          return ok({ work_date: d, text: proposals[d] ?? '', doc_count: 1, item_count: 1 })
        },
      }),
    )
    await mountAt('/project/3/worklogs/new', WorklogFormPage)
    await changeDate('2025-01-10')
    expect(textarea('material_requisition').value).toBe('钢板 2kg')
    await changeDate('2025-01-11')
    expect(textarea('material_requisition').value).toBe('螺栓 3个')
    await harness.wrapper!.find('textarea[name="material_requisition"]').setValue('自己写的')
    await changeDate('2025-01-12')
    expect(textarea('material_requisition').value).toBe('自己写的')
    // The day's figures of the chosen date are shown.
    const asked = requests('GET', '/worklogs/daily-hours').map((r) => r.query.get('work_date'))
    expect(asked).toContain('2025-01-12')
    const row = harness.wrapper!.find('.worklog-form__budget-row[data-name="张三"]')
    expect([row.find('.worklog-form__work').text(), row.find('.worklog-form__used').text()]).toEqual(['8.00', '5.50'])
  })

  it('stays quiet when the server has no proposal route', async () => {
    serve(baseRoutes())
    await mountAt('/project/3/worklogs/new', WorklogFormPage)
    await changeDate('2025-01-10')
    expect(textarea('material_requisition').value).toBe('')
    expect(document.querySelector('.el-message--error')).toBeNull()
  })

  it('in a closed month is the 「完善」 edit: hours stay fixed and the save goes to improve with the row ids', async () => {
    serve(
      baseRoutes({
        'GET /worklogs/5': () => ok({ sheet: {}, work_log: storedLog }),
        'GET /worklogs/month-lock': (req) =>
          ok({ month: req.query.get('month'), locked: true, report_type: 'rd_labor_cost_summary', report_name: '月度研发人工成本汇总' }),
        'PUT /worklogs/5/improve': () => ok(storedLog),
        'GET /worklogs/5/sign-tasks': () => ok({ items: [], signed: 0, total: 0 }),
      }),
    )
    await mountAt('/project/3/worklogs/edit/5', WorklogFormPage)
    const w = harness.wrapper!
    expect(w.text()).toContain('2025-03 已生成「月度研发人工成本汇总」')
    expect((w.find('.worklog-form__hours input').element as HTMLInputElement).disabled).toBe(true)
    expect((w.find('.worklog-form__start input').element as HTMLInputElement).disabled).toBe(true)
    expect(w.find('.worklog-form__add-task').exists()).toBe(false)
    expect(requests('GET', '/projects/3/worklogs/material-requisition')).toHaveLength(0)
    await w.find('.worklog-form__content textarea').setValue('新内容')
    await w.find('.worklog-form__save').trigger('click')
    await settle()
    await new Promise((r) => setTimeout(r, 150))
    await settle()
    const sent = requests('PUT', '/worklogs/5/improve')
    expect(sent).toHaveLength(1)
    const body = sent[0].body as { tasks: { id: number; content: string; hours: number }[] }
    expect(body.tasks).toEqual([expect.objectContaining({ id: 41, content: '新内容', hours: 2 })])
    expect(requests('PUT', '/worklogs/5')).toHaveLength(0)
    expect(harness.path()).toBe('/project/3/worklogs/detail/5')
  })

  it("shows the server's refusal of the day's hours and keeps the form", async () => {
    serve(
      baseRoutes({
        'POST /projects/3/worklogs': () =>
          fail(10001, '当天研发工时合计超过考勤工时（张三 工作日期 2025-01-10：考勤工时 8.00h，当天已填 5.50h，本次 2.51h）'),
      }),
    )
    await mountAt('/project/3/worklogs/new', WorklogFormPage)
    const w = harness.wrapper!
    await w.findComponent({ name: 'ElSelect' }).vm.$emit('update:modelValue', 'A-1')
    await settle()
    await w.find('.worklog-form__save').trigger('click')
    await settle()
    await new Promise((r) => setTimeout(r, 150))
    await settle()
    expect(requests('POST', '/projects/3/worklogs')).toHaveLength(1)
    expect(document.body.textContent).toContain('本次 2.51h')
    expect(harness.path()).toBe('/project/3/worklogs/new')
  })
})

describe('the work-log list and detail', () => {
  it('open on the current year, then ask for the chosen year or month, and for every log under 「全部年份」', async () => {
    serve(baseRoutes({ 'GET /projects/3/worklogs': () => ok([{ ...storedLog, status: 'draft', unsigned_signers: ['张三'] }]) }))
    const w = await mountAt('/project/3/worklogs', WorklogListPage)
    const selects = w.findAllComponents({ name: 'ElSelect' })
    await selects[0].vm.$emit('update:modelValue', '2025')
    await settle()
    await selects[1].vm.$emit('update:modelValue', '03')
    await settle()
    await selects[0].vm.$emit('update:modelValue', '')
    await settle()
    const asked = requests('GET', '/projects/3/worklogs').map((r) => r.query.get('month'))
    expect(asked).toEqual([String(new Date().getFullYear()), '2025', '2025-03', null])
    expect(w.find('.worklog-list__signed').text()).toBe('0/1')
  })

  it('offer 「完善」 in place of 编辑 and no state change once the month is closed', async () => {
    const routes = (locked: boolean, status: string) =>
      baseRoutes({
        'GET /worklogs/5': () => ok({ sheet: { company_name: 'O', project_code: 'P', project_name: '项目', order_numbers: 'A-1', reporter: '张三' }, work_log: { ...storedLog, status } }),
        'GET /worklogs/month-lock': (req) => ok({ month: req.query.get('month'), locked, report_name: locked ? '月度研发人工成本汇总' : undefined }),
        'GET /worklogs/5/sign-tasks': () => ok({ items: [{ signer_name: '张三', status: 'none', lan_only: false }], signed: 0, total: 1 }),
      })
    const cases: [boolean, string, string[], string[]][] = [
      [true, 'draft', ['.worklog-detail__improve'], ['.worklog-detail__edit', '.worklog-detail__delete', '.sheet-state-bar__effect']],
      [true, 'effective', ['.worklog-detail__improve'], ['.worklog-detail__edit', '.sheet-state-bar__uneffect']],
      [false, 'draft', ['.worklog-detail__edit', '.worklog-detail__delete', '.sheet-state-bar__effect'], ['.worklog-detail__improve']],
      [false, 'effective', ['.sheet-state-bar__uneffect', '.worklog-sign__issue'], ['.worklog-detail__edit', '.worklog-detail__improve']],
    ]
    for (const [locked, status, shown, hidden] of cases) {
      serve(routes(locked, status))
      const w = await mountAt('/project/3/worklogs/detail/5', WorklogDetailPage)
      for (const sel of shown) expect(w.find(sel).exists(), `${sel} when ${status}, locked ${locked}`).toBe(true)
      for (const sel of hidden) expect(w.find(sel).exists(), `${sel} when ${status}, locked ${locked}`).toBe(false)
      harness.unmount()
    }
  })
})

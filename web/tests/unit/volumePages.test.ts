import { describe, expect, it } from 'vitest'
import { monthOf, shiftMonth } from '@/components/periods'
import HRRecordsPage from '@/pages/hr/HRRecordsPage.vue'
import JournalPage from '@/pages/finance/JournalPage.vue'
import WorklogListPage from '@/pages/worklogs/WorklogListPage.vue'
import RDWorktimeRatioPage from '@/pages/project-views/RDWorktimeRatioPage.vue'
import { fail, ok } from './helpers'
import { pageHarness, settle, signedInPerTest } from './pageHarness'

// Pages fed by whole-array routes: they open on a bounded period and show one page
// of what it holds, with the count of all of it.

const harness = pageHarness()
const { mountAt, serve, requests } = harness
const me = { user: { id: 1, account: 'u', name: 'u' }, modules: ['project', 'hr', 'finance'], organization: { id: 1, name: 'O' }, organizations: [] }
const thisMonth = monthOf(new Date())
const lastMonth = shiftMonth(thisMonth, -1)

const attendance = (n: number, month: string) =>
  Array.from({ length: n }, (_, i) => ({
    id: i + 1, org_id: 1, member_id: i + 1, record_type: 'attendance', name: `员工${i + 1}`, position: '', month,
    work_date: `${month}-03`, start_time: '08:00', end_time: '17:00', work_hours: 8, remark: '', salary: 0, social_insurance: 0, housing_fund: 0,
  }))

const bodyRows = () => harness.wrapper!.findAll('.el-table__body-wrapper tbody tr')
const pagerTotal = () => harness.wrapper!.find('.row-pager .el-pagination__total').text()

signedInPerTest(harness)

describe('pages of a company-year of records', () => {
  it('人事管理 opens on the latest month with records and pages them', async () => {
    serve({
      'GET /auth/me': () => ok(me),
      'GET /hr-records': (req) => ok(req.query.get('month') === lastMonth ? attendance(120, lastMonth) : []),
    })
    await mountAt('/hr', HRRecordsPage)
    await settle()
    // The month asked first is the current one, alone; the page stays on the latest that has records.
    expect(requests('GET', '/hr-records').map((r) => r.query.get('month'))).toEqual([thisMonth, lastMonth, shiftMonth(thisMonth, -2), shiftMonth(thisMonth, -3)])
    expect((harness.wrapper!.find('.hr-records__month input').element as HTMLInputElement).value).toBe(lastMonth)
    expect(bodyRows()).toHaveLength(20)
    expect(pagerTotal()).toContain('120')
  })

  it('序时账 opens on the latest month with booked lines, its dates in the filter', async () => {
    const line = (id: number, date: string) => ({ id, entry_date: date, voucher_no: `记-${id}`, summary: '', debit: 10, credit: 0, balance: 10 * id, direction: '借' })
    serve({
      'GET /auth/me': () => ok(me),
      'GET /account-subjects': () => ok([]),
      'GET /journal-entries': (req) => {
        const opening = { id: 0, entry_date: req.query.get('start_date'), summary: '期初余额', debit: 0, credit: 0, balance: 0, direction: '平', is_opening: true }
        const lines = req.query.get('start_date') === `${lastMonth}-01` ? Array.from({ length: 60 }, (_, i) => line(i + 1, `${lastMonth}-02`)) : []
        return ok([opening, ...lines])
      },
    })
    await mountAt('/finance/journal', JournalPage)
    await settle()
    const asked = requests('GET', '/journal-entries').map((r) => [r.query.get('start_date'), r.query.get('end_date')])
    expect(asked[0][0]).toBe(`${thisMonth}-01`)
    const found = asked.find(([start]) => start === `${lastMonth}-01`)!
    expect(found[1]).toMatch(new RegExp(`^${lastMonth}-(28|29|30|31)$`))
    const dates = harness.wrapper!.findAll('.journal__filters input').map((i) => (i.element as HTMLInputElement).value)
    expect(dates.slice(0, 2)).toEqual(found)
    // The opening row and 60 lines: the opening row above a page of 20 lines, the count of the 60 lines.
    expect(bodyRows()).toHaveLength(21)
    expect(pagerTotal()).toMatch(/\b60\b/)

    // 重置 returns to that period rather than to the whole journal.
    await harness.wrapper!.findAll('button').find((b) => b.text() === '重置')!.trigger('click')
    await settle()
    expect(requests('GET', '/journal-entries').at(-1)!.query.get('start_date')).toBe(`${lastMonth}-01`)
  })

  it('序时账 refused keeps its dates in the filter and says why its table is empty', async () => {
    let answer: () => ReturnType<typeof ok> = () => fail(10008, '服务器繁忙，请稍后重试', 429)
    serve({
      'GET /auth/me': () => ok(me),
      'GET /account-subjects': () => ok([]),
      'GET /journal-entries': () => answer(),
    })
    const w = await mountAt('/finance/journal', JournalPage)
    await settle()
    const dates = () => w.findAll('.journal__filters input').slice(0, 2).map((i) => (i.element as HTMLInputElement).value)
    // The empty table says why, and offers to ask again.
    const empty = () => {
      const block = w.find('.journal__table .el-table__empty-text')
      const failed = block.find('.list-failure')
      return failed.exists() ? `${failed.find('.list-failure__text').text()} [${failed.find('button').text()}]` : block.text()
    }
    const press = async (label: string) => {
      await w.findAll('button').find((b) => b.text() === label)!.trigger('click')
      await settle()
    }
    // The refused search opens on the month it started from.
    expect(requests('GET', '/journal-entries')).toHaveLength(1)
    expect(dates()[0]).toBe(`${thisMonth}-01`)
    expect(empty()).toBe('加载失败：服务器繁忙，请稍后重试 [重新加载]')

    // 重置 after the refusal asks for that month again, not for the whole journal.
    answer = () => ok([])
    await press('重置')
    expect(requests('GET', '/journal-entries').at(-1)!.query.get('start_date')).toBe(`${thisMonth}-01`)
    expect(empty()).toBe('暂无序时账')

    // A search that times out keeps what the user chose, and says so.
    answer = () => fail(10008, '服务器繁忙，请稍后重试', 429)
    await press('查询')
    expect(dates()[0]).toBe(`${thisMonth}-01`)
    expect(empty()).toBe('加载失败：服务器繁忙，请稍后重试 [重新加载]')

    // 重新加载 asks again for what was searched, not for what the filter holds since.
    answer = () => ok([])
    await w.find('.journal__filters input[name="voucher_no"]').setValue('记-9')
    await press('重新加载')
    const again = requests('GET', '/journal-entries').at(-1)!.query
    expect([again.get('start_date'), again.get('voucher_no')]).toEqual([`${thisMonth}-01`, null])
    expect(empty()).toBe('暂无序时账')
  })

  it('工作日志 shows one page of a year of logs, and the next page on request', async () => {
    const logs = Array.from({ length: 130 }, (_, i) => ({
      id: i + 1, project_id: 3, creator_user_id: 1, code: `RZ-2026-${String(i + 1).padStart(3, '0')}`, work_date: '2026-03-10', plan: '', order_numbers: 'A-1',
      status: 'draft', creator: 'u', signer_total: 0, signer_signed: 0, tasks: [],
    }))
    serve({
      'GET /auth/me': () => ok(me),
      'GET /projects/3': () => ok({ id: 3, code: 'PRJ-1', name: '项目' }),
      'GET /projects/3/worklogs': () => ok(logs),
    })
    await mountAt('/project/3/worklogs', WorklogListPage)
    expect(bodyRows()).toHaveLength(20)
    expect(pagerTotal()).toContain('130')
    await harness.wrapper!.find('.row-pager .btn-next').trigger('click')
    await settle()
    const codes = harness.wrapper!.findAll('.worklog-list__code').map((a) => a.text())
    expect(codes[0]).toBe('RZ-2026-021')
    expect(codes).toHaveLength(20)
    // Another period is a new list: it shows from its first page.
    await harness.wrapper!.findAllComponents({ name: 'ElSelect' })[0].vm.$emit('update:modelValue', '')
    await settle()
    expect(harness.wrapper!.findAll('.worklog-list__code')[0].text()).toBe('RZ-2026-001')
  })

  it('研发工时占比 puts each month of a member in its columns, 0 where the member has none', async () => {
    serve({
      'GET /auth/me': () => ok(me),
      'GET /projects/3/rd-worktime-ratio': () =>
        ok({
          project_id: 3, project_code: 'P1', project_name: '项目', months: ['2026-01', '2026-02'],
          rows: [
            { member_name: '张三', cells: [{ month: '2026-02', rd_hours: 6, attendance_hours: 8, ratio: 0.75 }] },
            { member_name: '李四', cells: [{ month: '2026-01', rd_hours: 4, attendance_hours: 16, ratio: 0.25 }, { month: '2026-02', rd_hours: 0, attendance_hours: 8, ratio: 0 }] },
          ],
        }),
    })
    const w = await mountAt('/project/3/rd-worktime-ratio', RDWorktimeRatioPage)
    const cells = w.findAll('.worktime-ratio__table tbody tr').map((tr) => tr.findAll('td').map((td) => td.text()))
    expect(cells).toEqual([
      ['张三', '0', '0', '0.00%', '6', '8', '75.00%'],
      ['李四', '4', '16', '25.00%', '0', '8', '0.00%'],
    ])
  })
})

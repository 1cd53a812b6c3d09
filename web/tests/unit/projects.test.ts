import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { batchCode, memberChoices, rangeLabel, splitValues, type ProjectDetail } from '@/api/projects'
import { emptyProjectForm, projectBodyOf, projectFormOf } from '@/pages/projects/projectForm'
import ImportDialog from '@/components/ImportDialog.vue'
import { clearMessages, fail, mockFetch, ok, shownMessages } from './helpers'

const detail = (over: Partial<ProjectDetail> = {}): ProjectDetail => ({
  id: 3, code: 'PRJ-2026-01', org_id: 1, creator_user_id: 2, name: '甲', apply_unit: '', credit_code: '', province: '', city: '',
  district: '', address: '', apply_category: '国家计划, 自主研发,', budget: 12.5, field_type: '', project_type: '试验发展',
  status: 'implementing', template_key: 'project_application_v1', owner_id: 9, start_time: '2026-01-01', end_time: '',
  description: 'd', other_participating_units: '[]', expected_papers_patents: '{}', order_numbers: '', owner_name: '张三', ...over,
})

describe('project form', () => {
  it('reads level and field as lists and sends them joined; the status only on create', () => {
    const f = projectFormOf(detail())
    expect(f.apply_category).toEqual(['国家计划', '自主研发'])
    expect(f.field_type).toEqual([])
    const body = projectBodyOf({ ...f, field_type: ['新技术', ' 新工艺 '] }, false)
    expect(body.apply_category).toBe('国家计划,自主研发')
    expect(body.field_type).toBe('新技术,新工艺')
    expect('status' in body).toBe(false)
    // the opaque texts of the application document are never sent, so an update keeps them
    expect('other_participating_units' in body || 'expected_papers_patents' in body).toBe(false)
    expect(projectBodyOf(emptyProjectForm(), true).status).toBe('applying')
    // a cleared date picker holds null
    expect(projectBodyOf({ ...emptyProjectForm(), start_time: null as unknown as string }, true).start_time).toBe('')
  })

  it('splits stored lists and writes batch numbers and free ranges with three digits', () => {
    expect(splitValues(' a,,b ,')).toEqual(['a', 'b'])
    expect(splitValues(null)).toEqual([])
    expect(batchCode('SN', '26', 7)).toBe('SN26007')
    expect(rangeLabel({ start: 3, end: 4 })).toBe('003-004')
    expect(rangeLabel({ start: 999, end: 999 })).toBe('999')
  })

  it('offers no managers, and shows no message, while the member register answers nothing', async () => {
    clearMessages()
    mockFetch(() => fail(10004, '接口不存在或后端版本过旧，请重启后端', 404))
    expect(await memberChoices()).toEqual([])
    expect(shownMessages()).toEqual([])
    mockFetch(() => ok({ items: [{ id: 5, name: '李四', code: 'M5' }, null], total: 2 }))
    expect(await memberChoices()).toEqual([{ id: 5, name: '李四', code: 'M5' }])
  })
})

describe('import dialog with named file kinds', () => {
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it('takes .csv and .xlsx and refuses others with the kinds in the message', async () => {
    const upload = vi.fn(async () => ({ imported_count: 1 }))
    mount(ImportDialog, {
      props: { modelValue: true, title: '导入项目', extensions: ['.xlsx', '.csv'], upload, summarize: () => '好' },
      attachTo: document.body,
    })
    await flushPromises()
    const choose = async (name: string) => {
      const input = document.querySelector('.import-dialog input[type="file"]') as HTMLInputElement
      Object.defineProperty(input, 'files', { value: [new File(['x'], name)], configurable: true })
      input.dispatchEvent(new Event('change'))
      await flushPromises()
    }
    expect(document.querySelector('.import-dialog input[type="file"]')?.getAttribute('accept')).toBe('.xlsx,.csv')
    await choose('项目.txt')
    expect(document.querySelector('.import-dialog .el-alert__title')?.textContent?.trim()).toBe('请选择要导入的 xlsx 或 csv 文件')
    await choose('项目.CSV ')
    ;(document.querySelector('.import-dialog__start') as HTMLButtonElement).click()
    await flushPromises()
    expect(upload).toHaveBeenCalledTimes(1)
    expect(document.querySelector('.import-dialog__success')?.textContent?.trim()).toBe('好')
  })
})

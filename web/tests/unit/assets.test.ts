import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { setToken } from '@/api/storage'
import OrderNumberEditor from '@/pages/project-sheets/OrderNumberEditor.vue'
import IntangibleAssetDialog from '@/pages/intangible-assets/IntangibleAssetDialog.vue'
import { clearMessages, fail, mockFetch, ok, shownMessages, type SeenRequest } from './helpers'
import { settle } from './pageHarness'

const IN_USE = '订单号[A1]已被工时记录 3 条填写，不能删除；请先修改这些单据，再删除订单号。'

beforeEach(() => {
  setActivePinia(createPinia())
  sessionStorage.clear()
  document.body.innerHTML = ''
  setToken('tok')
})
afterEach(() => {
  clearMessages()
  vi.unstubAllGlobals()
})

describe('the order-number editor', () => {
  it('lists each used number with its uses and keeps the typed text when a drop is refused', async () => {
    const usages = [
      {
        order_number: 'A1',
        sources: [
          { key: 'work_logs', label: '工时记录', count: 3, unit: '条' },
          { key: 'report:rd_salary_allocation', label: '研发月度人工成本分配统计', count: 1, unit: '张' },
        ],
      },
    ]
    const seen: SeenRequest[] = mockFetch((req) => {
      if (req.method === 'GET' && req.path === '/api/v1/projects/5/order-numbers/usage') return ok({ usages })
      if (req.method === 'PUT' && req.path === '/api/v1/projects/5/order-numbers') {
        const text = (req.body as { order_numbers: string }).order_numbers
        return /a1/i.test(text) ? ok({ order_numbers: text }) : fail(10001, IN_USE)
      }
      return fail(10004, 'no route', 404)
    })
    const w = mount(OrderNumberEditor, { props: { projectId: '5', orderNumbers: 'A1\nB1' }, attachTo: document.body })
    await settle()
    expect(w.find('.order-number-editor__usage').text()).toContain('工时记录 3 条、研发月度人工成本分配统计 1 张')
    const save = () => w.find('.order-number-editor__save')
    expect(save().attributes('disabled')).toBeDefined() // nothing changed yet

    await w.find('textarea').setValue('B1')
    await save().trigger('click')
    await settle()
    expect(shownMessages().join()).toContain(IN_USE)
    expect((w.find('textarea').element as HTMLTextAreaElement).value).toBe('B1')
    expect(w.emitted('saved')).toBeUndefined()

    await w.find('textarea').setValue(' a1 \nB1、C1')
    await save().trigger('click')
    await settle()
    const puts = seen.filter((r) => r.method === 'PUT')
    expect(puts.map((r) => (r.body as { order_numbers: string }).order_numbers)).toEqual(['B1', ' a1 \nB1、C1'])
    expect(w.emitted('saved')).toEqual([[' a1 \nB1、C1']])
    expect(save().attributes('disabled')).toBeDefined()
    w.unmount()
  })
})

describe('the intangible-asset dialog', () => {
  it('offers the projects\u2019 order numbers and sends what was chosen and typed', async () => {
    const seen = mockFetch((req) => {
      if (req.path === '/api/v1/finance/intangible-assets/order-numbers') return ok(['A-1', 'B-2'])
      if (req.method === 'GET' && req.path === '/api/v1/finance/intangible-assets/9') {
        return ok({ id: 9, org_id: 1, order_number: 'OLD-1', description: '', asset_name: '旧', asset_code: 'C9', amount: 12.35, capitalization_date: '2024-03-01' })
      }
      if (req.method === 'PUT' && req.path === '/api/v1/finance/intangible-assets/9') return ok({ id: 9 })
      return fail(10004, 'no route', 404)
    })
    const w = mount(IntangibleAssetDialog, { props: { assetId: 9, modelValue: false }, attachTo: document.body })
    await w.setProps({ modelValue: true })
    await settle()
    // A stored number that no project lists any more is still shown and choosable.
    const options = Array.from(document.querySelectorAll('.intangible-asset-dialog__order-popper .el-select-dropdown__item')).map((e) => e.textContent?.trim())
    expect(options).toEqual(['OLD-1', 'A-1', 'B-2'])
    const dialog = document.querySelector('.intangible-asset-dialog') as HTMLElement
    expect((dialog.querySelector('input[name="asset_name"]') as HTMLInputElement).value).toBe('旧')
    ;(document.querySelector('.intangible-asset-dialog__save') as HTMLButtonElement).click()
    await settle()
    await new Promise((r) => setTimeout(r, 150))
    await settle()
    const put = seen.find((r) => r.method === 'PUT')
    expect(put?.body).toEqual({ order_number: 'OLD-1', description: '', asset_name: '旧', asset_code: 'C9', amount: 12.35, capitalization_date: '2024-03-01' })
    expect(w.emitted('saved')).toEqual([[]])
    w.unmount()
  })
})

import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import CatalogListPage from '@/pages/catalogs/CatalogListPage.vue'
import CatalogFormPage from '@/pages/catalogs/CatalogFormPage.vue'
import { MATERIALS, PROCESSES } from '@/pages/catalogs/catalogDefs'
import { fail, ok } from './helpers'
import { button, pageHarness, settle, signedInPerTest, submitForm } from './pageHarness'

vi.mock('@/components/confirm', () => ({ confirmAction: vi.fn(async () => true) }))

const harness = pageHarness()
const { mountAt, serve, requests } = harness
const of = (component: object, kind: string) => defineComponent({ render: () => h(component as never, { kind }) })
const bodyText = () => document.body.textContent ?? ''

afterEach(() => vi.restoreAllMocks())
signedInPerTest(harness)

describe('catalogue definitions', () => {
  it('send code and name trimmed and the other texts as typed', () => {
    const form = MATERIALS.formOf({ code: ' M-1 ', name: ' 螺栓 ', spec: ' M8 ', seq: null })
    expect(MATERIALS.bodyOf(form)).toEqual({ code: 'M-1', name: '螺栓', category: '', seq: '', spec: ' M8 ', unit: '', image_url: '' })
  })

  it('keep a process\'s equipment list and show a deleted piece of equipment as such', () => {
    const stored = { code: 'P-1', name: '烘干', base_minutes: -5, equipment_id_list: [3, 3, 9], equipment_names: ['烘箱', '烘箱', ''], equipment_codes: ['E-3', 'E-3', ''] }
    expect(PROCESSES.bodyOf(PROCESSES.formOf(stored))).toEqual({ code: 'P-1', name: '烘干', equipment_ids: [3, 3, 9], base_minutes: -5 })
    const column = PROCESSES.columns.find((c) => c.prop === 'equipment_names')!
    expect(column.text!(stored)).toBe('烘箱、烘箱、（已删除）')
    expect(column.text!({ equipment_names: null })).toBe('')
  })
})

describe('catalogue pages', () => {
  it('keep a record whose delete the guard refuses and show the reason on the list', async () => {
    const refusal = '研发设备「烘箱」已被引用，不能删除：工序清单 1 条。请先在工序清单里去掉该设备，或删除相关研发日志后再删除。'
    const rows = [
      { id: 1, code: 'SB-2026-01', name: '烘箱', model: '', asset_no: '' },
      { id: 2, code: 'SB-2026-02', name: '天平', model: '', asset_no: '' },
    ]
    serve({
      'GET /equipments': () => ok({ items: rows, total: rows.length }),
      'DELETE /equipments/1': () => fail(10001, refusal),
      'DELETE /equipments/2': () => {
        rows.pop()
        return ok({ deleted: true })
      },
    })
    const w = await mountAt('/master-data/equipments', of(CatalogListPage, 'equipments'))
    await w.findAll('.catalog-list__delete')[0].trigger('click')
    await settle()
    expect(w.find('.catalog-list__refusal').text()).toContain(refusal)
    expect(w.findAll('.catalog-list__table tbody tr')).toHaveLength(2)

    await w.findAll('.catalog-list__delete')[1].trigger('click')
    await settle()
    expect(w.find('.catalog-list__refusal').exists()).toBe(false)
    expect(requests('GET', '/equipments')).toHaveLength(2)
    expect(w.findAll('.catalog-list__table tbody tr')).toHaveLength(1)
  })

  it('read the list again after a delete answered 404, the record being deleted elsewhere, and say so', async () => {
    const rows = [
      { id: 1, code: 'SB-2026-01', name: '烘箱', model: '', asset_no: '' },
      { id: 2, code: 'SB-2026-02', name: '天平', model: '', asset_no: '' },
    ]
    serve({
      'GET /equipments': () => ok({ items: rows, total: rows.length }),
      'DELETE /equipments/1': () => {
        rows.shift()
        return fail(10004, '资源不存在', 404)
      },
    })
    const w = await mountAt('/master-data/equipments', of(CatalogListPage, 'equipments'))
    await w.findAll('.catalog-list__delete')[0].trigger('click')
    await settle()
    expect(requests('GET', '/equipments')).toHaveLength(2)
    expect(w.findAll('.catalog-list__table tbody tr').map((r) => r.text())).toEqual([expect.stringContaining('天平')])
    expect(w.find('.catalog-list__refusal').text()).toContain('资源不存在')
    expect(bodyText()).not.toContain('已删除')
  })

  it('refuse an empty required field, and keep what was typed when the server refuses the save', async () => {
    serve({
      'GET /equipments': () => ok({ items: [{ id: 4, code: 'E-4', name: '烘箱' }], total: 1 }),
      'POST /processes': () => fail(10001, '工序编号[P-1]已存在，不能重复保存'),
    })
    const w = await mountAt('/master-data/processes/new', of(CatalogFormPage, 'processes'))
    await submitForm(w)
    expect(bodyText()).toContain('请输入工序编号')
    expect(requests('POST', '/processes')).toHaveLength(0)

    await w.find('input[name="code"]').setValue(' P-1 ')
    await w.find('input[name="name"]').setValue('烘干')
    await button(w, '保存').trigger('click')
    await settle()
    await new Promise((r) => setTimeout(r, 150))
    await settle()
    expect(requests('POST', '/processes')[0]?.body).toEqual({ code: 'P-1', name: '烘干', equipment_ids: [], base_minutes: 0 })
    expect(w.find('.catalog-form__failure').text()).toContain('工序编号[P-1]已存在，不能重复保存')
    expect((w.find('input[name="code"]').element as HTMLInputElement).value).toBe(' P-1 ')
  })
})

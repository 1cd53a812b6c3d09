import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { estimateProducts } from '@/api/inspectionDocs'
import EstimatePage from '@/pages/materials/EstimatePage.vue'
import MaterialDocFormPage from '@/pages/material-docs/MaterialDocFormPage.vue'
import { fail, ok } from './helpers'
import { pageHarness, settle, signedInPerTest, type Routes } from './pageHarness'

const harness = pageHarness()
const { mountAt, serve, requests } = harness

const stored = {
  id: 9, code: 'YG-2025-01', status: 'draft', doc_date: '2025-03-01', creator: '王工', total_qty: 10, total_amount: 0,
  items: [{ id: 31, seq: 1, material_code: 'P-1', material_name: '样机', spec: '', unit: '台', qty: 10, price: 0, amount: 0 }],
}

function routes(over: Routes = {}): Routes {
  return {
    'GET /projects/1/material-over-issue': () => ok({ summary: [] }),
    'PUT /projects/1/estimate': () => ok(stored),
    'PUT /material-doc-items/31/bom': () => ok({ saved: true }),
    ...over,
  }
}

const page = () => harness.wrapper!
const body = () => document.body.textContent ?? ''
const creatorInput = () => page().find('.estimate__creator input').element as HTMLInputElement

afterEach(() => vi.restoreAllMocks())
signedInPerTest(harness)
beforeEach(() => localStorage.clear())

describe('estimate page', () => {
  it('offers no save and no BOM when the estimate could not be read, and says why', async () => {
    serve(routes({ 'GET /projects/1/estimate': () => fail(10005, '服务器内部错误', 500) }))
    await mountAt('/project/1/estimate', EstimatePage)
    expect(page().find('.estimate__load-failed').text()).toContain('研发预估读取失败：[10005] 服务器内部错误')
    for (const sel of ['.estimate__save', '.estimate__add', '.estimate__bom']) expect(page().find(sel).exists(), sel).toBe(false)
    expect(creatorInput().disabled).toBe(true)
    expect(requests('PUT', '/projects/1/estimate')).toHaveLength(0)
  })

  it('lets the 填写人 be chosen only before the estimate exists', async () => {
    let current: typeof stored | null = null
    serve(routes({ 'GET /projects/1/estimate': () => ok(current) }))
    await mountAt('/project/1/estimate', EstimatePage)
    expect(creatorInput().disabled).toBe(false)
    expect(page().find('.estimate__save').exists()).toBe(true)

    await page().find('.estimate__creator input').setValue('王工')
    await page().find('.estimate__add').trigger('click')
    await page().find('.estimate__product-code input').setValue('P-1')
    current = stored
    await page().find('.estimate__save').trigger('click')
    await settle()
    expect((requests('PUT', '/projects/1/estimate')[0].body as { creator: string }).creator).toBe('王工')
    // Saved once: the server keeps this 填写人, so the field no longer pretends otherwise.
    expect(creatorInput().disabled).toBe(true)
    expect(page().find('.estimate__save').exists()).toBe(true)
  })

  it('keeps 保存 BOM disabled when the stored tree could not be read', async () => {
    let bom = fail(10005, '服务器内部错误', 500)
    serve(routes({ 'GET /projects/1/estimate': () => ok(stored), 'GET /material-doc-items/31/bom': () => bom }))
    await mountAt('/project/1/estimate', EstimatePage)
    await page().find('.estimate__bom').trigger('click')
    await settle()
    const save = () => document.querySelector('.bom-editor__save') as HTMLButtonElement
    expect(document.querySelector('.bom-editor__load-failed')?.textContent).toContain('BOM 读取失败：[10005] 服务器内部错误')
    expect(save().disabled).toBe(true)
    expect(document.querySelector('.bom-editor__add')).toBeNull()
    save().click()
    await settle()
    expect(requests('PUT', '/material-doc-items/31/bom')).toHaveLength(0)

    // Opened again once the server answers: the tree is there and may be saved.
    ;(document.querySelector('.bom-editor .el-dialog__footer button') as HTMLButtonElement).click()
    await settle()
    bom = ok([{ id: 1, seq: 1, material_code: 'M1', material_name: '钢板', spec: '', unit: '', qty: 2, children: null }])
    await page().find('.estimate__bom').trigger('click')
    await settle()
    expect(document.querySelector('.bom-editor__load-failed')).toBeNull()
    expect(save().disabled).toBe(false)
    save().click()
    await settle()
    expect(requests('PUT', '/material-doc-items/31/bom')).toHaveLength(1)
    expect(body()).toContain('BOM 已保存')
  })
})

describe('products of the estimate for an inspection document', () => {
  it('lists the rows with their material, and none without a readable estimate', async () => {
    let reply = ok({ ...stored, items: [{ ...stored.items[0], material_id: 12 }, { seq: 2, material_code: '', material_name: '样件', spec: 'A', unit: '', qty: 1, price: 0, amount: 0 }] })
    serve({ 'GET /projects/1/estimate': () => reply })
    expect(await estimateProducts(1)).toEqual([
      { material_id: 12, material_code: 'P-1', material_name: '样机', spec: '' },
      { material_id: null, material_code: '', material_name: '样件', spec: 'A' },
    ])
    for (const none of [ok(null), ok({ ...stored, items: null }), fail(10005, '服务器内部错误', 500)]) {
      reply = none
      expect(await estimateProducts(1)).toEqual([])
    }
  })
})

describe('material-document form', () => {
  it('lets the 制单人 be typed for a new document only', async () => {
    serve({
      'GET /materials': () => ok({ items: [], total: 0 }),
      'GET /material-docs/5': () =>
        ok({ id: 5, code: 'SL-2025-01', doc_type: 'receipt', doc_date: '2025-03-01', creator: '王工', destination: '', parent_code: '', items: [] }),
    })
    const creatorOf = (w: typeof harness.wrapper) => w!.find('.material-doc-form__creator input').element as HTMLInputElement
    expect(creatorOf(await mountAt('/project/1/material-docs/receipt/new', MaterialDocFormPage)).disabled).toBe(false)
    harness.unmount()
    const edited = creatorOf(await mountAt('/project/1/material-docs/receipt/edit/5', MaterialDocFormPage))
    expect([edited.value, edited.disabled]).toEqual(['王工', true])
  })
})

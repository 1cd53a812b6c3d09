import { describe, expect, it } from 'vitest'
import { itemsForSave, isMaterialDocType } from '@/api/materialDocuments'

describe('lines of a material-document save', () => {
  it('numbers lines by position, leaves the amount and the line id out, and sends blank numbers as 0', () => {
    const line = { material_id: null, material_code: 'M1', material_name: '钢板', spec: '', unit: 'kg' }
    const sent = itemsForSave([
      { ...line, id: 9, seq: 7, qty: '2.5', price: '3.2', amount: 1 },
      { ...line, seq: 3, qty: ' ', price: '' },
    ])
    expect(sent).toEqual([
      { ...line, seq: 1, qty: '2.5', price: '3.2' },
      { ...line, seq: 2, qty: 0, price: 0 },
    ])
  })

  it('knows the four document types of the pages and no other', () => {
    expect(['receipt', 'issue', 'inbound', 'outbound'].every(isMaterialDocType)).toBe(true)
    expect(['estimate', 'constructor', '', undefined].some(isMaterialDocType)).toBe(false)
  })
})

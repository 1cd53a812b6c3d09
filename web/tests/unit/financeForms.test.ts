import { describe, expect, it } from 'vitest'
import { emptyFeeLine, feeLineBody } from '@/api/financeForms'
import { REPORT_TYPES, csvTable } from '@/pages/reports/reportTypes'

describe('the equipment fee line as sent', () => {
  it('keeps what was typed, sends blank amounts as 0 and leaves the shown project name out', () => {
    const line = { ...emptyFeeLine(), voucher_no: ' 记-1 ', amount: '12.345', input_tax: '', project_id: 7, project_name: '甲' }
    expect(feeLineBody(line)).toEqual({
      voucher_no: ' 记-1 ',
      contract_amount: 0,
      amount: '12.345',
      original_value: 0,
      input_tax: 0,
      supplier: '',
      voucher_summary: '',
      project_id: 7,
      remark: '',
      asset_code: '',
      account_subject: '',
    })
    expect(feeLineBody(emptyFeeLine()).project_id).toBeNull()
  })
})

describe('the product report descriptions', () => {
  it('show the pass-rate summary with one column per standard test item and blanks for no result', () => {
    const desc = REPORT_TYPES.get('rd-product-trial-pass-rate-summary')!
    const detail = {
      report: { id: 1, report_no: 'RR-2025-01', generated_by: 'a', created_by: 1, created_at: '' },
      items: [{ id: 2, report_id: 1, project_code: 'P1', project_name: '甲', macro_pass_rate: 0.666667, stretch_pass_rate: null }],
    }
    const { headers, rows } = csvTable(desc.columns(detail), detail.items)
    expect(headers).toHaveLength(14)
    expect(headers[2]).toBe('拉伸试验')
    expect(headers[12]).toBe('低倍')
    expect(rows[0][2]).toBe('')
    expect(rows[0][12]).toBe('0.666667')
  })

  it('ask the pass-rate report for a project only and name it in the list', () => {
    const desc = REPORT_TYPES.get('rd-product-trial-pass-rate')!
    expect(desc.input).toBe('project')
    expect(desc.period({ id: 1, report_no: '', generated_by: '', created_by: null, created_at: '', project_code: 'P1', project_name: '甲' })).toBe('P1 甲')
    for (const seg of ['rd-product-trial', 'rd-product-destination', 'rd-product-trial-pass-rate-summary']) {
      expect(REPORT_TYPES.get(seg)!.input).toBe('none')
    }
  })
})

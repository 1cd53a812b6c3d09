import { afterEach, describe, expect, it, vi } from 'vitest'
import { checkHRRecordDelete, deleteHRRecords, hrImportSummary, importHRRecords, listHRRecords } from '@/api/hrRecords'
import { mockFetch, ok } from './helpers'

describe('hr records api', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  it('names the record type in every call, and deletes by the chosen ids or else the month', async () => {
    const seen = mockFetch(() => ok({ blocked: false, message: '', conflicts: [] }))
    await listHRRecords('attendance')
    await listHRRecords('social_security', '2025-03')
    await checkHRRecordDelete('attendance', { ids: [3, 5] })
    await deleteHRRecords('social_security', { month: '2025-03' })
    expect(seen.map((r) => [r.method, r.path, Object.fromEntries(r.query)])).toEqual([
      ['GET', '/api/v1/hr-records', { record_type: 'attendance' }],
      ['GET', '/api/v1/hr-records', { record_type: 'social_security', month: '2025-03' }],
      ['GET', '/api/v1/hr-records/delete-check', { record_type: 'attendance', ids: '3,5' }],
      ['DELETE', '/api/v1/hr-records', { record_type: 'social_security', month: '2025-03' }],
    ])
  })

  it('sends the record type beside the file', async () => {
    const seen = mockFetch(() => ok({ imported_count: 3, created_member_count: 1, latest_month: '2024-03' }))
    const result = await importHRRecords('attendance', new File(['x'], '考勤.xlsx'))
    const body = seen[0].body as FormData
    expect(seen[0].path).toBe('/api/v1/hr-records/import')
    expect(body.get('record_type')).toBe('attendance')
    expect((body.get('file') as File).name).toBe('考勤.xlsx')
    expect(hrImportSummary(result)).toBe('导入成功：共导入 3 条，新建研发人员 1 人，最新月份 2024-03')
    expect(hrImportSummary({ imported_count: 2, created_member_count: 0, latest_month: '' })).toBe('导入成功：共导入 2 条')
  })
})

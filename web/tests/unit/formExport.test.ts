import { afterEach, describe, expect, it, vi } from 'vitest'
import { EXPORT_FORMS, downloadFormExport, formExportFallbackName } from '@/api/projects'
import { dispositionFileName } from '@/utils/download'
import { mockFetch } from './helpers'

const XLSX = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'

function captureDownloads(): string[] {
  const names: string[] = []
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:x')
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    names.push(this.download)
  })
  return names
}

describe('form export', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
  })

  it('lists the fourteen forms, six of them dated', () => {
    expect(EXPORT_FORMS).toHaveLength(14)
    expect(EXPORT_FORMS.filter((f) => f.dated).map((f) => f.code)).toEqual([
      'material_receipt', 'material_issue', 'material_inbound', 'material_outbound', 'inspection_doc', 'work_log',
    ])
  })

  it.each([
    ["attachment; filename*=UTF-8''%E5%B7%A5%E4%BD%9C%E6%97%A5%E5%BF%97_2024-01-01_2024-01-31_20240205.xlsx", '工作日志_2024-01-01_2024-01-31_20240205.xlsx'],
    ['attachment; filename="a.xlsx"', 'a.xlsx'],
    ["attachment; filename*=UTF-8''%E5%ZZ", ''],
    [null, ''],
  ])('reads the file name of %s', (header, name) => {
    expect(dispositionFileName(header)).toBe(name)
  })

  it('sends the trimmed filters and saves the file under the server name', async () => {
    const names = captureDownloads()
    const seen = mockFetch(() => ({
      text: 'PK',
      headers: { 'Content-Type': XLSX, 'Content-Disposition': "attachment; filename*=UTF-8''%E6%94%B6%E6%96%99%E5%8D%95_x.xlsx" },
    }))
    const name = await downloadFormExport(
      { form: 'material_receipt', status: '', keyword: ' P-1 ', start_date: '2024-01-01', end_date: '2024-01-31' },
      '20240205',
    )
    expect(name).toBe('收料单_x.xlsx')
    expect(names).toEqual(['收料单_x.xlsx'])
    expect(seen[0].path).toBe('/api/v1/projects/form-export')
    expect(Object.fromEntries(seen[0].query)).toEqual({
      form: 'material_receipt', keyword: 'P-1', start_date: '2024-01-01', end_date: '2024-01-31',
    })
  })

  it('names the file like the server when the reply carries no name', () => {
    expect(formExportFallbackName({ form: 'work_log', start_date: '2024-01-01', end_date: '2024-01-31' }, '20240205')).toBe(
      '工作日志_2024-01-01_2024-01-31_20240205.xlsx',
    )
    expect(formExportFallbackName({ form: 'project_application' }, '20240205')).toBe('立项申请表_20240205.xlsx')
  })
})

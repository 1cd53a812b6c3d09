import { describe, expect, it } from 'vitest'
import { analysisStatusLabel, analysisTypeLabel, checkReviewFiles, isFinished, newRequestId, reportReady } from '@/api/aiAnalyses'

const cfg = { enabled: true, formats: ['pdf', 'docx'], max_batch_files: 2, max_file_mb: 10, reason: '' }
const file = (name: string, size: number) => new File([new Uint8Array(size)], name)

describe('AI analyses', () => {
  it('checks the chosen files as the server does', () => {
    const mb = 1024 * 1024
    const cases: [File[], number, number, string][] = [
      [[file('a.pdf', 1)], 2, 2, '至少选择 2 份文件'],
      [[file('a.pdf', 1), file('b.pdf', 1), file('c.pdf', 1)], 2, 2, '一次最多上传 2 份文件'],
      [[file('旧版.doc', 1)], 1, 1, '仅支持 PDF 或 DOCX 文件（旧版 .doc 请另存为 .docx）'],
      [[file('a.PDF', 0)], 1, 1, '文件内容为空'],
      [[file('a.docx', 10 * mb + 1)], 1, 1, '文件不能超过 10MB'],
      [[file('a.DOCX', 10 * mb), file('b.pdf', 3)], 2, 2, ''],
    ]
    for (const [files, least, most, want] of cases) expect(checkReviewFiles(files, cfg, least, most)).toBe(want)
  })

  it('makes a fresh version-4 request id each time', () => {
    const a = newRequestId()
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(newRequestId()).not.toBe(a)
  })

  it('names types and statuses, and shows unknown ones as they come', () => {
    expect(analysisTypeLabel('tax_risk')).toBe('研发内容税务风险检测')
    expect(analysisTypeLabel('other')).toBe('other')
    expect(analysisStatusLabel('completed_with_warnings')).toBe('已完成（有提示）')
    expect(analysisStatusLabel('indexing')).toBe('indexing')
    expect(['queued', 'processing', 'indexing'].some((status) => isFinished({ status }))).toBe(false)
    expect(['completed', 'failed', 'cancelled'].every((status) => isFinished({ status }))).toBe(true)
    expect(reportReady({ status: 'failed' })).toBe(false)
  })
})

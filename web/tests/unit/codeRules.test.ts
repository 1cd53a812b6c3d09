import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { resetErrorMessageMemory } from '@/api/errorMessage'
import { IMPORT_HEADERS, codeRuleExportRow, importCodeRules, type CodeRule } from '@/api/codeRules'
import { downloadXlsx, xlsxFileName } from '@/api/exports'
import { codeRuleBody, codeRuleFormError, codeRuleFormOf, emptyCodeRuleForm, type CodeRuleForm } from '@/pages/code-rules/codeRuleForm'
import { importSummary, isXlsxName, type ImportCounts } from '@/utils/importResult'
import ImportDialog from '@/components/ImportDialog.vue'
import { clearMessages, fail, mockFetch, ok, shownMessages } from './helpers'

const form = (over: Partial<CodeRuleForm> = {}): CodeRuleForm => ({ ...emptyCodeRuleForm(), biz_type: 'project', prefix: 'PRJ', ...over })

const rule = (over: Partial<CodeRule> = {}): CodeRule => ({
  id: 1, org_id: 2, biz_type: 'project', prefix: 'PRJ', date_format: 'YYYY', gen_mode: 'seq', serial_length: 3,
  reset_cycle: 'year', separator: '-', current_seq: 5, last_reset_key: '2025', enabled: true, remark: '', ...over,
})

describe('code-rule form', () => {
  it('sends trimmed text, and a random code is four characters whatever the length field says', () => {
    expect(codeRuleBody(form({ prefix: '  JC ', remark: ' 备注 ', gen_mode: 'random', serial_length: 8, biz_type: ' inspection_doc ' }))).toEqual({
      biz_type: 'inspection_doc', prefix: 'JC', date_format: 'YYYY', gen_mode: 'random', serial_length: 4,
      reset_cycle: 'year', enabled: true, remark: '备注',
    })
    expect(codeRuleBody(form({ serial_length: 6 })).serial_length).toBe(6)
  })

  it.each([
    ['a complete rule', form(), null],
    ['no business type', form({ biz_type: '' }), '不支持的业务类型'],
    ['a prefix of spaces', form({ prefix: '   ' }), '编号前缀不能为空'],
    ['a serial of 9 digits', form({ serial_length: 9 }), '流水号长度需在 2 到 8 之间'],
    ['a serial of 1 digit', form({ serial_length: 1 }), '流水号长度需在 2 到 8 之间'],
    ['no serial length', form({ serial_length: null }), '流水号长度需在 2 到 8 之间'],
    ['the bounds 2 and 8', form({ serial_length: 2 }), null],
    ['random ignores the length', form({ gen_mode: 'random', serial_length: 9 }), null],
    ['a lower-case date format', form({ date_format: 'yyyy' }), '日期格式仅支持 none、YYYY、YYYYMM'],
    ['an unknown reset cycle', form({ reset_cycle: 'week' }), '重置周期仅支持 none、year、month'],
  ])('%s', (_name, f, error) => {
    expect(codeRuleFormError(f)).toBe(error)
  })

  it('fills the form from a stored rule, reading a blank mode as serial', () => {
    expect(codeRuleFormOf(rule({ gen_mode: '', remark: null, date_format: 'YYYYMM', reset_cycle: 'none', enabled: false }))).toEqual({
      biz_type: 'project', prefix: 'PRJ', date_format: 'YYYYMM', gen_mode: 'seq', serial_length: 3, reset_cycle: 'none', enabled: false, remark: '',
    })
  })

  // The export writes the labels the import reads back.
  it.each([
    ['a yearly serial', rule(), ['项目编码', 'PRJ', '年', '流水号', 3, '按年重置', '启用', '']],
    [
      'a random, monthly, disabled rule',
      rule({ biz_type: 'inspection_doc', prefix: 'JC', date_format: 'YYYYMM', gen_mode: 'random', serial_length: 0, reset_cycle: 'month', enabled: false, remark: null }),
      ['检测单编号', 'JC', '年月', '随机码（4位）', 4, '按月重置', '停用', ''],
    ],
    ['no date, never reset', rule({ date_format: 'none', reset_cycle: 'none', remark: '手工' }), ['项目编码', 'PRJ', '无日期', '流水号', 3, '不重置', '启用', '手工']],
  ])('exports %s as an import row', (_name, r, row) => {
    expect(codeRuleExportRow(r)).toEqual(row)
    expect(row).toHaveLength(IMPORT_HEADERS.length)
  })
})

describe('import results', () => {
  it.each([
    [{ imported_count: 3, created_count: 2, updated_count: 1 }, '导入成功：共导入 3 条，其中新增 2 条，更新 1 条'],
    [{ imported_count: 1, created_count: 0, updated_count: 1 }, '导入成功：共导入 1 条，其中新增 0 条，更新 1 条'],
    [{ imported_count: 0, created_count: 0, updated_count: 0 }, '导入完成，没有写入任何数据'],
    [{}, '导入完成，没有写入任何数据'],
    [null, '导入完成，没有写入任何数据'],
  ])('%j', (result, text) => {
    expect(importSummary(result)).toBe(text)
  })

  it.each([
    ['规则.xlsx', true],
    ['RULES.XLSX', true],
    [' a.xlsx ', true],
    ['rules.xls', false],
    ['rules.xlsx.csv', false],
    ['xlsx', false],
    ['', false],
  ])('%s is a workbook: %s', (name, yes) => {
    expect(isXlsxName(name)).toBe(yes)
  })
})

describe('spreadsheet download and code-rule upload', () => {
  beforeEach(() => {
    resetErrorMessageMemory()
    clearMessages()
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  it.each([
    [{ sheet_name: '编码规则', file_name: '模板', headers: [], rows: [] }, '模板.xlsx'],
    [{ sheet_name: '编码规则', file_name: '已有.XLSX', headers: [], rows: [] }, '已有.XLSX'],
    [{ sheet_name: '编码规则', headers: [], rows: [] }, '编码规则.xlsx'],
    [{ sheet_name: ' ', file_name: ' ', headers: [], rows: [] }, '导出.xlsx'],
  ])('file name of %j', (table, name) => {
    expect(xlsxFileName(table)).toBe(name)
  })

  function spyDownloads() {
    const saved: { name: string; blob: Blob }[] = []
    let last: Blob | null = null
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      last = b as Blob
      return 'blob:x'
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      saved.push({ name: this.download, blob: last as Blob })
    })
    return saved
  }

  it('sends the table to the export and saves the workbook it answers', async () => {
    const seen = mockFetch(() => ({ text: 'PK-bytes', headers: { 'Content-Type': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' } }))
    const saved = spyDownloads()
    await downloadXlsx({ sheet_name: '编码规则', file_name: '编码规则导入模板.xlsx', headers: IMPORT_HEADERS, rows: [] })
    expect(seen[0].method).toBe('POST')
    expect(seen[0].path).toBe('/api/v1/exports/xlsx')
    expect(seen[0].body).toEqual({ sheet_name: '编码规则', file_name: '编码规则导入模板.xlsx', headers: IMPORT_HEADERS, rows: [] })
    expect(saved.map((s) => s.name)).toEqual(['编码规则导入模板.xlsx'])
    expect(await saved[0].blob.text()).toBe('PK-bytes')
  })

  it('saves nothing when the export refuses', async () => {
    mockFetch(() => fail(10001, '导出行数超出上限'))
    const saved = spyDownloads()
    await expect(downloadXlsx({ sheet_name: 's', headers: [], rows: [] })).rejects.toThrow('导出行数超出上限')
    expect(saved).toEqual([])
    expect(shownMessages()).toEqual(['[10001] 导出行数超出上限'])
  })

  it('uploads the workbook as the multipart field "file"', async () => {
    const seen = mockFetch(() => ok({ imported_count: 1, created_count: 1, updated_count: 0 }))
    const file = new File(['xlsx'], '规则.xlsx')
    expect(await importCodeRules(file)).toEqual({ imported_count: 1, created_count: 1, updated_count: 0 })
    const body = seen[0].body as FormData
    expect(seen[0].path).toBe('/api/v1/code-rules/import')
    expect((body.get('file') as File).name).toBe('规则.xlsx')
    expect(seen[0].headers['Content-Type']).toBeUndefined()
  })
})

describe('import dialog', () => {
  afterEach(() => {
    document.body.innerHTML = ''
  })

  async function choose(name: string) {
    const input = document.querySelector('.import-dialog input[type="file"]') as HTMLInputElement
    Object.defineProperty(input, 'files', { value: [new File(['x'], name)], configurable: true })
    input.dispatchEvent(new Event('change'))
    await flushPromises()
  }
  const text = (sel: string) => document.querySelector(sel)?.textContent?.trim() ?? null
  const start = async () => {
    ;(document.querySelector('.import-dialog__start') as HTMLButtonElement).click()
    await flushPromises()
  }

  it('refuses a file that is not .xlsx, then shows the result of an import and then its error', async () => {
    const replies: (() => Promise<ImportCounts>)[] = [
      async () => ({ imported_count: 2, created_count: 1, updated_count: 1 }),
      async () => {
        throw Object.assign(new Error('第3行编号前缀不能为空'), { display: '[10001] 第3行编号前缀不能为空' })
      },
    ]
    const sent: string[] = []
    const upload = vi.fn(async (f: File): Promise<ImportCounts> => {
      sent.push(f.name)
      return replies.shift()!()
    })
    const w = mount(ImportDialog, {
      props: { modelValue: true, title: '导入编码规则', upload, summarize: (r: unknown) => importSummary(r as ImportCounts) },
      attachTo: document.body,
    })
    await flushPromises()
    await choose('规则.csv')
    expect(text('.import-dialog .el-alert__title')).toBe('请选择要导入的 xlsx 文件')
    expect((document.querySelector('.import-dialog__start') as HTMLButtonElement).disabled).toBe(true)

    await choose('规则.xlsx')
    await start()
    expect(text('.import-dialog__success')).toBe('导入成功：共导入 2 条，其中新增 1 条，更新 1 条')
    expect(w.emitted('imported')).toEqual([[{ imported_count: 2, created_count: 1, updated_count: 1 }]])

    await start()
    expect(text('.import-dialog__success')).toBeNull()
    expect(text('.import-dialog__failure')).toContain('[10001] 第3行编号前缀不能为空')
    expect(sent).toEqual(['规则.xlsx', '规则.xlsx'])
    expect(w.emitted('imported')).toHaveLength(1)
    w.unmount()
  })

  it('shows the upload per cent, then that the server works, with its buttons held until the answer', async () => {
    let report: (percent: number) => void = () => {}
    let answer: (r: ImportCounts) => void = () => {}
    const upload = (_f: File, onProgress: (percent: number) => void) =>
      new Promise<ImportCounts>((resolve) => {
        report = onProgress
        answer = resolve
      })
    const w = mount(ImportDialog, {
      props: { modelValue: true, title: '导入编码规则', upload, summarize: (r: unknown) => importSummary(r as ImportCounts), downloadTemplate: async () => {} },
      attachTo: document.body,
    })
    await flushPromises()
    await choose('规则.xlsx')
    await start()
    const progress = () => document.querySelector<HTMLElement>('.import-dialog__progress')
    const held = () =>
      ['.import-dialog__close', '.import-dialog__template'].map((sel) => (document.querySelector(sel) as HTMLButtonElement).disabled)
    expect(progress()?.dataset.phase).toBe('uploading')
    expect(text('.import-dialog__progress-text')).toBe('正在上传…')
    expect(held()).toEqual([true, true])
    expect(document.querySelector('.import-dialog .el-dialog__headerbtn')).toBeNull()

    for (const [sentPercent, shown] of [[37.4, '37'], [12, '37'], [64, '64']] as const) {
      report(sentPercent)
      await flushPromises()
      // Progress never runs backwards, even when a late report says less.
      expect(progress()?.dataset.percent).toBe(shown)
      expect(text('.import-dialog__progress-text')).toBe(`正在上传 ${shown}%`)
    }
    report(100)
    await flushPromises()
    expect(progress()?.dataset.phase).toBe('processing')
    expect(text('.import-dialog__progress-text')).toBe('文件已上传，服务器正在处理，请稍候…')
    expect(held()).toEqual([true, true])

    answer({ imported_count: 1, created_count: 0, updated_count: 1 })
    await flushPromises()
    expect(progress()).toBeNull()
    expect(text('.import-dialog__success')).toBe('导入成功：共导入 1 条，其中新增 0 条，更新 1 条')
    expect(held()).toEqual([false, false])
    w.unmount()
  })
})

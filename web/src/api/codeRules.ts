import { del, get, listAll, post, put, uploadPercent, type ListPage, type Query } from './client'
import { labelOf, type Choice } from '@/utils/format'

export type DateFormat = 'none' | 'YYYY' | 'YYYYMM'
export type GenMode = 'seq' | 'random'
export type ResetCycle = 'none' | 'year' | 'month'

export interface CodeRule {
  id: number
  org_id: number
  biz_type: string
  prefix: string
  date_format: string
  gen_mode: string
  serial_length: number
  reset_cycle: string
  separator: string
  current_seq: number
  last_reset_key: string
  enabled: boolean
  remark: string | null
  created_at?: string
  updated_at?: string
}

/** The body of create and update; the separator is always "-" and not sent. */
export interface CodeRuleBody {
  biz_type: string
  prefix: string
  date_format: string
  gen_mode: GenMode
  serial_length: number
  reset_cycle: string
  enabled: boolean
  remark: string
}

export interface CodeRuleImportResult {
  imported_count: number
  created_count: number
  updated_count: number
}

export const BIZ_TYPES: Choice[] = [
  { value: 'project', label: '项目编码' },
  { value: 'material_doc_receipt', label: '收料单编号' },
  { value: 'material_doc_issue', label: '发料单编号' },
  { value: 'material_doc_inbound', label: '入库单编号' },
  { value: 'material_doc_outbound', label: '出库单编号' },
  { value: 'material_doc_estimate', label: '研发预估编号' },
  { value: 'inspection_doc', label: '检测单编号' },
]

// The Chinese labels are also the cell values that the import accepts, so a
// file exported from the list can be imported again.
export const DATE_FORMATS: Choice<DateFormat>[] = [
  { value: 'YYYY', label: '年' },
  { value: 'YYYYMM', label: '年月' },
  { value: 'none', label: '无日期' },
]

export const GEN_MODES: Choice<GenMode>[] = [
  { value: 'seq', label: '流水号' },
  { value: 'random', label: '随机码（4位）' },
]

export const RESET_CYCLES: Choice<ResetCycle>[] = [
  { value: 'year', label: '按年重置' },
  { value: 'month', label: '按月重置' },
  { value: 'none', label: '不重置' },
]

/** The headers of the import file, in the template's order. */
export const IMPORT_HEADERS = ['业务类型', '编号前缀', '日期格式', '生成方式', '流水号长度', '重置周期', '启用状态', '备注']

export const SERIAL_LENGTH_MIN = 2
export const SERIAL_LENGTH_MAX = 8
export const RANDOM_LENGTH = 4

export const bizTypeLabel = (v: string | null | undefined) => labelOf(BIZ_TYPES, v)
export const dateFormatLabel = (v: string | null | undefined) => labelOf(DATE_FORMATS, v)
// A stored blank mode reads as "seq".
export const genModeLabel = (v: string | null | undefined) => labelOf(GEN_MODES, v === 'random' ? 'random' : 'seq')
export const resetCycleLabel = (v: string | null | undefined) => labelOf(RESET_CYCLES, v)
export const enabledLabel = (v: boolean) => (v ? '启用' : '停用')

/** One rule as a row of the import file. */
export function codeRuleExportRow(r: CodeRule): (string | number)[] {
  const random = r.gen_mode === 'random'
  return [
    bizTypeLabel(r.biz_type),
    r.prefix,
    dateFormatLabel(r.date_format),
    genModeLabel(r.gen_mode),
    random ? RANDOM_LENGTH : r.serial_length,
    resetCycleLabel(r.reset_cycle),
    enabledLabel(r.enabled),
    r.remark ?? '',
  ]
}

export function listCodeRules(query: Query): Promise<ListPage<CodeRule>> {
  return get<ListPage<CodeRule>>('/code-rules', query)
}

export function listAllCodeRules(query: Query = {}): Promise<CodeRule[]> {
  return listAll<CodeRule>('/code-rules', query)
}

export function getCodeRule(id: number | string): Promise<CodeRule> {
  return get<CodeRule>(`/code-rules/${encodeURIComponent(String(id))}`)
}

export function createCodeRule(body: CodeRuleBody): Promise<CodeRule> {
  return post<CodeRule>('/code-rules', body)
}

export function updateCodeRule(id: number | string, body: CodeRuleBody): Promise<CodeRule> {
  return put<CodeRule>(`/code-rules/${encodeURIComponent(String(id))}`, body)
}

export function deleteCodeRule(id: number | string): Promise<{ deleted: boolean }> {
  return del<{ deleted: boolean }>(`/code-rules/${encodeURIComponent(String(id))}`)
}

export function importCodeRules(file: File, opts: { silent?: boolean; onProgress?: (percent: number) => void } = {}): Promise<CodeRuleImportResult> {
  const form = new FormData()
  form.append('file', file, file.name)
  return post<CodeRuleImportResult>('/code-rules/import', form, { silent: opts.silent, onUploadProgress: uploadPercent(opts.onProgress) })
}

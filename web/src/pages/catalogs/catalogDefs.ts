// The three master-data catalogues as the shared list and form pages show
// them: columns, filters, form fields, the import template and how a form
// becomes a request body. What differs between 物料信息, 研发设备 and 工序清单
// lives here; the pages themselves are one for all three.
import {
  equipmentsApi,
  materialsApi,
  processesApi,
  type CatalogApi,
  type CatalogKind,
  type Equipment,
  type Material,
  type Process,
} from '@/api/catalogs'

export interface CatalogColumn {
  prop: string
  label: string
  minWidth?: number
  sortable?: boolean
  /** The cell text when it is not the field itself. */
  text?: (row: Record<string, unknown>) => string
}

export type FieldKind = 'text' | 'integer' | 'equipment'

export interface CatalogField {
  key: string
  label: string
  kind: FieldKind
  /** The message of an empty field that must be filled; absent: optional. */
  required?: string
  placeholder?: string
}

export type CatalogForm = Record<string, string | number | number[] | null>

export interface CatalogDef {
  kind: CatalogKind
  /** The menu's name of the list. */
  title: string
  /** What one record is called: 物料, 研发设备, 工序. */
  noun: string
  path: string
  api: CatalogApi<any, any>
  columns: CatalogColumn[]
  keywordPlaceholder: string
  fields: CatalogField[]
  /** The import file's headers, in the template's order. */
  importHeaders: string[]
  importHint: string
  /** The name shown in a delete question. */
  label(row: Record<string, unknown>): string
  /** The form of a stored record, or the empty form. */
  formOf(rec?: Record<string, unknown>): CatalogForm
  /** The request body of a form. */
  bodyOf(form: CatalogForm): unknown
}

const text = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v))
const trimmed = (v: unknown) => text(v).trim()

function textForm(keys: string[], rec?: Record<string, unknown>): CatalogForm {
  return Object.fromEntries(keys.map((k) => [k, text(rec?.[k])]))
}

const materialKeys = ['code', 'name', 'category', 'seq', 'spec', 'unit', 'image_url']
const equipmentKeys = ['code', 'name', 'model', 'asset_no']

export const MATERIALS: CatalogDef = {
  kind: 'materials',
  title: '物料信息',
  noun: '物料',
  path: '/master-data/materials',
  api: materialsApi,
  columns: [
    { prop: 'code', label: '物料编码', minWidth: 130, sortable: true },
    { prop: 'name', label: '物料名称', minWidth: 160, sortable: true },
    { prop: 'spec', label: '规格', minWidth: 120, sortable: true },
    { prop: 'unit', label: '单位', minWidth: 80, sortable: true },
    { prop: 'category', label: '分类', minWidth: 110, sortable: true },
  ],
  keywordPlaceholder: '编码、名称、规格、单位或分类',
  fields: [
    { key: 'code', label: '物料编码', kind: 'text', required: '请输入物料编码' },
    { key: 'name', label: '物料名称', kind: 'text' },
    { key: 'spec', label: '规格', kind: 'text' },
    { key: 'unit', label: '单位', kind: 'text', placeholder: '例如 个、kg' },
    { key: 'category', label: '分类', kind: 'text' },
    { key: 'seq', label: '序号', kind: 'text' },
    { key: 'image_url', label: '图片地址', kind: 'text' },
  ],
  importHeaders: ['物料编码', '物料名称', '规格', '单位', '分类'],
  importHint: '按模板每种物料一行；物料编码已存在的会被更新，其余新增。任一行有误则整个文件都不导入。',
  label: (row) => trimmed(row.name) || trimmed(row.code),
  formOf: (rec) => textForm(materialKeys, rec),
  // Code and name are compared trimmed; the other texts are kept as typed.
  bodyOf: (f) => ({ ...Object.fromEntries(materialKeys.map((k) => [k, text(f[k])])), code: trimmed(f.code), name: trimmed(f.name) }),
}

export const EQUIPMENTS: CatalogDef = {
  kind: 'equipments',
  title: '研发设备',
  noun: '研发设备',
  path: '/master-data/equipments',
  api: equipmentsApi,
  columns: [
    { prop: 'code', label: '设备编码', minWidth: 130, sortable: true },
    { prop: 'name', label: '名称', minWidth: 160, sortable: true },
    { prop: 'model', label: '型号', minWidth: 120, sortable: true },
    { prop: 'asset_no', label: '资产编号', minWidth: 130, sortable: true },
  ],
  keywordPlaceholder: '编码、名称、型号或资产编号',
  fields: [
    { key: 'code', label: '设备编码', kind: 'text', placeholder: '不填则自动编号（SB-年份-序号）' },
    { key: 'name', label: '名称', kind: 'text', required: '请输入设备名称' },
    { key: 'model', label: '型号', kind: 'text' },
    { key: 'asset_no', label: '资产编号', kind: 'text' },
  ],
  importHeaders: ['设备编码', '名称', '型号', '资产编号'],
  importHint: '按模板每台设备一行，设备编码必填；编码已存在的会被更新，其余新增。任一行有误则整个文件都不导入。',
  label: (row) => trimmed(row.name) || trimmed(row.code),
  formOf: (rec) => textForm(equipmentKeys, rec),
  bodyOf: (f) => ({ ...Object.fromEntries(equipmentKeys.map((k) => [k, text(f[k])])), code: trimmed(f.code), name: trimmed(f.name) }),
}

const equipmentText = (row: Record<string, unknown>) => {
  const names = Array.isArray(row.equipment_names) ? (row.equipment_names as string[]) : []
  const codes = Array.isArray(row.equipment_codes) ? (row.equipment_codes as string[]) : []
  return names.map((n, i) => n || codes[i] || '（已删除）').join('、')
}

export const PROCESSES: CatalogDef = {
  kind: 'processes',
  title: '工序清单',
  noun: '工序',
  path: '/master-data/processes',
  api: processesApi,
  columns: [
    { prop: 'code', label: '工序编号', minWidth: 130, sortable: true },
    { prop: 'name', label: '工序名称', minWidth: 160, sortable: true },
    { prop: 'equipment_names', label: '所用设备', minWidth: 200, sortable: true, text: equipmentText },
    { prop: 'base_minutes', label: '基础用时(分)', minWidth: 120, sortable: true },
  ],
  keywordPlaceholder: '工序编号或名称',
  fields: [
    { key: 'code', label: '工序编号', kind: 'text', required: '请输入工序编号' },
    { key: 'name', label: '工序名称', kind: 'text', required: '请输入工序名称' },
    { key: 'equipment_ids', label: '所用设备', kind: 'equipment', placeholder: '选择本工序使用的研发设备' },
    { key: 'base_minutes', label: '基础用时(分)', kind: 'integer' },
  ],
  importHeaders: ['工序编号', '工序名称', '所用设备号', '基础用时(分)'],
  importHint: '按模板每道工序一行；所用设备号填设备编码，多个用逗号或顿号分隔。任一行有误则整个文件都不导入。',
  label: (row) => trimmed(row.name) || trimmed(row.code),
  formOf: (rec) => ({
    code: text(rec?.code),
    name: text(rec?.name),
    equipment_ids: Array.isArray(rec?.equipment_id_list) ? [...(rec.equipment_id_list as number[])] : [],
    base_minutes: typeof rec?.base_minutes === 'number' ? rec.base_minutes : 0,
  }),
  bodyOf: (f) => ({
    code: trimmed(f.code),
    name: trimmed(f.name),
    equipment_ids: Array.isArray(f.equipment_ids) ? f.equipment_ids : [],
    base_minutes: Number.isInteger(Number(f.base_minutes)) ? Number(f.base_minutes) : 0,
  }),
}

export const CATALOGS: Record<CatalogKind, CatalogDef> = { materials: MATERIALS, equipments: EQUIPMENTS, processes: PROCESSES }

export type { Equipment, Material, Process }

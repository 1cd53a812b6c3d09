// The fields of the application sheet, read from the project record.

import { get } from '@/api/client'
import { labelOf } from '@/utils/format'

export interface ApplicationRecord {
  id: number
  code: string
  name: string
  apply_unit: string
  credit_code: string
  province: string
  city: string
  district: string
  address: string
  apply_category: string
  budget: number | string
  field_type: string
  project_type: string
  status: string
  owner_name?: string
  start_time: string
  end_time: string
  description: string
}

export function getApplication(projectId: string | number): Promise<ApplicationRecord> {
  return get<ApplicationRecord>(`/projects/${projectId}`)
}

const STATUS = [
  { value: 'applying', label: '立项中' },
  { value: 'implementing', label: '实施中' },
  { value: 'accepting', label: '验收中' },
  { value: 'accepted', label: '已验收' },
]

export interface ApplicationField {
  label: string
  value: string
  wide?: boolean
}

export function applicationFields(p: ApplicationRecord): ApplicationField[] {
  const place = [p.province, p.city, p.district].filter((s) => s).join(' ')
  return [
    { label: '项目编码', value: p.code },
    { label: '项目名称', value: p.name },
    { label: '申请单位', value: p.apply_unit },
    { label: '统一社会信用代码', value: p.credit_code },
    { label: '所在地区', value: place },
    { label: '详细地址', value: p.address },
    { label: '项目级别', value: p.apply_category.split(',').filter((s) => s).join('、') },
    { label: '项目总预算（元）', value: String(p.budget ?? '') },
    { label: '项目领域', value: p.field_type.split(',').filter((s) => s).join('、') },
    { label: '项目类型', value: p.project_type },
    { label: '项目状态', value: labelOf(STATUS, p.status) },
    { label: '项目经理', value: p.owner_name ?? '' },
    { label: '开始时间', value: p.start_time },
    { label: '结束时间', value: p.end_time },
    { label: '项目描述', value: p.description, wide: true },
  ]
}

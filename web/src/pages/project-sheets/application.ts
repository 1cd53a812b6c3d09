// The fields of the application sheet, read from the project record.

import { getProject, projectStatusLabel, splitValues, type ProjectDetail } from '@/api/projects'
import { formatDate } from '@/utils/format'

export type ApplicationRecord = ProjectDetail

export const getApplication = (projectId: string | number): Promise<ApplicationRecord> => getProject(projectId)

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
    { label: '项目级别', value: splitValues(p.apply_category).join('、') },
    { label: '项目总预算（万元）', value: String(p.budget ?? '') },
    { label: '项目领域', value: splitValues(p.field_type).join('、') },
    { label: '项目类型', value: p.project_type },
    { label: '项目状态', value: projectStatusLabel(p.status) },
    { label: '项目经理', value: p.owner_name ?? '' },
    { label: '开始时间', value: formatDate(p.start_time) },
    { label: '结束时间', value: formatDate(p.end_time) },
    { label: '项目描述', value: p.description, wide: true },
  ]
}

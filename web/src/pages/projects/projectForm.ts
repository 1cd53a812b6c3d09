import type { FormRules } from 'element-plus'
import { joinValues, splitValues, type ProjectBody, type ProjectDetail } from '@/api/projects'
import { notBlank, withMaxChars } from '@/utils/formRules'

/** What the form edits: the body, with level and field as lists of chosen values. */
export interface ProjectForm extends Omit<ProjectBody, 'apply_category' | 'field_type'> {
  apply_category: string[]
  field_type: string[]
}

export const emptyProjectForm = (): ProjectForm => ({
  name: '',
  apply_unit: '',
  credit_code: '',
  province: '',
  city: '',
  district: '',
  address: '',
  apply_category: [],
  budget: 0,
  field_type: [],
  project_type: '',
  status: 'applying',
  owner_id: null,
  start_time: '',
  end_time: '',
  description: '',
})

export function projectFormOf(p: ProjectDetail): ProjectForm {
  return {
    name: p.name ?? '',
    apply_unit: p.apply_unit ?? '',
    credit_code: p.credit_code ?? '',
    province: p.province ?? '',
    city: p.city ?? '',
    district: p.district ?? '',
    address: p.address ?? '',
    apply_category: splitValues(p.apply_category),
    budget: Number(p.budget) || 0,
    field_type: splitValues(p.field_type),
    project_type: p.project_type ?? '',
    status: p.status,
    owner_id: p.owner_id ?? null,
    start_time: p.start_time ?? '',
    end_time: p.end_time ?? '',
    description: p.description ?? '',
  }
}

/** The body sent: lists joined by ","; the status only when creating (the update keeps it). */
export function projectBodyOf(f: ProjectForm, creating: boolean): ProjectBody {
  const body: ProjectBody = {
    ...f,
    apply_category: joinValues(f.apply_category),
    field_type: joinValues(f.field_type),
    start_time: f.start_time ?? '',
    end_time: f.end_time ?? '',
  }
  if (!creating) delete body.status
  return body
}

export const PROJECT_RULES: FormRules = withMaxChars({
  name: notBlank('请输入项目名称'),
  end_time: [
    {
      trigger: 'change',
      validator: (_rule, value: string, callback: (e?: Error) => void, source: Record<string, unknown>) => {
        const start = String(source.start_time ?? '')
        if (value && start && value < start) callback(new Error('结束时间不能早于开始时间'))
        else callback()
      },
    },
  ],
}, {
  name: '项目名称',
  apply_unit: '申请单位',
  credit_code: '信用代码',
  province: '省份',
  city: '城市',
  district: '区县',
  address: '详细地址',
})

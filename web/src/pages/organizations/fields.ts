import type { FormRules } from 'element-plus'
import type { OrganizationProfile } from '@/api/organizations'

/** The labels of an organisation's fields, in the order they are shown. */
export const ORG_FIELD_LABELS: [keyof OrganizationProfile | 'code', string][] = [
  ['code', '组织编码'],
  ['name', '公司名称'],
  ['credit_code', '统一社会信用代码'],
  ['province', '省份'],
  ['city', '城市'],
  ['district', '区（县）'],
  ['address', '详细地址'],
]

export const emptyProfile = (): OrganizationProfile => ({
  name: '',
  credit_code: '',
  province: '',
  city: '',
  district: '',
  address: '',
})

export function profileOf(o: Partial<OrganizationProfile>): OrganizationProfile {
  const p = emptyProfile()
  for (const k of Object.keys(p) as (keyof OrganizationProfile)[]) p[k] = o[k] ?? ''
  return p
}

// The server refuses an empty name as a bad request; a blank one would be
// stored as it is, so it is refused here too.
export const ORG_RULES: FormRules = {
  name: [
    { required: true, message: '请输入公司名称', trigger: 'blur' },
    { pattern: /\S/, message: '请输入公司名称', trigger: 'blur' },
  ],
}

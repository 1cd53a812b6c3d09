import type { FormRules } from 'element-plus'
import type { OrganizationProfile } from '@/api/organizations'
import { notBlank, withMaxChars } from '@/utils/formRules'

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

/** The editable fields with their labels, in the order of the form. */
export const PROFILE_FIELDS = ORG_FIELD_LABELS.filter((f): f is [keyof OrganizationProfile, string] => f[0] !== 'code')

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

export const ORG_RULES: FormRules = withMaxChars({ name: notBlank('请输入公司名称') }, Object.fromEntries(PROFILE_FIELDS))

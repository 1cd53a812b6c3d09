import { get } from './client'

export interface EffectiveSetting {
  form_code: string
  name: string
  category: string
  required: boolean
  configured: boolean
  enabled: boolean
  template_key: string
  template_name: string
  default_template_key: string
  reports?: string[]
}

export interface CurrentFormSettings {
  forms: EffectiveSetting[]
  org_id: number
}

export function fetchCurrentFormSettings(): Promise<CurrentFormSettings> {
  return get<CurrentFormSettings>('/form-settings/current', undefined, { silent: true })
}

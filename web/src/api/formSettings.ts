import { get, put } from './client'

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

export interface FormTemplate {
  key: string
  name: string
  description?: string
  available: boolean
  default: boolean
}

/** One form of the catalogue with its effective setting and its available templates. */
export interface FormCatalogItem extends EffectiveSetting {
  templates: FormTemplate[]
}

export interface FormCatalog {
  forms: FormCatalogItem[]
  org_id: number
}

export interface SaveFormSettingBody {
  org_id?: number
  enabled: boolean
  template_key?: string
}

export function fetchCurrentFormSettings(): Promise<CurrentFormSettings> {
  return get<CurrentFormSettings>('/form-settings/current', undefined, { silent: true })
}

/** The catalogue with the settings of the current organisation. */
export function fetchFormCatalog(): Promise<FormCatalog> {
  return get<FormCatalog>('/form-catalog')
}

export function saveFormSetting(formCode: string, body: SaveFormSettingBody): Promise<EffectiveSetting> {
  return put<EffectiveSetting>(`/form-settings/${encodeURIComponent(formCode)}`, body)
}

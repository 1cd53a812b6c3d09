// What the form-settings page may change on each form of the catalogue.

import type { FormCatalogItem, FormTemplate, SaveFormSettingBody } from '@/api/formSettings'

export const CATEGORY_LABELS: Record<string, string> = {
  application: '立项阶段',
  implementation: '实施阶段',
  acceptance: '验收阶段',
}

export const REQUIRED_HINT = '该单据为必选单据，不能停用'
export const TEMPLATE_LOCKED_HINT = '模板已锁定，暂不支持更换'

export interface FormRowState {
  /** The switch cannot be turned off: a required form is always on. */
  switchLocked: boolean
  /** The template cannot be changed: the organisation has saved this form once. */
  templateLocked: boolean
  /** There is a choice to make: not locked and more than one template offered. */
  canChooseTemplate: boolean
  /** Templates to choose from; the current one is kept even when it is no longer offered. */
  templateOptions: FormTemplate[]
}

export function formRowState(item: FormCatalogItem): FormRowState {
  const offered = (item.templates ?? []).filter((t) => t.available)
  const current = item.template_key
  const templateOptions =
    current && !offered.some((t) => t.key === current)
      ? [{ key: current, name: item.template_name || current, available: false, default: false }, ...offered]
      : offered
  return {
    switchLocked: item.required,
    templateLocked: item.configured,
    canChooseTemplate: !item.configured && templateOptions.length > 1,
    templateOptions,
  }
}

/**
 * The body that saves a form with the wanted state. An unconfigured form sends
 * the template it is to be locked to; a configured one sends its stored key
 * again, which the server accepts.
 */
export function saveBody(item: FormCatalogItem, orgId: number, enabled: boolean, templateKey?: string): SaveFormSettingBody {
  const key = (item.configured ? item.template_key : (templateKey ?? item.template_key)) || item.default_template_key
  const body: SaveFormSettingBody = { enabled: item.required ? true : enabled }
  if (orgId > 0) body.org_id = orgId
  if (key) body.template_key = key
  return body
}

/** The catalogue grouped by phase, in catalogue order. */
export function groupByCategory(items: FormCatalogItem[]): { category: string; label: string; forms: FormCatalogItem[] }[] {
  const groups: { category: string; label: string; forms: FormCatalogItem[] }[] = []
  for (const item of items) {
    let g = groups.find((x) => x.category === item.category)
    if (!g) {
      g = { category: item.category, label: CATEGORY_LABELS[item.category] ?? (item.category || '其他'), forms: [] }
      groups.push(g)
    }
    g.forms.push(item)
  }
  return groups
}

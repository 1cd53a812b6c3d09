import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import type { FormCatalogItem } from '@/api/formSettings'
import { resetErrorMessageMemory } from '@/api/errorMessage'
import { formRowState, groupByCategory, saveBody } from '@/pages/forms/formRows'
import FormSettingsPage from '@/pages/forms/FormSettingsPage.vue'
import { useFormSettingsStore } from '@/stores/formSettings'
import { projectPageForm } from '@/router/projectMenu'
import { clearMessages, fail, mockFetch, ok, shownMessages, type SeenRequest, WAIT } from './helpers'

const v1 = (code: string) => ({ key: `${code}_v1`, name: '标准版', available: true, default: true })

function item(code: string, over: Partial<FormCatalogItem> = {}): FormCatalogItem {
  return {
    form_code: code,
    name: code,
    category: 'implementation',
    required: false,
    configured: false,
    enabled: true,
    template_key: `${code}_v1`,
    template_name: '标准版',
    default_template_key: `${code}_v1`,
    templates: [v1(code)],
    ...over,
  }
}

describe('a row of the form settings', () => {
  const two = [v1('work_log'), { key: 'work_log_v2', name: '简版', available: true, default: false }]

  it.each([
    ['a required form', item('project_application', { required: true }), { switchLocked: true, templateLocked: false, canChooseTemplate: false }],
    ['an unconfigured form with one template', item('work_log'), { switchLocked: false, templateLocked: false, canChooseTemplate: false }],
    ['an unconfigured form with two templates', item('work_log', { templates: two }), { switchLocked: false, templateLocked: false, canChooseTemplate: true }],
    ['a configured form with two templates', item('work_log', { configured: true, templates: two }), { switchLocked: false, templateLocked: true, canChooseTemplate: false }],
  ])('%s', (_name, row, expected) => {
    const s = formRowState(row)
    expect({ switchLocked: s.switchLocked, templateLocked: s.templateLocked, canChooseTemplate: s.canChooseTemplate }).toEqual(expected)
  })

  it('keeps a current template that is no longer offered, and only offers available ones', () => {
    const row = item('work_log', {
      template_key: 'work_log_old',
      template_name: '旧版',
      templates: [v1('work_log'), { key: 'work_log_v3', name: '试用', available: false, default: false }],
    })
    expect(formRowState(row).templateOptions.map((t) => [t.key, t.available])).toEqual([
      ['work_log_old', false],
      ['work_log_v1', true],
    ])
  })

  it.each([
    ['an unconfigured form sends the chosen template', item('work_log', { templates: two }), false, 'work_log_v2', { org_id: 3, enabled: false, template_key: 'work_log_v2' }],
    ['an unconfigured form without a choice sends its effective template', item('work_log'), false, undefined, { org_id: 3, enabled: false, template_key: 'work_log_v1' }],
    ['a configured form sends its stored template whatever is asked', item('work_log', { configured: true, template_key: 'work_log_v2' }), true, 'work_log_v1', { org_id: 3, enabled: true, template_key: 'work_log_v2' }],
    ['a required form is never sent switched off', item('project_application', { required: true }), false, undefined, { org_id: 3, enabled: true, template_key: 'project_application_v1' }],
    ['an empty key falls back to the default', item('work_log', { template_key: '' }), true, undefined, { org_id: 3, enabled: true, template_key: 'work_log_v1' }],
  ])('%s', (_name, row, enabled, key, body) => {
    expect(saveBody(row, 3, enabled, key)).toEqual(body)
  })

  it('leaves the organisation to the server when the catalogue named none', () => {
    expect(saveBody(item('work_log'), 0, false)).toEqual({ enabled: false, template_key: 'work_log_v1' })
  })

  it('groups the catalogue by phase in its own order', () => {
    const groups = groupByCategory([
      item('project_application', { category: 'application' }),
      item('work_log'),
      item('project_members', { category: 'application' }),
      item('project_final_goals', { category: 'acceptance' }),
    ])
    expect(groups.map((g) => [g.label, g.forms.map((f) => f.form_code)])).toEqual([
      ['立项阶段', ['project_application', 'project_members']],
      ['实施阶段', ['work_log']],
      ['验收阶段', ['project_final_goals']],
    ])
  })
})

describe('the form that governs a project page', () => {
  it.each([
    ['', undefined],
    ['worklogs', 'work_log'],
    ['worklogs/edit/5', 'work_log'],
    ['material-docs/issue/new', 'material_issue'],
    ['material-docs/issuex', undefined],
    ['application/edit', 'project_application'],
    ['budget', 'project_budget'],
    ['final-budgets', 'project_final_budget'],
    ['inspection-docs/detail/3', 'inspection_doc'],
    ['documents/%E7%AB%8B%E9%A1%B9%E6%8A%A5%E5%91%8A', undefined],
    ['ledger', undefined],
  ])('%s -> %s', (path, form) => {
    expect(projectPageForm(path)).toBe(form)
  })
})

describe('form settings page', () => {
  let seen: SeenRequest[]
  let stored: Record<string, boolean>
  let refuse: string | null

  function catalog() {
    return ['project_application', 'material_issue'].map((code) =>
      item(code, { required: code === 'project_application', enabled: stored[code] ?? true, configured: code in stored }),
    )
  }

  beforeEach(() => {
    setActivePinia(createPinia())
    resetErrorMessageMemory()
    clearMessages()
    document.body.innerHTML = ''
    stored = {}
    refuse = null
    seen = mockFetch((req) => {
      if (req.method === 'GET' && req.path === '/api/v1/form-catalog') return ok({ org_id: 4, forms: catalog() })
      if (req.method === 'GET' && req.path === '/api/v1/form-settings/current') return ok({ org_id: 4, forms: catalog() })
      if (req.method === 'PUT' && req.path === '/api/v1/form-settings/material_issue') {
        if (refuse) return fail(10001, refuse)
        stored.material_issue = (req.body as { enabled: boolean }).enabled
        return ok(catalog()[1])
      }
      return fail(10004, '资源不存在', 404)
    })
  })
  afterEach(() => vi.unstubAllGlobals())

  async function mountPage() {
    const w = mount(FormSettingsPage, { attachTo: document.body })
    await flushPromises()
    return w
  }

  const switchOf = (w: ReturnType<typeof mount>, code: string) => w.find(`.form-row__switch[data-form="${code}"]`)
  const settingsReads = () => seen.filter((r) => r.path === '/api/v1/form-settings/current').length

  it('switches a form off, then reads the settings again so the menus follow', async () => {
    const w = await mountPage()
    expect(switchOf(w, 'project_application').classes()).toContain('is-disabled')
    expect(switchOf(w, 'material_issue').classes()).toContain('is-checked')
    await switchOf(w, 'material_issue').trigger('click')
    await flushPromises()
    const put = seen.find((r) => r.method === 'PUT')
    expect(put?.body).toEqual({ org_id: 4, enabled: false, template_key: 'material_issue_v1' })
    expect(settingsReads()).toBe(1)
    expect(useFormSettingsStore().isEnabled('material_issue')).toBe(false)
    await vi.waitFor(() => expect(switchOf(w, 'material_issue').classes()).not.toContain('is-checked'), WAIT)
    w.unmount()
  })

  it('keeps the switch as it was when the server refuses, and shows why', async () => {
    refuse = '模板已锁定，暂不支持更换'
    const w = await mountPage()
    await switchOf(w, 'material_issue').trigger('click')
    await flushPromises()
    expect(shownMessages()).toEqual(['[10001] 模板已锁定，暂不支持更换'])
    expect(switchOf(w, 'material_issue').classes()).toContain('is-checked')
    expect(settingsReads()).toBe(0)
    w.unmount()
  })

  it('does not send a required form', async () => {
    const w = await mountPage()
    await switchOf(w, 'project_application').trigger('click')
    await flushPromises()
    expect(seen.filter((r) => r.method === 'PUT')).toHaveLength(0)
    w.unmount()
  })
})

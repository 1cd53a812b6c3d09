import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { defineComponent, h, ref } from 'vue'
import { mount } from '@vue/test-utils'
import TextField from '@/components/TextField.vue'
import CatalogFormPage from '@/pages/catalogs/CatalogFormPage.vue'
import CodeRuleEditPage from '@/pages/code-rules/CodeRuleEditPage.vue'
import IntangibleAssetDialog from '@/pages/intangible-assets/IntangibleAssetDialog.vue'
import MemberFormPage from '@/pages/members/MemberFormPage.vue'
import OrganizationFormPage from '@/pages/organizations/OrganizationFormPage.vue'
import ProjectFormPage from '@/pages/projects/ProjectFormPage.vue'
import RoleFormPage from '@/pages/roles/RoleFormPage.vue'
import UserFormPage from '@/pages/users/UserFormPage.vue'
import AIPage from '@/pages/ai/AIPage.vue'
import ReportGenerateDialog from '@/pages/reports/ReportGenerateDialog.vue'
import type { MeResult } from '@/api/auth'
import { useSessionStore } from '@/stores/session'
import { charCount, tooLong } from '@/utils/formRules'
import { fail, mockFetch, ok } from './helpers'
import { pageHarness, settle, signedInPerTest, submitForm } from './pageHarness'

// Canvas drawing is tested in Chromium.
vi.mock('@/components/SignaturePad.vue', () => ({ default: defineComponent({ render: () => h('div') }) }))

const harness = pageHarness()
const { mountAt, serve } = harness
const of = (component: object, kind: string) => defineComponent({ render: () => h(component as never, { kind }) })

afterEach(() => vi.restoreAllMocks())
signedInPerTest(harness)
beforeEach(() => localStorage.clear())

describe('the length of a text as the server counts it', () => {
  it.each([
    ['empty', '', ''],
    ['at the limit', '字'.repeat(255), ''],
    ['one over', '字'.repeat(256), '项目名称不能超过 255 个字符'],
    // Two UTF-16 units each, one character each, as stored.
    ['emoji at the limit', '😀'.repeat(255), ''],
    ['emoji one over', '😀'.repeat(256), '项目名称不能超过 255 个字符'],
  ])('%s', (_name, text, refusal) => {
    expect(tooLong('项目名称', text, 255)).toBe(refusal)
  })

  it('counts characters, not UTF-16 units', () => {
    expect(charCount('a字😀')).toBe(3)
  })
})

describe('a text field with a limit', () => {
  const host = (type: 'text' | 'textarea', disabled = false) =>
    defineComponent({
      setup() {
        const value = ref('')
        return () => h('div', [h(TextField, { modelValue: value.value, 'onUpdate:modelValue': (v?: string | null) => (value.value = v ?? ''), maxlength: 255, type, disabled, name: 'f' }), h('output', value.value)])
      },
    })

  it.each(['text', 'textarea'] as const)('%s: keeps a longer paste whole, counts it and shows it over the limit', async (type) => {
    const w = mount(host(type), { attachTo: document.body })
    const field = w.find(type === 'text' ? 'input' : 'textarea')
    // A browser cuts what is pasted into a field that carries maxlength.
    expect(field.attributes('maxlength')).toBeUndefined()
    expect(w.find('.text-field__count').text()).toBe('0 / 255')
    expect(w.find('.is-exceed').exists()).toBe(false)

    await field.setValue('名'.repeat(1100))
    expect(w.find('output').text()).toHaveLength(1100)
    expect(w.find('.text-field__count').text()).toBe('1100 / 255')
    expect(w.find('.is-exceed').exists()).toBe(true)

    await field.setValue('名'.repeat(255))
    expect(w.find('.text-field__count').text()).toBe('255 / 255')
    expect(w.find('.is-exceed').exists()).toBe(false)
    w.unmount()
  })

  it('shows no count on a field that cannot be typed in', () => {
    const w = mount(host('text', true), { attachTo: document.body })
    expect(w.find('.text-field__count').exists()).toBe(false)
    w.unmount()
  })
})

/**
 * Fills every limited field under `root` with `extra` characters more than its
 * limit (read from its count) and returns the fields with their labels and limits.
 */
async function fillLimited(root: ParentNode, extra: number) {
  const fields = [...root.querySelectorAll<HTMLElement>('.text-field')].map((el) => {
    const box = el.querySelector<HTMLInputElement | HTMLTextAreaElement>('input, textarea')!
    const max = Number(el.querySelector('.text-field__count')!.textContent!.split('/')[1])
    const item = el.closest('.el-form-item')!
    return { box, max, item, label: item.querySelector('.el-form-item__label')!.textContent!.trim() }
  })
  for (const f of fields) {
    f.box.value = '长'.repeat(f.max + extra)
    f.box.dispatchEvent(new Event('input'))
  }
  await settle()
  return fields
}

const errorOf = (item: Element) => item.querySelector('.el-form-item__error')?.textContent?.trim() ?? ''
const writes = () => harness.seen.filter((r) => r.method !== 'GET')

describe('the forms with limited text fields', () => {
  // Every limited field of each form, found by its count: one whose form item has no
  // rule for its limit would save nothing the user could see, or send a text the
  // server refuses.
  it.each([
    ['project', '/project/new', ProjectFormPage, 7],
    ['member', '/master-data/members/new', MemberFormPage, 9],
    ['user', '/system/users/new', UserFormPage, 2],
    ['role', '/system/roles/new', RoleFormPage, 1],
    ['organisation', '/system/organizations/new', OrganizationFormPage, 6],
    ['material', '/master-data/materials/new', of(CatalogFormPage, 'materials'), 7],
    ['equipment', '/master-data/equipments/new', of(CatalogFormPage, 'equipments'), 4],
    ['process', '/master-data/processes/new', of(CatalogFormPage, 'processes'), 2],
    ['code rule', '/master-data/code-rules/new', CodeRuleEditPage, 1],
  ])('%s: a text over its limit is kept, refused by its label and not sent', async (_name, path, component, count) => {
    serve({})
    const w = await mountAt(path, component)
    const fields = await fillLimited(w.element, 1)
    expect(fields).toHaveLength(count)
    await submitForm(w)
    for (const f of fields) {
      expect(f.box.value).toHaveLength(f.max + 1)
      expect(errorOf(f.item)).toBe(`${f.label}不能超过 ${f.max} 个字符`)
    }
    expect(writes()).toEqual([])

    // At the limit each passes its length rule.
    await fillLimited(w.element, 0)
    await submitForm(w)
    for (const f of fields) expect(errorOf(f.item)).not.toContain('不能超过')
  })

  it('the intangible-asset dialog refuses its over-long name, number and description', async () => {
    const seen = mockFetch((req) => (req.path.endsWith('/order-numbers') ? ok(['A-1']) : fail(10004, 'no route', 404)))
    const w = mount(IntangibleAssetDialog, { props: { assetId: null, modelValue: false }, attachTo: document.body })
    await w.setProps({ modelValue: true })
    await settle()
    const dialog = document.querySelector('.intangible-asset-dialog')!
    const fields = await fillLimited(dialog, 1)
    expect(fields.map((f) => [f.label, f.max])).toEqual([['资产名称', 255], ['资产编号', 128], ['描述', 500]])
    ;(document.querySelector('.intangible-asset-dialog__save') as HTMLButtonElement).click()
    await settle()
    await new Promise((r) => setTimeout(r, 150))
    await settle()
    for (const f of fields) expect(errorOf(f.item)).toBe(`${f.label}不能超过 ${f.max} 个字符`)
    expect(seen.filter((r) => r.method !== 'GET')).toEqual([])
    w.unmount()
  })
})

describe('the limited fields of forms without rules', () => {
  const org = { id: 1, name: '衡川' }
  const signIn = () => {
    useSessionStore().me = { user: { id: 1, account: 'admin', name: '管理员' }, modules: ['ai', 'report'], organization: org, organizations: [org] } as MeResult
  }
  const review = { enabled: true, formats: ['pdf', 'docx'], max_batch_files: 2, max_file_mb: 10, reason: '' }
  const warnings = () => [...document.querySelectorAll('.el-message--warning')].map((e) => e.textContent?.trim())

  it.each([
    ['the analysis of a named project', '/ai', AIPage, '.ai-page__generate-project', '.ai-page__generate button', 200, '项目名称不能超过 200 个字符'],
    ['a yearly report', '/reports', defineComponent({ render: () => h(ReportGenerateDialog, { seg: 'rd-aux-ledger', title: '报表', input: 'project-year', modelValue: true }) }),
      '.report-generate__year', '.report-generate__submit', 8, '年份不能超过 8 个字符'],
  ] as [string, string, object, string, string, number, string][])('%s: a text over its limit is kept, shown refused and not sent', async (_name, path, component, field, submit, max, refusal) => {
    serve({ 'GET /ai-analyses/review-config': () => ok(review), 'GET /ai-analyses': () => ok([]), 'GET /projects': () => ok({ items: [], total: 0 }) })
    await mountAt(path, component, {}, signIn)
    const box = document.querySelector<HTMLInputElement>(`${field} input`)!
    box.value = '2'.repeat(max + 1)
    box.dispatchEvent(new Event('input'))
    // The form library shows a field's error a moment after it is set.
    await new Promise((r) => setTimeout(r, 150))
    await settle()
    expect(box.value).toHaveLength(max + 1)
    expect(errorOf(box.closest('.el-form-item')!)).toBe(refusal)
    ;(document.querySelector(submit) as HTMLElement).click()
    await settle()
    expect(warnings()).toContain(refusal)
    expect(writes()).toEqual([])
  })
})

// A browser cuts a paste into an input that carries maxlength, without a word: a
// limited field is a TextField, which keeps the text and counts it.
it('no form field of the client cuts what is typed or pasted into it', () => {
  const files = (dir: string): string[] =>
    readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : n.endsWith('.vue') ? [join(dir, n)] : []))
  const cutting = files(join(__dirname, '../../src')).filter((f) => /<el-input\b[^>]*\smaxlength\b/s.test(readFileSync(f, 'utf8')))
  expect(cutting).toEqual([])
})

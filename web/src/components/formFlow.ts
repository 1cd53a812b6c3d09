// The shared checking of a form before it is sent: the first field in error is
// scrolled into view and focused (a long form saved from its bottom would
// otherwise hide the message), and a field's message goes as soon as what is
// typed passes its rules, whichever events those rules name.

import { nextTick, watch, type Ref } from 'vue'
import type { FormInstance, FormItemContext, FormItemProp } from 'element-plus'

type Form = FormInstance | null | undefined

const FOCUSABLE =
  'input:not([type="hidden"]):not([disabled]):not([type="radio"]):not([type="checkbox"]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

function inError(form: Form): FormItemContext[] {
  return (form?.fields ?? []).filter((f) => f.validateState === 'error' && f.$el)
}

/** Scrolls the first field in error (in the order shown) into view and puts the cursor in it. */
export function revealFirstError(form: Form): void {
  const fields = inError(form).map((f) => f.$el as HTMLElement)
  if (fields.length === 0) return
  fields.sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1))
  const first = fields[0]
  first.scrollIntoView({ block: 'center' })
  const input = first.querySelector<HTMLElement>(FOCUSABLE)
  input?.focus({ preventScroll: true })
}

/** Checks the whole form; when it fails, shows the first field in error. */
export async function validateForm(form: Form): Promise<boolean> {
  if (!form) return false
  const valid = await form.validate().then(
    () => true,
    () => false,
  )
  if (!valid) {
    await nextTick()
    revealFirstError(form)
  }
  return valid
}

const keyOf = (prop: FormItemProp | undefined) => (Array.isArray(prop) ? prop.join('.') : String(prop ?? ''))

/**
 * Checks a field in error again whenever its value changes, so that its
 * message leaves once the value is valid (a rule checked only on blur would
 * keep it while the user types or picks). Call once in the page's setup.
 */
export function useErrorsClearWhenFixed(formRef: Readonly<Ref<Form>>): void {
  watch(
    () =>
      inError(formRef.value).map((f) => {
        let value: string
        try {
          value = JSON.stringify(f.fieldValue) ?? ''
        } catch {
          value = String(f.fieldValue)
        }
        return [keyOf(f.prop), value, f.prop] as const
      }),
    (now, before) => {
      const was = new Map((before ?? []).map(([key, value]) => [key, value]))
      for (const [key, value, prop] of now) {
        if (was.has(key) && was.get(key) !== value && prop !== undefined) {
          formRef.value?.validateField(prop).catch(() => {})
        }
      }
    },
  )
}

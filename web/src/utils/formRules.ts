import type { FormItemRule, FormRules } from 'element-plus'

/**
 * A required text field. The server refuses an empty one, but a blank one
 * would be stored as it is, so blanks are refused here too.
 */
export const notBlank = (message: string): FormItemRule[] => [
  { required: true, message, trigger: 'blur' },
  { pattern: /\S/, message, trigger: 'blur' },
]

/** What a stored text column holds, in characters: the size of most text fields. */
export const TEXT_MAX = 255

/**
 * The characters of a text as the server counts them against a column's size:
 * code points, so that a character outside the Basic Multilingual Plane (an emoji,
 * a rare 汉字) counts once, as stored.
 */
export function charCount(text: string): number {
  let n = 0
  for (const _ of text) n++
  return n
}

/** The refusal of a text longer than its field holds, worded as the server words it; '' when it fits. */
export function tooLong(label: string, value: unknown, max: number): string {
  return charCount(String(value ?? '')) > max ? `${label}不能超过 ${max} 个字符` : ''
}

/**
 * A text field's limit, checked as it changes: a pasted text longer than the field
 * holds is kept whole in the field (TextField cuts nothing) and refused with the
 * field's label, so that the user sees it and chooses what to keep.
 */
export const maxChars = (label: string, max: number): FormItemRule => ({
  trigger: 'change',
  validator: (_rule, value: unknown, done: (e?: Error) => void) => {
    const refusal = tooLong(label, value, max)
    if (refusal) done(new Error(refusal))
    else done()
  },
})

/**
 * A form's rules with the limit of each named field added to its own rules: its
 * label, for a field of TEXT_MAX characters, or its label and size.
 */
export function withMaxChars(rules: FormRules, limits: Record<string, string | readonly [label: string, max: number]>): FormRules {
  const out: FormRules = { ...rules }
  for (const [key, limit] of Object.entries(limits)) {
    const [label, max] = typeof limit === 'string' ? [limit, TEXT_MAX] : limit
    const own = rules[key]
    out[key] = [...(own === undefined ? [] : Array.isArray(own) ? own : [own]), maxChars(label, max)]
  }
  return out
}

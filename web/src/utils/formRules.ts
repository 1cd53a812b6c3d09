import type { FormItemRule } from 'element-plus'

/**
 * A required text field. The server refuses an empty one, but a blank one
 * would be stored as it is, so blanks are refused here too.
 */
export const notBlank = (message: string): FormItemRule[] => [
  { required: true, message, trigger: 'blur' },
  { pattern: /\S/, message, trigger: 'blur' },
]

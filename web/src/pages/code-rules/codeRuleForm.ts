// The code-rule form: what the fields hold, what is sent, and the checks made
// before sending (the server checks the same and has the last word).

import {
  BIZ_TYPES,
  DATE_FORMATS,
  RANDOM_LENGTH,
  RESET_CYCLES,
  SERIAL_LENGTH_MAX,
  SERIAL_LENGTH_MIN,
  type CodeRule,
  type CodeRuleBody,
  type GenMode,
} from '@/api/codeRules'

export interface CodeRuleForm {
  biz_type: string
  prefix: string
  date_format: string
  gen_mode: GenMode
  serial_length: number | null
  reset_cycle: string
  enabled: boolean
  remark: string
}

export function emptyCodeRuleForm(): CodeRuleForm {
  return {
    biz_type: '',
    prefix: '',
    date_format: 'YYYY',
    gen_mode: 'seq',
    serial_length: 3,
    reset_cycle: 'year',
    enabled: true,
    remark: '',
  }
}

/** The form filled from a stored rule; values the form does not offer are kept as they are. */
export function codeRuleFormOf(rule: CodeRule): CodeRuleForm {
  return {
    biz_type: rule.biz_type ?? '',
    prefix: rule.prefix ?? '',
    date_format: rule.date_format || 'YYYY',
    gen_mode: rule.gen_mode === 'random' ? 'random' : 'seq',
    serial_length: typeof rule.serial_length === 'number' ? rule.serial_length : null,
    reset_cycle: rule.reset_cycle || 'year',
    enabled: rule.enabled === true,
    remark: rule.remark ?? '',
  }
}

export function codeRuleBody(form: CodeRuleForm): CodeRuleBody {
  const random = form.gen_mode === 'random'
  return {
    biz_type: form.biz_type.trim(),
    prefix: form.prefix.trim(),
    date_format: form.date_format.trim(),
    gen_mode: random ? 'random' : 'seq',
    serial_length: random ? RANDOM_LENGTH : Number(form.serial_length),
    reset_cycle: form.reset_cycle.trim(),
    enabled: form.enabled,
    remark: form.remark.trim(),
  }
}

/** The first problem of the form in the server's order, or null. */
export function codeRuleFormError(form: CodeRuleForm): string | null {
  const body = codeRuleBody(form)
  if (!BIZ_TYPES.some((t) => t.value === body.biz_type)) return '不支持的业务类型'
  if (!body.prefix) return '编号前缀不能为空'
  if (!DATE_FORMATS.some((d) => d.value === (body.date_format || 'YYYY'))) return '日期格式仅支持 none、YYYY、YYYYMM'
  if (!RESET_CYCLES.some((r) => r.value === (body.reset_cycle || 'year'))) return '重置周期仅支持 none、year、month'
  if (body.gen_mode === 'seq') {
    const n = body.serial_length
    if (!Number.isInteger(n) || n < SERIAL_LENGTH_MIN || n > SERIAL_LENGTH_MAX) return '流水号长度需在 2 到 8 之间'
  }
  return null
}

// The totals of a budget sheet, computed as the server computes them: exact
// decimals, every sum rounded to 2 places (halves away from zero) as it grows,
// and a subject with a non-zero preset detail worth the sum of its details.

/** The standard subjects, in order. */
export const BUDGET_SUBJECTS = ['人员人工费用', '直接投入费用', '折旧费用', '无形资产摊销', '新产品设计费等', '其他相关费用', '委托研发'] as const

/** The preset details of the two subjects that carry them, in order. */
export const BUDGET_PRESET_DETAILS: Readonly<Record<string, readonly string[]>> = {
  直接投入费用: ['设备费', '材料费', '测试化验加工费', '燃料动力费', '其他'],
  其他相关费用: ['出版/文献/信息传播/知识产权事务费', '差旅/会议/国际合作与交流费', '其他费'],
}

/** Decimal places an amount may have (the stored column keeps four). */
export const AMOUNT_PLACES = 4
const SCALE = 10n ** BigInt(AMOUNT_PLACES)
const AMOUNT_RE = /^[+-]?(\d+)(?:\.(\d*))?$/

/** True for a blank text (0) or a number with at most four decimal places. */
export function validAmount(text: string): boolean {
  const t = text.trim()
  if (t === '') return true
  const m = AMOUNT_RE.exec(t)
  return m !== null && (m[2] ?? '').length <= AMOUNT_PLACES
}

/** The amount in ten-thousandths; blank or malformed text counts 0. */
export function parseAmount(text: string | number | null | undefined): bigint {
  const t = String(text ?? '').trim()
  const m = AMOUNT_RE.exec(t)
  if (!m) return 0n
  const frac = (m[2] ?? '').slice(0, AMOUNT_PLACES).padEnd(AMOUNT_PLACES, '0')
  const v = BigInt(m[1]) * SCALE + BigInt(frac || '0')
  return t.startsWith('-') ? -v : v
}

/** Rounded to 2 places, halves away from zero. */
export function round2(v: bigint): bigint {
  const unit = SCALE / 100n
  const neg = v < 0n
  const a = neg ? -v : v
  let q = a / unit
  if ((a % unit) * 2n >= unit) q += 1n
  return (neg ? -q : q) * unit
}

/** The amount as the server writes it: no trailing zeros. */
export function formatAmount(v: bigint): string {
  const neg = v < 0n
  const a = neg ? -v : v
  const whole = a / SCALE
  const frac = (a % SCALE).toString().padStart(AMOUNT_PLACES, '0').replace(/0+$/, '')
  return `${neg ? '-' : ''}${whole}${frac ? `.${frac}` : ''}`
}

/** One line of the sheet as the page edits it. */
export interface SheetLine {
  subject: string
  amount: string
  /** The subject line a detail sits under; undefined for a subject line. */
  parent?: string
}

/** What the page shows of one subject: its total and whether its details drive it. */
export interface SubjectTotal {
  subject: string
  total: bigint
  detailDriven: boolean
}

export function presetsOf(subject: string): readonly string[] {
  return BUDGET_PRESET_DETAILS[subject] ?? []
}

/** The per-subject totals and the sheet total of the lines. */
export function budgetTotals(lines: SheetLine[]): { subjects: SubjectTotal[]; total: bigint } {
  const order: string[] = []
  const own = new Map<string, bigint>()
  const details = new Map<string, bigint>()
  for (const l of lines) {
    if (l.parent !== undefined) continue
    const name = l.subject.trim()
    if (!name) continue
    if (!own.has(name)) order.push(name)
    own.set(name, round2((own.get(name) ?? 0n) + parseAmount(l.amount)))
  }
  for (const l of lines) {
    if (l.parent === undefined) continue
    const parent = l.parent.trim()
    const detail = l.subject.trim()
    if (!own.has(parent) || !presetsOf(parent).includes(detail)) continue
    const key = `${parent}\u0000${detail}`
    details.set(key, round2((details.get(key) ?? 0n) + parseAmount(l.amount)))
  }
  let total = 0n
  const subjects = order.map((subject) => {
    const presets = presetsOf(subject)
    const amounts = presets.map((d) => details.get(`${subject}\u0000${d}`) ?? 0n)
    const detailDriven = amounts.some((a) => a !== 0n)
    let t = own.get(subject) ?? 0n
    if (detailDriven) t = amounts.reduce((sum, a) => round2(sum + a), 0n)
    total = round2(total + t)
    return { subject, total: t, detailDriven }
  })
  return { subjects, total }
}

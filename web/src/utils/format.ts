// Display forms of the server's values.

/** One of the fixed values a field offers, with its label. */
export interface Choice<V extends string = string> {
  value: V
  label: string
}

/** The label of a value among the choices; a value not offered shows as it is. */
export function labelOf(choices: readonly Choice[], value: string | null | undefined): string {
  const v = value ?? ''
  return choices.find((c) => c.value === v)?.label ?? v
}

const pad = (n: number) => String(n).padStart(2, '0')

/** A value the server sends for a moment or a day: RFC 3339 text, or a Date already parsed. */
export type TimeValue = string | Date | null | undefined

// A bare calendar day ("2026-12-15") names no moment: it is shown as it is,
// never moved by the zone, which would make it the day before west of UTC.
const BARE_DATE = /^\d{4}-\d{2}-\d{2}$/

function toDate(value: TimeValue): Date | null {
  if (value === null || value === undefined || value === '') return null
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value
  const text = value.trim()
  if (BARE_DATE.test(text)) {
    const [y, m, d] = text.split('-').map(Number)
    const day = new Date(y, m - 1, d)
    return day.getMonth() === m - 1 ? day : null
  }
  const d = new Date(text)
  return Number.isNaN(d.getTime()) ? null : d
}

const dayOf = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`

/**
 * Every time shown to users goes through here: a server time stamp (RFC 3339,
 * any zone) as local "YYYY-MM-DD HH:mm:ss"; "" for none. A text that is no time
 * at all is shown as it is, so that nothing the server sent is hidden.
 */
export function formatDateTime(value: TimeValue): string {
  const d = toDate(value)
  if (!d) return typeof value === 'string' ? value : ''
  if (typeof value === 'string' && BARE_DATE.test(value.trim())) return dayOf(d)
  return `${dayOf(d)} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

/** A day ("YYYY-MM-DD", local) of a time stamp or a bare date; "" for none, other texts as they are. */
export function formatDate(value: TimeValue): string {
  const d = toDate(value)
  if (!d) return typeof value === 'string' ? value : ''
  return dayOf(d)
}

/** Names of ids looked up in a table; an id without entry shows as "#id" so that nothing is hidden. */
export function namesOf(ids: number[] | null | undefined, names: Map<number, string>): string[] {
  return (ids ?? []).map((id) => names.get(id) ?? `#${id}`)
}

/** "name（account）", or the one that is not blank. */
export function userLabel(u: { name?: string; account?: string }): string {
  const name = (u.name ?? '').trim()
  const account = (u.account ?? '').trim()
  if (name && account && name !== account) return `${name}（${account}）`
  return name || account
}

/** "code name", or the name alone when there is no code. */
export function codeNameLabel(r: { code?: string; name: string }): string {
  return r.code ? `${r.code} ${r.name}` : r.name
}

/** A byte count as "1023 B", "1.5 KB", "4.8 MB" (steps of 1024, up to TB), as the server writes it. */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${Math.trunc(bytes)} B`
  const units = ['KB', 'MB', 'GB', 'TB']
  let unit = 1024
  let i = 0
  while (bytes >= unit * 1024 && i < units.length - 1) {
    unit *= 1024
    i++
  }
  return `${(bytes / unit).toFixed(1)} ${units[i]}`
}

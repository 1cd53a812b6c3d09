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

/** A server time stamp (RFC 3339) as local "YYYY-MM-DD HH:mm:ss"; "" for none, the text itself when it does not parse. */
export function formatDateTime(value: string | null | undefined): string {
  if (!value) return ''
  const d = new Date(value)
  if (Number.isNaN(d.getTime())) return value
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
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

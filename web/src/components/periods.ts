// The periods a list with a period filter opens on. A whole year of an
// organisation's attendance or journal is far more than a page can hold, so
// such a page opens on one month (or a project's logs on one year) and the
// user widens the choice when needed.

const pad = (n: number) => String(n).padStart(2, '0')

/** The month YYYY-MM of a day. */
export function monthOf(day: Date): string {
  return `${day.getFullYear()}-${pad(day.getMonth() + 1)}`
}

/** The month before (steps < 0) or after a month YYYY-MM. */
export function shiftMonth(month: string, steps: number): string {
  const [y, m] = month.split('-').map(Number)
  const index = y * 12 + (m - 1) + steps
  return `${Math.floor(index / 12)}-${pad((index % 12) + 1)}`
}

/** The first and the last day of a month YYYY-MM. */
export function monthRange(month: string): { start: string; end: string } {
  const [y, m] = month.split('-').map(Number)
  const last = new Date(y, m, 0).getDate()
  return { start: `${month}-01`, end: `${month}-${pad(last)}` }
}

/** How far back the search for the latest month with rows looks. */
export const MONTHS_BACK = 24
/** Months asked at once: few, since each full month can be thousands of rows. */
export const MONTHS_AT_ONCE = 3

export interface LatestMonth<T> {
  /** The month found, or the month the search started from when none had rows. */
  month: string
  /** That month's rows, as the probe answered them. */
  rows: T[]
}

/**
 * The latest month, from `from` back, whose rows are not empty, with its rows.
 * The current month is asked alone (it usually answers); then a few months at a
 * time, newest first, so that an empty stretch costs few round trips and a full one
 * loads few months for nothing. A failed request ends the search with its error.
 */
export async function latestMonthWithRows<T>(
  from: string,
  load: (month: string) => Promise<T[]>,
  hasRows: (rows: T[]) => boolean = (rows) => rows.length > 0,
  monthsBack = MONTHS_BACK,
): Promise<LatestMonth<T>> {
  const first = await load(from)
  if (hasRows(first)) return { month: from, rows: first }
  for (let step = 1; step <= monthsBack; step += MONTHS_AT_ONCE) {
    const months = Array.from({ length: Math.min(MONTHS_AT_ONCE, monthsBack - step + 1) }, (_, i) => shiftMonth(from, -(step + i)))
    const answers = await Promise.all(months.map(load))
    const hit = answers.findIndex(hasRows)
    if (hit >= 0) return { month: months[hit], rows: answers[hit] }
  }
  return { month: from, rows: first }
}

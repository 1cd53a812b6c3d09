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
export const MONTHS_BACK = 36

export interface LatestMonth<T> {
  /** The month found, or the month the search started from when none had rows. */
  month: string
  /** That month's rows, as the probe answered them. */
  rows: T[]
}

/**
 * The latest month, from `from` back, whose rows are not empty, with its rows.
 * Months are asked one after the other, newest first, so that usually one
 * request answers. A failed request ends the search with its error.
 */
export async function latestMonthWithRows<T>(
  from: string,
  load: (month: string) => Promise<T[]>,
  hasRows: (rows: T[]) => boolean = (rows) => rows.length > 0,
  monthsBack = MONTHS_BACK,
): Promise<LatestMonth<T>> {
  let first: T[] | null = null
  for (let i = 0; i <= monthsBack; i++) {
    const month = shiftMonth(from, -i)
    const rows = await load(month)
    if (first === null) first = rows
    if (hasRows(rows)) return { month, rows }
  }
  return { month: from, rows: first ?? [] }
}

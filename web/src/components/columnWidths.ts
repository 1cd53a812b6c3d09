// Table columns as wide as what they hold. Codes, dates and amounts must be read
// whole: such a column takes the width of its longest cell (and of its title),
// the columns of free text share what is left, and a table whose columns do
// not fit scrolls sideways.

/** The padding and border of a table cell around its text (Element Plus: 12 px a side, 1 px border). */
export const CELL_PADDING = 26

let canvas: CanvasRenderingContext2D | null | undefined

/** The drawn width of `text` in `font`; an estimate where the browser cannot measure. */
export function textWidth(text: string, font: string): number {
  if (canvas === undefined) {
    try {
      canvas = document.createElement('canvas').getContext('2d')
    } catch {
      canvas = null
    }
  }
  if (canvas) {
    canvas.font = font
    const measured = canvas.measureText(text).width
    if (measured > 0 || text === '') return measured
  }
  return estimate(text, parseFloat(font.match(/(\d+(?:\.\d+)?)px/)?.[1] ?? '14'))
}

/** Wide (CJK) characters take a full em, others about 0.6 em. */
function estimate(text: string, px: number): number {
  let w = 0
  for (const ch of text) w += (ch.codePointAt(0) ?? 0) >= 0x2e80 ? px : 0.6 * px
  return w
}

/** The table font: the page's own family at the table's size. */
function tableFont(weight = ''): string {
  const family = typeof document !== 'undefined' && document.body ? getComputedStyle(document.body).fontFamily : ''
  return `${weight ? `${weight} ` : ''}14px ${family || 'sans-serif'}`
}

/**
 * The width, in CSS pixels, of a column showing `texts` under the title
 * `title`: its longest text (by characters, so that a year of rows costs one
 * cheap pass; codes and amounts of one column differ in length, not in their
 * kind of characters) measured with the cell's padding, never less than `min`.
 */
export function fittedWidth(texts: Iterable<string>, title: string, min = 0): number {
  let widest = ''
  for (const t of texts) if (t.length > widest.length) widest = t
  const body = widest ? textWidth(widest, tableFont()) : 0
  const head = textWidth(title, tableFont('600'))
  return Math.max(min, Math.ceil(Math.max(body, head) + CELL_PADDING))
}

/** The text of the widest of `values` shown with two decimals: the largest in size, signed when any is negative. */
export function widestAmount(values: Iterable<number | undefined>, digits = 2): string {
  let max = 0
  let negative = false
  let any = false
  for (const v of values) {
    if (typeof v !== 'number' || !Number.isFinite(v)) continue
    any = true
    if (v < 0) negative = true
    if (Math.abs(v) > max) max = Math.abs(v)
  }
  return any ? `${negative ? '-' : ''}${max.toFixed(digits)}` : ''
}

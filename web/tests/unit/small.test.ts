import { describe, expect, it } from 'vitest'
import { inkBounds, padBox } from '@/components/signatureInk'
import { passwordLengthOk } from '@/utils/password'
import { displayVersion } from '@/api/health'
import { maskHeaderValue } from '@/api/mask'
import { parseRecordId } from '@/components/recordPage'
import { uploadPercent } from '@/api/client'
import { CELL_PADDING, fittedWidth, widestAmount } from '@/components/columnWidths'

function canvasWith(width: number, height: number, inked: [number, number, number][]): Uint8ClampedArray {
  const data = new Uint8ClampedArray(width * height * 4)
  for (const [x, y, alpha] of inked) data[(y * width + x) * 4 + 3] = alpha
  return data
}

describe('ink bounds', () => {
  it.each([
    ['blank', [], null],
    ['one faint pixel', [[3, 2, 1]], { x: 3, y: 2, width: 1, height: 1 }],
    ['a stroke', [[1, 4, 255], [6, 1, 80], [4, 5, 255]], { x: 1, y: 1, width: 6, height: 5 }],
    ['corners', [[0, 0, 9], [9, 7, 9]], { x: 0, y: 0, width: 10, height: 8 }],
  ] as [string, [number, number, number][], unknown][])('%s', (_name, inked, expected) => {
    expect(inkBounds(canvasWith(10, 8, inked), 10, 8)).toEqual(expected)
  })

  it('widens by the margin within the canvas', () => {
    expect(padBox({ x: 2, y: 5, width: 4, height: 2 }, 3, 10, 8)).toEqual({ x: 0, y: 2, width: 9, height: 6 })
  })
})

describe('password length', () => {
  it.each([
    ['1234567', false],
    ['12345678', true],
    ['        ', false],
    ['研发项目管理平台', true],
    ['a'.repeat(72), true],
    ['a'.repeat(73), false],
    ['研'.repeat(24), true],
    ['研'.repeat(25), false],
  ])('%s -> %s', (pw, expected) => {
    expect(passwordLengthOk(pw)).toBe(expected)
  })
})

describe('small texts', () => {
  it.each([
    ['0.0.14', 'v0.0.14'],
    ['v0.0.14', 'v0.0.14'],
    ['dev', 'dev'],
    ['', ''],
  ])('version %s shows as %s', (v, shown) => {
    expect(displayVersion(v)).toBe(shown)
  })

  it.each([
    ['Authorization', 'Bearer abc.def', 'Bearer ***'],
    ['Authorization', 'abc.def', '***'],
    ['Cookie', 'sid=abc', '***'],
    ['Cookie', 'a=1; b=2', '***'],
    ['X-Org-ID', '12', '12 ***'],
  ])('%s: %s masks to %s', (name, v, masked) => {
    expect(maskHeaderValue(name, v)).toBe(masked)
  })
})

describe('record ids in addresses', () => {
  it.each([
    ['7', 7],
    ['120', 120],
    [['15'], 15],
    ['abc', null],
    ['0', null],
    ['007', null],
    ['-2', null],
    ['1e3', null],
    ['3.0', null],
    [' 4', null],
    ['99999999999999999', null],
    [undefined, null],
  ] as [unknown, number | null][])('%j names %s', (raw, id) => {
    expect(parseRecordId(raw)).toBe(id)
  })
})

describe('upload per cent', () => {
  it('rounds down, stays within 0 to 100 and passes an absent callback', () => {
    const seen: number[] = []
    const report = uploadPercent((p) => seen.push(p))!
    for (const [sent, total] of [[0, 10], [1, 3], [999, 1000], [10, 10], [12, 10], [5, 0]]) report(sent, total)
    expect(seen).toEqual([0, 33, 99, 100, 100, 0])
    expect(uploadPercent(undefined)).toBeUndefined()
  })
})

describe('column widths from the content', () => {
  it.each([
    ['the largest in size, with two decimals', [12.5, 1234.5, 99], '1234.50'],
    ['signed when any is negative', [-3, 1234.5], '-1234.50'],
    ['blanks left out', [undefined, Number.NaN, 7], '7.00'],
    ['nothing to show', [undefined], ''],
  ] as [string, (number | undefined)[], string][])('widest amount: %s', (_name, values, expected) => {
    expect(widestAmount(values)).toBe(expected)
  })

  it('takes the longest text, keeps the title whole and never goes below the minimum', () => {
    const short = fittedWidth(['记-12-1'], '凭证号数')
    const long = fittedWidth(['记-12-1', '记-12-45401', '记-12-9'], '凭证号数')
    expect(long).toBeGreaterThan(short)
    expect(fittedWidth(['记-12-45401'], '凭证号数')).toBe(long)
    // A column whose cells are shorter than its title is as wide as the title.
    expect(fittedWidth(['借'], '成本要素名称')).toBe(fittedWidth([], '成本要素名称'))
    expect(fittedWidth([], '成本要素名称')).toBeGreaterThanOrEqual(6 * 14 + CELL_PADDING)
    expect(fittedWidth(['1'], '借方', 80)).toBe(80)
  })
})

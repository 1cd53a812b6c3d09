import { describe, expect, it } from 'vitest'
import { inkBounds, padBox } from '@/components/signatureInk'
import { passwordLengthOk } from '@/utils/password'
import { displayVersion } from '@/api/health'
import { maskHeaderValue } from '@/api/mask'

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

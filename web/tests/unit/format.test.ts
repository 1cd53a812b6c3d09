import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { formatDate, formatDateTime } from '@/utils/format'

// The formatter shows the browser's local time; the cases pin two zones, one
// east and one west of UTC, so that a missed conversion shows in either.
function inZone(zone: string, run: () => void) {
  describe(`in ${zone}`, () => {
    let before: string | undefined
    beforeAll(() => {
      before = process.env.TZ
      process.env.TZ = zone
    })
    afterAll(() => {
      if (before === undefined) delete process.env.TZ
      else process.env.TZ = before
    })
    run()
  })
}

inZone('Asia/Shanghai', () => {
  it.each([
    // what the code-rule and approval-flow pages used to print as they came
    ['2026-12-15T10:14:10.136Z', '2026-12-15 18:14:10', '2026-12-15'],
    ['2026-12-15T10:16:35.3Z', '2026-12-15 18:16:35', '2026-12-15'],
    // late in the UTC day is the next local day
    ['2026-12-31T20:00:00Z', '2027-01-01 04:00:00', '2027-01-01'],
    ['2026-12-15T10:10:27+08:00', '2026-12-15 10:10:27', '2026-12-15'],
    ['2026-03-01T00:00:00-05:00', '2026-03-01 13:00:00', '2026-03-01'],
    [' 2026-12-15T02:03:04Z ', '2026-12-15 10:03:04', '2026-12-15'],
  ])('%s is shown as %s', (input, dateTime, date) => {
    expect(formatDateTime(input)).toBe(dateTime)
    expect(formatDate(input)).toBe(date)
  })

  it('takes a parsed Date as well', () => {
    expect(formatDateTime(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toBe('2026-01-02 11:04:05')
    expect(formatDateTime(new Date(Number.NaN))).toBe('')
  })
})

inZone('America/New_York', () => {
  it('moves a UTC time stamp back into the local day before', () => {
    expect(formatDateTime('2026-12-15T03:00:00Z')).toBe('2026-12-14 22:00:00')
    expect(formatDate('2026-12-15T03:00:00Z')).toBe('2026-12-14')
  })

  it('keeps a bare day as the same day', () => {
    expect(formatDate('2026-12-15')).toBe('2026-12-15')
    expect(formatDateTime('2026-12-15')).toBe('2026-12-15')
  })
})

describe('empty and invalid input', () => {
  it.each([null, undefined, ''])('%j shows nothing', (input) => {
    expect(formatDateTime(input)).toBe('')
    expect(formatDate(input)).toBe('')
  })

  it.each(['not a time', '2026-13-45T99:00:00Z', '2026-02-30', '明天'])('%s is shown as it came, not as a made-up time', (input) => {
    expect(formatDateTime(input)).toBe(input)
    expect(formatDate(input)).toBe(input)
  })
})

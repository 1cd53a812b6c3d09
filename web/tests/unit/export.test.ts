import { afterEach, describe, expect, it, vi } from 'vitest'
import { csvBlob, csvFileName, downloadCsv, toCsv } from '@/utils/csv'
import { MAX_CANVAS_AREA, MAX_CANVAS_SIDE, snapshotScale } from '@/utils/snapshot'

describe('CSV text', () => {
  it.each([
    ['plain text', ['研发工时'], '"研发工时"'],
    ['a number and a boolean', [12.5, true], '"12.5","true"'],
    ['empty, null and undefined', ['', null, undefined], '"","",""'],
    ['quotes doubled', ['说 "好"', '"'], '"说 ""好""",""""'],
    ['commas and line breaks stay inside the field', ['a,b', 'x\ny', 'p\r\nq'], '"a,b","x\ny","p\r\nq"'],
    ['blanks kept', ['  前后空格 '], '"  前后空格 "'],
    ['a leading zero kept as text', ['007'], '"007"'],
  ] as [string, unknown[], string][])('%s', (_name, row, line) => {
    expect(toCsv(['列'], [row as never])).toBe(`\uFEFF"列"\r\n${line}\r\n`)
  })

  it('puts the byte-order mark once, before the header line', () => {
    const text = toCsv(['姓名', '工时'], [['张三', 8], ['李四', 7.5]])
    expect(text).toBe('\uFEFF"姓名","工时"\r\n"张三","8"\r\n"李四","7.5"\r\n')
    expect(text.lastIndexOf('\uFEFF')).toBe(0)
  })

  it('encodes as UTF-8 with the mark EF BB BF', async () => {
    const bytes = new Uint8Array(await csvBlob(['工时'], [['"8"']]).arrayBuffer())
    const expected = new TextEncoder().encode('\uFEFF"工时"\r\n"""8"""\r\n')
    expect(Array.from(bytes.slice(0, 3))).toEqual([0xef, 0xbb, 0xbf])
    expect(Array.from(bytes)).toEqual(Array.from(expected))
    expect(csvBlob([], []).type).toBe('text/csv;charset=utf-8')
  })
})

describe('CSV file name', () => {
  it.each([
    ['工时报表', '工时报表.csv'],
    ['已有.CSV', '已有.CSV'],
    ['2024/01:汇总', '2024_01_汇总.csv'],
    ['   ', '导出.csv'],
  ])('%s -> %s', (name, expected) => {
    expect(csvFileName(name)).toBe(expected)
  })
})

describe('CSV download', () => {
  afterEach(() => vi.restoreAllMocks())

  it('hands the browser a file of the table under its name', async () => {
    let saved: Blob | null = null
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      saved = b as Blob
      return 'blob:csv'
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const clicked: { href: string; download: string }[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ href: this.href, download: this.download })
    })
    downloadCsv('研发辅助账', ['项目'], [['甲']])
    expect(clicked).toEqual([{ href: 'blob:csv', download: '研发辅助账.csv' }])
    expect(await (saved as unknown as Blob).text()).toBe('\uFEFF"项目"\r\n"甲"\r\n')
    expect(document.querySelectorAll('a').length).toBe(0)
  })
})

describe('snapshot scale', () => {
  it.each([
    ['a plain screen', 800, 600, 1, undefined, 2],
    ['a dense screen', 800, 600, 2, undefined, 4],
    ['no density reported', 800, 600, 0, undefined, 2],
    ['a density below one', 800, 600, 0.5, undefined, 2],
    ['a scale asked for', 800, 600, 1, 3, 3],
    ['a very tall sheet', 1300, 10_000, 2, undefined, MAX_CANVAS_SIDE / 10_000],
  ])('%s', (_name, w, h, dpr, wanted, expected) => {
    expect(snapshotScale(w, h, dpr, wanted)).toBeCloseTo(expected, 6)
  })

  it('keeps a large sheet within the canvas area', () => {
    const s = snapshotScale(6000, 6000, 2)
    expect(6000 * s * 6000 * s).toBeLessThanOrEqual(MAX_CANVAS_AREA * 1.000001)
    expect(s).toBeLessThan(4)
  })
})

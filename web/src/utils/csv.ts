// Report tables leave the browser as CSV files made here: UTF-8 with a
// byte-order mark (so that spreadsheet programs read the Chinese text right),
// every field in double quotes, quotes inside a field doubled, lines ended
// with CRLF.

import { saveBlob } from './download'

export type CsvValue = string | number | boolean | bigint | null | undefined

const BOM = '\uFEFF'

function field(value: CsvValue): string {
  const text = value === null || value === undefined ? '' : String(value)
  return `"${text.replace(/"/g, '""')}"`
}

/** The CSV text of a header line and rows, byte-order mark included. */
export function toCsv(headers: readonly CsvValue[], rows: readonly (readonly CsvValue[])[]): string {
  const lines = [headers, ...rows].map((row) => row.map(field).join(','))
  return BOM + lines.join('\r\n') + '\r\n'
}

export function csvBlob(headers: readonly CsvValue[], rows: readonly (readonly CsvValue[])[]): Blob {
  return new Blob([toCsv(headers, rows)], { type: 'text/csv;charset=utf-8' })
}

/** "工时报表" -> "工时报表.csv"; characters that file systems refuse become "_". */
export function csvFileName(name: string): string {
  const base = name.trim().replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_') || '导出'
  return /\.csv$/i.test(base) ? base : `${base}.csv`
}

/** Saves the table as a CSV file through the browser's download. */
export function downloadCsv(name: string, headers: readonly CsvValue[], rows: readonly (readonly CsvValue[])[]): void {
  saveBlob(csvBlob(headers, rows), csvFileName(name))
}

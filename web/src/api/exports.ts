// Spreadsheets made by the server from rows the client sends: list exports and
// import templates alike.

import { saveBlob } from '@/utils/download'
import { post } from './client'

export type ExportCell = string | number | boolean | null

export interface ExportTable {
  sheet_name: string
  /** The downloaded file's name; the server makes one from the sheet name when empty. */
  file_name?: string
  headers: ExportCell[]
  rows: ExportCell[][]
}

/** The file name the browser saves: the given one, ".xlsx" added when it lacks it. */
export function xlsxFileName(table: ExportTable): string {
  const name = (table.file_name ?? '').trim() || (table.sheet_name ?? '').trim() || '导出'
  return /\.xlsx$/i.test(name) ? name : `${name}.xlsx`
}

/** POST "/exports/xlsx" and save the workbook it answers. */
export async function downloadXlsx(table: ExportTable): Promise<void> {
  const fileName = xlsxFileName(table)
  const blob = await post<unknown>('/exports/xlsx', { ...table, file_name: fileName }, { responseType: 'blob' })
  if (!(blob instanceof Blob)) throw new Error('导出失败：服务器没有返回表格文件')
  saveBlob(blob, fileName)
}

export interface ImportCounts {
  imported_count?: number
  created_count?: number
  updated_count?: number
}

const count = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) ? n : 0)

/** The line that reports a finished import. */
export function importSummary(result: ImportCounts | null | undefined): string {
  const imported = count(result?.imported_count)
  const created = count(result?.created_count)
  const updated = count(result?.updated_count)
  if (imported === 0) return '导入完成，没有写入任何数据'
  return `导入成功：共导入 ${imported} 条，其中新增 ${created} 条，更新 ${updated} 条`
}

/** Only .xlsx workbooks are accepted by the imports. */
export function isXlsxName(name: string | null | undefined): boolean {
  return /\.xlsx$/i.test((name ?? '').trim())
}

import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { confirmAction } from './confirm'

/**
 * Deletes a record once the user confirms, and says "已删除". False when the
 * user declines or the server refuses (the API client has shown why), so the
 * page changes nothing.
 */
export async function confirmDelete(message: string, title: string, remove: () => Promise<unknown>): Promise<boolean> {
  if (!(await confirmAction(message, title, '删除'))) return false
  try {
    await remove()
  } catch {
    return false
  }
  ElMessage({ type: 'success', message: '已删除' })
  return true
}

import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { isApiError } from '@/api/client'
import { confirmAction } from './confirm'

/**
 * Deletes a record once the user confirms, and says "已删除". True when the
 * record is gone, so that the page reloads its list or leaves the record: also
 * when the server answers 404, the record having been deleted elsewhere (the
 * API client has shown the server's text). False when the user declines or the
 * server refuses otherwise, so the page changes nothing. `onError` is told of
 * every failure, for a page that shows the server's text itself.
 */
export async function confirmDelete(
  message: string,
  title: string,
  remove: () => Promise<unknown>,
  onError?: (e: unknown) => void,
): Promise<boolean> {
  if (!(await confirmAction(message, title, '删除'))) return false
  try {
    await remove()
  } catch (e) {
    onError?.(e)
    return isApiError(e) && e.status === 404
  }
  ElMessage({ type: 'success', message: '已删除' })
  return true
}

import { ElMessageBox } from 'element-plus/es/components/message-box/index.mjs'

/** Asks before a destructive action; true when confirmed. */
export async function confirmAction(message: string, title = '提示', confirmText = '确定'): Promise<boolean> {
  try {
    await ElMessageBox.confirm(message, title, { type: 'warning', confirmButtonText: confirmText, cancelButtonText: '取消' })
    return true
  } catch {
    return false
  }
}

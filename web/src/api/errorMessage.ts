import { h } from 'vue'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { copyText } from './clipboard'

export const ERROR_MESSAGE_DURATION = 8000

// Parallel calls that fail the same way (a lost session answers every call of
// a page with 401) show one message, not a stack of equal ones.
const REPEAT_WINDOW_MS = 1500
let last: { text: string; at: number } | null = null
// The error message on screen. A new failure takes its place instead of
// stacking below it: a stack of messages grows down over the title and the
// buttons of an open dialog. The newest failure is the one to read; every
// one of them stays copyable while it is shown.
let shown: { close: () => void } | null = null

/** Shows "[code] message" for 8 s with a link that copies the exchange. */
export function showErrorMessage(text: string, exchange: unknown): void {
  const now = Date.now()
  if (last && last.text === text && now - last.at < REPEAT_WINDOW_MS) return
  last = { text, at: now }
  const onCopy = async (e: Event) => {
    e.preventDefault()
    const ok = await copyText(JSON.stringify(exchange, null, 2))
    if (ok) ElMessage({ type: 'success', message: '已复制请求信息' })
    else ElMessage({ type: 'warning', message: '复制失败，请手动复制' })
  }
  shown?.close()
  const handle = ElMessage({
    type: 'error',
    duration: ERROR_MESSAGE_DURATION,
    showClose: true,
    message: h('span', { class: 'api-error' }, [
      h('span', { class: 'api-error__text' }, text),
      h(
        'a',
        { class: 'api-error__copy', href: '#', style: 'margin-left:12px', onClick: onCopy },
        '复制请求',
      ),
    ]),
    onClose: () => {
      if (shown === handle) shown = null
    },
  })
  shown = handle
}

/** For tests: forget the last message so that equal texts show again. */
export function resetErrorMessageMemory(): void {
  last = null
  shown = null
}

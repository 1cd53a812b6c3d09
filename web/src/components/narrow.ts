// Phone-sized windows: a side list beside the page would leave the page a
// strip, so side lists fold away behind a button on such windows.

import { onBeforeUnmount, ref, type Ref } from 'vue'

export const NARROW_QUERY = '(max-width: 768px)'

/** Whether the window is phone-sized now; follows the window while the component lives. */
export function useNarrow(onChange?: (narrow: boolean) => void): Ref<boolean> {
  const query = typeof window !== 'undefined' ? (window.matchMedia?.(NARROW_QUERY) ?? null) : null
  const narrow = ref(!!query?.matches)
  const changed = (e: MediaQueryListEvent) => {
    narrow.value = e.matches
    onChange?.(e.matches)
  }
  query?.addEventListener?.('change', changed)
  onBeforeUnmount(() => query?.removeEventListener?.('change', changed))
  return narrow
}

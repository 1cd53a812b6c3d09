// Phone-sized windows: a side list beside the page would leave the page a
// strip, so side lists fold away behind a button on such windows.

import { onBeforeUnmount, ref, type Ref } from 'vue'

export const NARROW_QUERY = '(max-width: 768px)'
// A page's own side list (a project's menu, the report centre's) folds up to
// tablet widths as well: beside the main menu, two open lists would leave the
// page less than half the window. The layouts' stylesheets use the same width.
export const SIDE_FOLD_QUERY = '(max-width: 1024px)'

/** Whether the window matches `query` (phone-sized by default) now; follows the window while the component lives. */
export function useNarrow(onChange?: (narrow: boolean) => void, mediaQuery: string = NARROW_QUERY): Ref<boolean> {
  const query = typeof window !== 'undefined' ? (window.matchMedia?.(mediaQuery) ?? null) : null
  const narrow = ref(!!query?.matches)
  const changed = (e: MediaQueryListEvent) => {
    narrow.value = e.matches
    onChange?.(e.matches)
  }
  query?.addEventListener?.('change', changed)
  onBeforeUnmount(() => query?.removeEventListener?.('change', changed))
  return narrow
}

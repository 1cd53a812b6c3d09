import type { Router } from 'vue-router'
import { useTabsStore } from '@/stores/tabs'

/**
 * After a form is saved: show the saved record in place of the form, closing
 * the form's tab so that a stale "new" or "edit" tab does not stay open.
 */
export async function leaveForm(router: Router, target: string): Promise<void> {
  const from = router.currentRoute.value.path
  await router.replace(target)
  if (from !== target) useTabsStore().close(from)
}

// What the record pages share: reading the record, and the flow of a new or
// edit form from its save or cancel to the page shown after it.

import { computed, ref, useTemplateRef, watch } from 'vue'
import { useRoute, useRouter, type Router } from 'vue-router'
import type { FormInstance } from 'element-plus'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { tabKeyOf, useTabsStore } from '@/stores/tabs'
import { useErrorsClearWhenFixed, validateForm } from './formFlow'

/**
 * The record id an address names: a positive decimal integer, else null. A
 * malformed one ("abc", "0", "1e3") names no record and is never sent.
 */
export function parseRecordId(raw: unknown): number | null {
  const text = Array.isArray(raw) ? raw[0] : raw
  if (typeof text !== 'string' || !/^[1-9]\d{0,15}$/.test(text)) return null
  const id = Number(text)
  return Number.isSafeInteger(id) ? id : null
}

/**
 * Leaves a page that is done with (a saved or cancelled form, a deleted
 * record) for the target in its place, closing the page's tab so that no
 * stale "new", "edit" or deleted record's tab stays open.
 */
export async function leavePage(router: Router, target: string): Promise<void> {
  const from = router.currentRoute.value.path
  await router.replace(target)
  if (from !== target) useTabsStore().close(from)
}

/**
 * Names the page's tab after the record it shows (the page's title and, say, the
 * record's code or name) once the record is read; until then the tab keeps the
 * page's title.
 */
export function useRecordTab(record: () => string | null | undefined): void {
  const route = useRoute()
  const tabs = useTabsStore()
  const key = tabKeyOf(route)
  watch(
    record,
    (text) => {
      const name = (text ?? '').trim()
      if (name) tabs.setTitle(key, route.meta.title ? `${String(route.meta.title)} ${name}` : name)
    },
    { immediate: true },
  )
}

/**
 * Reading the record a page shows: loading while it is read, failed when it
 * could not be. A page that shows nothing but the record starts as loading.
 */
export function useRecordRead(startLoading = false) {
  const loading = ref(startLoading)
  const loadFailed = ref(false)
  /** The address names no record (a malformed id): failed without asking the server. */
  const notFound = ref(false)

  /** Runs the read; true when it succeeded (a failure has been shown by the API client). */
  async function read(run: () => Promise<unknown>): Promise<boolean> {
    loading.value = true
    loadFailed.value = false
    notFound.value = false
    try {
      await run()
      return true
    } catch {
      loadFailed.value = true
      return false
    } finally {
      loading.value = false
    }
  }

  /** Reads the record of an id from the address; a malformed id fails at once, with no request. */
  async function readId(id: number | null, run: (id: number) => Promise<unknown>): Promise<boolean> {
    if (id === null) {
      loading.value = false
      loadFailed.value = true
      notFound.value = true
      return false
    }
    return read(() => run(id))
  }

  return { loading, loadFailed, notFound, read, readId }
}

export interface SaveOptions<T> {
  /** A check beyond the form's rules, made after them; false stops the save. */
  check?: () => boolean
  /** The page that shows the saved record in place of the form; without it the form stays. */
  leaveTo?: (saved: T) => string
  /** After a refused save, which the API client has already shown. */
  failed?: (e: unknown) => void
}

/**
 * A record's new and edit page (one page for both): the record the address
 * names, reading it, saving once at a time, and leaving the form. A refused
 * save keeps everything typed.
 *
 * `list` is the list of the records; `record`, when given, the page that shows
 * one, where cancelling an edit returns to. The page's form carries
 * ref="recordForm".
 */
export function useFormPage(paths: { list: string; record?: (id: string) => string }) {
  const route = useRoute()
  const router = useRouter()
  /** The id as the address gives it; "" on the new page. */
  const idParam = computed(() => (route.params.id === undefined ? '' : String(route.params.id)))
  const editing = computed(() => idParam.value !== '')
  /** The edited record's id; null on the new page and for a malformed id. */
  const recordId = computed(() => parseRecordId(idParam.value))
  const formRef = useTemplateRef<FormInstance>('recordForm')
  const saving = ref(false)
  const { loading, loadFailed, notFound, read: readAny } = useRecordRead()
  useErrorsClearWhenFixed(formRef)

  /** Reads the edited record; with a malformed id in the address nothing is asked and the page shows not-found. */
  function read(run: () => Promise<unknown>): Promise<boolean> {
    if (editing.value && recordId.value === null) {
      loading.value = false
      loadFailed.value = true
      notFound.value = true
      return Promise.resolve(false)
    }
    return readAny(run)
  }

  async function save<T>(run: () => Promise<T>, opts: SaveOptions<T> = {}): Promise<void> {
    if (!formRef.value || saving.value) return
    const valid = await validateForm(formRef.value)
    if (!valid || (opts.check && !opts.check())) return
    saving.value = true
    try {
      const saved = await run()
      ElMessage({ type: 'success', message: '已保存' })
      if (opts.leaveTo) await leavePage(router, opts.leaveTo(saved))
    } catch (e) {
      opts.failed?.(e)
    } finally {
      saving.value = false
    }
  }

  /** Leaves without saving: for the record when editing one, else for the list; never out of the application. */
  function cancel(): Promise<void> {
    return leavePage(router, editing.value && paths.record ? paths.record(idParam.value) : paths.list)
  }

  return { router, idParam, recordId, editing, loading, loadFailed, notFound, read, saving, save, cancel }
}

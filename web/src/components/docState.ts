// What the document detail pages share (检测单, 物料单据): the document's draft
// or effective state, making it effective and then storing a picture of it,
// returning it to draft, and storing the picture again when it was not saved.

import { nextTick, ref, watch, type Ref } from 'vue'
import { useRouter } from 'vue-router'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { confirmAction } from '@/components/confirm'
import { confirmDelete } from '@/components/confirmDelete'
import { leavePage, useRecordRead } from '@/components/recordPage'
import { formatDate } from '@/utils/format'
import { isApiError } from '@/api/client'
import { ERROR_MESSAGE_DURATION } from '@/api/errorMessage'
import { saveSnapshot } from '@/utils/snapshot'

export interface StatefulDoc {
  id: number
  status: string
  snapshot_url: string
}

export interface DocStateCalls<T extends StatefulDoc> {
  effect: (id: number) => Promise<unknown>
  uneffect: (id: number) => Promise<unknown>
  snapshotRoute: (id: number) => string
  /** Reads the document again after a change of state. */
  reload: () => Promise<void>
  doc: Ref<T | null>
}

export function useDocState<T extends StatefulDoc>(calls: DocStateCalls<T>) {
  /** The document as drawn into its picture. */
  const paper = ref<HTMLElement | null>(null)
  const busy = ref(false)

  async function storeSnapshot(): Promise<boolean> {
    const doc = calls.doc.value
    await nextTick()
    if (!paper.value || !doc) return false
    try {
      const url = await saveSnapshot(paper.value, calls.snapshotRoute(doc.id))
      calls.doc.value = { ...doc, snapshot_url: url }
      return true
    } catch (e) {
      if (!isApiError(e)) ElMessage({ type: 'error', message: `底图保存失败：${e instanceof Error ? e.message : String(e)}`, duration: ERROR_MESSAGE_DURATION })
      return false
    }
  }

  async function run(step: () => Promise<void>): Promise<void> {
    if (busy.value) return
    busy.value = true
    try {
      await step()
    } catch {
      // shown by the API client
    } finally {
      busy.value = false
    }
  }

  const effect = () =>
    run(async () => {
      const doc = calls.doc.value
      if (!doc || !(await confirmAction('生效后单据不能修改，确定生效吗？', '生效'))) return
      await calls.effect(doc.id)
      await calls.reload()
      const stored = await storeSnapshot()
      ElMessage({ type: stored ? 'success' : 'warning', message: stored ? '已生效' : '已生效，底图未保存' })
    })

  const uneffect = () =>
    run(async () => {
      const doc = calls.doc.value
      if (!doc || !(await confirmAction('撤销生效后单据回到草稿，底图将被清除，确定撤销吗？', '撤销生效'))) return
      await calls.uneffect(doc.id)
      await calls.reload()
      ElMessage({ type: 'success', message: '已撤销生效' })
    })

  const retrySnapshot = () =>
    run(async () => {
      if (await storeSnapshot()) ElMessage({ type: 'success', message: '底图已保存' })
    })

  return { paper, busy, effect, uneffect, retrySnapshot }
}

/**
 * A document detail page: reads the document its address names, runs its
 * state changes, and deletes a draft (then back to the list).
 */
export function useDocDetail<T extends StatefulDoc>(opts: {
  id: Ref<number | null>
  fetch: (id: number) => Promise<T>
  effect: (id: number) => Promise<unknown>
  uneffect: (id: number) => Promise<unknown>
  snapshotRoute: (id: number) => string
  remove: (id: number) => Promise<unknown>
  /** The question before a delete, and where the page goes after it. */
  deleteQuestion: (doc: T) => string
  listPath: Ref<string>
}) {
  const router = useRouter()
  const doc = ref<T | null>(null) as Ref<T | null>
  const { loading, loadFailed, readId } = useRecordRead(true)
  async function reload() {
    if (opts.id.value !== null) doc.value = await opts.fetch(opts.id.value)
  }
  const state = useDocState({ doc, reload, effect: opts.effect, uneffect: opts.uneffect, snapshotRoute: opts.snapshotRoute })

  /** Reads the document and whatever else the page needs alongside it. */
  const load = (also?: () => Promise<unknown>) => readId(opts.id.value, () => Promise.all([reload(), also?.()]))
  // A link to another document of the same kind (a receipt's issue) keeps the page:
  // the document it names is read then.
  watch(opts.id, (id, before) => {
    if (id !== before) void load()
  })

  async function remove() {
    const d = doc.value
    if (d && (await confirmDelete(opts.deleteQuestion(d), '删除单据', () => opts.remove(d.id)))) {
      await leavePage(router, opts.listPath.value)
    }
  }
  return { doc, loading, loadFailed, load, remove, ...state }
}

/**
 * A document's new and edit page: the day a new document starts with, one save
 * at a time that then shows the saved document, and leaving without saving.
 */
export function useDocForm(opts: { listPath: Ref<string>; editedId: Ref<number | null> }) {
  const router = useRouter()
  const saving = ref(false)
  const today = formatDate(new Date())

  async function save(run: () => Promise<{ id: number }>) {
    if (saving.value) return
    saving.value = true
    try {
      const saved = await run()
      ElMessage({ type: 'success', message: '已保存' })
      await leavePage(router, `${opts.listPath.value}/detail/${saved.id}`)
    } catch {
      // shown by the API client
    } finally {
      saving.value = false
    }
  }

  const cancel = () => leavePage(router, opts.editedId.value !== null ? `${opts.listPath.value}/detail/${opts.editedId.value}` : opts.listPath.value)
  return { saving, today, save, cancel }
}

export type DocDetailHandle = ReturnType<typeof useDocDetail<StatefulDoc & { code: string }>>

// What the editable sheet pages share: reading the lines with the sheet's
// state, tracking unsaved edits, saving the whole sheet, and saving unsaved
// edits before the sheet is made effective.

import { computed, markRaw, onMounted, reactive, ref, watch, type Ref } from 'vue'
import { useRoute } from 'vue-router'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { ERROR_MESSAGE_DURATION } from '@/api/errorMessage'
import type { SheetType } from '@/api/projectSheets'
import { useRecordRead } from '@/components/recordPage'
import { useSheetState } from '@/components/sheetState'

export interface SheetEditorOptions<L> {
  /** The sheet's lines of the project as the page edits them. */
  fetch: (projectId: string) => Promise<L[]>
  /** Saves the whole sheet of the project. */
  store: (projectId: string, lines: L[]) => Promise<unknown>
  /** Why the lines cannot be saved as they stand; null when they can. */
  problem?: (lines: L[]) => string | null
}

/** The sheet of the project that the address names (":id"). */
export function useSheetEditor<L>(sheetType: SheetType, opts: SheetEditorOptions<L>) {
  const route = useRoute()
  const projectId = computed(() => String(route.params.id ?? ''))
  const sheet = useSheetState(projectId, sheetType)
  const { loading, loadFailed, read } = useRecordRead(true)
  const lines = ref([]) as Ref<L[]>
  const dirty = ref(false)
  const saving = ref(false)

  async function load() {
    await read(async () => {
      const [got] = await Promise.all([opts.fetch(projectId.value), sheet.load()])
      lines.value = got
      dirty.value = false
    })
  }

  async function save(): Promise<boolean> {
    if (saving.value) return false
    const problem = opts.problem?.(lines.value)
    if (problem) {
      ElMessage({ type: 'error', message: problem, duration: ERROR_MESSAGE_DURATION })
      return false
    }
    saving.value = true
    try {
      await opts.store(projectId.value, lines.value)
      dirty.value = false
      return true
    } catch {
      return false // shown by the API client
    } finally {
      saving.value = false
    }
  }

  async function saveClicked() {
    if (await save()) ElMessage({ type: 'success', message: '已保存' })
  }

  /** Unsaved edits are saved before the sheet is made effective. */
  const saveIfDirty = async () => (dirty.value ? save() : true)

  watch(lines, () => (dirty.value = true), { deep: true, flush: 'sync' })
  onMounted(load)

  /** The props of SheetPage for this sheet: <SheetPage v-bind="frame" ...>. */
  const frame = reactive({ sheet: markRaw(sheet), loading, loadFailed, working: saving, beforeEffect: saveIfDirty })

  return { frame, sheet, editable: sheet.editable, lines, loading, loadFailed, saving, dirty, load, save, saveClicked, saveIfDirty }
}

// What the sheet pages of a project share: the sheet's draft or effective
// state, making it effective with a stored picture of the sheet, reverting it,
// and whether the organisation lets the sheet be written at all.

import { computed, nextTick, ref, type Ref } from 'vue'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { confirmAction } from '@/components/confirm'
import { isApiError } from '@/api/client'
import { ERROR_MESSAGE_DURATION } from '@/api/errorMessage'
import { effectSheet, getSheetState, sheetSnapshotRoute, SHEET_FORMS, uneffectSheet, type SheetState, type SheetType } from '@/api/projectSheets'
import { useFormSettingsStore } from '@/stores/formSettings'
import { saveSnapshot } from '@/utils/snapshot'

export function useSheetState(projectId: Ref<string>, sheet: SheetType) {
  const forms = useFormSettingsStore()
  /** The sheet as drawn into its picture (set by SheetPage). */
  const paper = ref<HTMLElement | null>(null)
  const state = ref<SheetState | null>(null)
  const busy = ref(false)

  const effective = computed(() => state.value?.status === 'effective')
  /** The organisation has the sheet's form on (the server's form gate decides in the end). */
  const writable = computed(() => forms.isEnabled(SHEET_FORMS[sheet]))
  /** The sheet may be edited now. */
  const editable = computed(() => writable.value && state.value !== null && !effective.value)

  async function load(): Promise<void> {
    state.value = await getSheetState(projectId.value, sheet)
  }

  /** Draws the sheet as it now stands and stores the picture; false when that failed. */
  async function storeSnapshot(): Promise<boolean> {
    await nextTick()
    if (!paper.value) return false
    try {
      const url = await saveSnapshot(paper.value, sheetSnapshotRoute(projectId.value, sheet))
      if (state.value) state.value = { ...state.value, snapshot_url: url }
      return true
    } catch (e) {
      // Errors of the API have been shown by the client; the drawing's own here.
      if (!isApiError(e)) ElMessage({ type: 'error', message: `底图保存失败：${e instanceof Error ? e.message : String(e)}`, duration: ERROR_MESSAGE_DURATION })
      return false
    }
  }

  /**
   * Makes the sheet effective, then stores its picture. `before` runs first
   * (a page saves its unsaved edits there); false from it stops.
   */
  async function effect(before?: () => Promise<boolean>): Promise<void> {
    if (busy.value) return
    if (!(await confirmAction('生效后单据不能修改，确定生效吗？', '生效'))) return
    busy.value = true
    try {
      if (before && !(await before())) return
      state.value = await effectSheet(projectId.value, sheet)
      const stored = await storeSnapshot()
      ElMessage({ type: stored ? 'success' : 'warning', message: stored ? '已生效' : '已生效，底图未保存' })
    } catch {
      // shown by the API client
    } finally {
      busy.value = false
    }
  }

  async function uneffect(): Promise<void> {
    if (busy.value) return
    if (!(await confirmAction('撤销生效后单据回到草稿，底图将被清除，确定撤销吗？', '撤销生效'))) return
    busy.value = true
    try {
      state.value = await uneffectSheet(projectId.value, sheet)
      ElMessage({ type: 'success', message: '已撤销生效' })
    } catch {
      // shown by the API client
    } finally {
      busy.value = false
    }
  }

  /** Stores the picture again (an effective sheet whose picture was not stored). */
  async function retrySnapshot(): Promise<void> {
    if (busy.value) return
    busy.value = true
    try {
      if (await storeSnapshot()) ElMessage({ type: 'success', message: '底图已保存' })
    } finally {
      busy.value = false
    }
  }

  return { paper, state, busy, effective, writable, editable, load, effect, uneffect, retrySnapshot }
}

export type SheetStateHandle = ReturnType<typeof useSheetState>

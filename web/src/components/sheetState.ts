// What the sheet pages of a project and the other records with an effective
// state (work logs) share: the draft or effective state, making it effective
// with a stored picture of the sheet, reverting it, and whether the
// organisation lets the record be written at all.

import { computed, nextTick, ref, type Ref } from 'vue'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { confirmAction } from '@/components/confirm'
import { isApiError } from '@/api/client'
import { ERROR_MESSAGE_DURATION } from '@/api/errorMessage'
import { effectSheet, getSheetState, sheetSnapshotRoute, SHEET_FORMS, uneffectSheet, type SheetType } from '@/api/projectSheets'
import { useFormSettingsStore } from '@/stores/formSettings'
import { saveSnapshot } from '@/utils/snapshot'

/** A record with a draft or effective state and the picture of its sheet. */
export interface EffectState {
  status: string
  snapshot_url: string
}

/** How one kind of record is read, switched and given its picture. */
export interface EffectOps<S extends EffectState> {
  read: () => Promise<S>
  effect: () => Promise<S>
  uneffect: () => Promise<S>
  /** The route that stores the picture's address. */
  snapshotRoute: () => string
  /** The form whose setting governs the record. */
  form: string
}

export function useSheetState(projectId: Ref<string>, sheet: SheetType) {
  return useEffectState({
    read: () => getSheetState(projectId.value, sheet),
    effect: () => effectSheet(projectId.value, sheet),
    uneffect: () => uneffectSheet(projectId.value, sheet),
    snapshotRoute: () => sheetSnapshotRoute(projectId.value, sheet),
    form: SHEET_FORMS[sheet],
  })
}

export function useEffectState<S extends EffectState>(ops: EffectOps<S>) {
  const forms = useFormSettingsStore()
  /** The sheet as drawn into its picture (set by SheetPage). */
  const paper = ref<HTMLElement | null>(null)
  const state = ref<S | null>(null) as Ref<S | null>
  const busy = ref(false)

  const effective = computed(() => state.value?.status === 'effective')
  /** The organisation has the sheet's form on (the server's form gate decides in the end). */
  const writable = computed(() => forms.isEnabled(ops.form))
  /** The sheet may be edited now. */
  const editable = computed(() => writable.value && state.value !== null && !effective.value)

  async function load(): Promise<void> {
    state.value = await ops.read()
  }

  /** Draws the sheet as it now stands and stores the picture; false when that failed. */
  async function storeSnapshot(): Promise<boolean> {
    await nextTick()
    if (!paper.value) return false
    try {
      const url = await saveSnapshot(paper.value, ops.snapshotRoute())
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
      state.value = await ops.effect()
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
      state.value = await ops.uneffect()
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
export type EffectStateHandle<S extends EffectState> = ReturnType<typeof useEffectState<S>>

import { get, post, put } from './client'

/** The seven planning sheets of a project. */
export type SheetType = 'application' | 'members' | 'budget' | 'final_budget' | 'goals' | 'final_goals' | 'stage_targets'
export type BudgetSheetType = 'budget' | 'final_budget'

/** The draft or effective state of one sheet (id 0: never made effective). */
export interface SheetState {
  id: number
  project_id: number
  sheet_type: SheetType
  status: 'draft' | 'effective'
  template_key: string
  snapshot_url: string
  created_at?: string
  updated_at?: string
}

/** The form of the catalogue that governs each sheet. */
export const SHEET_FORMS: Record<SheetType, string> = {
  application: 'project_application',
  members: 'project_members',
  budget: 'project_budget',
  final_budget: 'project_final_budget',
  goals: 'project_goals',
  final_goals: 'project_final_goals',
  stage_targets: 'project_stage_targets',
}

const statePath = (projectId: string | number, sheet: SheetType) => `/projects/${projectId}/sheet-states/${sheet}`

export function getSheetState(projectId: string | number, sheet: SheetType): Promise<SheetState> {
  return get<SheetState>(statePath(projectId, sheet))
}

export function effectSheet(projectId: string | number, sheet: SheetType): Promise<SheetState> {
  return post<SheetState>(`${statePath(projectId, sheet)}/effect`)
}

export function uneffectSheet(projectId: string | number, sheet: SheetType): Promise<SheetState> {
  return post<SheetState>(`${statePath(projectId, sheet)}/uneffect`)
}

/** The snapshot route of a sheet, for saveSnapshot of '@/utils/snapshot'. */
export function sheetSnapshotRoute(projectId: string | number, sheet: SheetType): string {
  return `${statePath(projectId, sheet)}/snapshot`
}

/** One stored line of a budget sheet. */
export interface BudgetItem {
  id: number
  project_id: number
  sheet_type: BudgetSheetType
  parent_id: number | null
  seq: number
  subject: string
  amount: number | string
}

/** One line of a save: a subject (parent_seq 0) or a preset detail under its subject. */
export interface BudgetRow {
  seq: number
  subject: string
  amount: string
  parent_seq: number
}

const budgetPath = (projectId: string | number, sheet: BudgetSheetType) => `/projects/${projectId}/budget-sheets/${sheet}`

export function getBudgetItems(projectId: string | number, sheet: BudgetSheetType): Promise<BudgetItem[]> {
  return get<BudgetItem[]>(budgetPath(projectId, sheet))
}

export function saveBudgetRows(projectId: string | number, sheet: BudgetSheetType, rows: BudgetRow[]): Promise<{ ok: boolean }> {
  return put<{ ok: boolean }>(budgetPath(projectId, sheet), { rows })
}

import { get, listAll, post, put } from './client'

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

/** One line of the final budget proposed from the project's journal (unsaved). */
export interface FinalBudgetGeneratedRow {
  seq: number
  subject: string
  amount: number | string
  parent_seq: number
}

/** The final budget's lines filled from the journal; the page shows them for review. */
export function generateFinalBudgetRows(projectId: string | number): Promise<FinalBudgetGeneratedRow[]> {
  return get<FinalBudgetGeneratedRow[]>(`${budgetPath(projectId, 'final_budget')}/generate`)
}

// ---- members, goals and stage targets ------------------------------------

/** One line of the members sheet as listed: the register's data fills a register person's blank texts. */
export interface ProjectMemberLine {
  id: number
  member_source: string
  member_id: number
  work_unit: string
  name: string
  gender: string
  phone: string
  id_card: string
  title: string
  education: string
  position: string
  major: string
  project_role: string
  research_content: string
  invest_months: string
  created_at?: string
}

/** One line of a members save; phone and ID card come from the register only. */
export type MemberAssignment = Omit<ProjectMemberLine, 'id' | 'phone' | 'id_card' | 'created_at'>

export function getProjectMembers(projectId: string | number): Promise<ProjectMemberLine[]> {
  return get<ProjectMemberLine[]>(`/projects/${projectId}/members`)
}

export function saveProjectMembers(projectId: string | number, members: MemberAssignment[]): Promise<{ ok: boolean }> {
  return put<{ ok: boolean }>(`/projects/${projectId}/members`, { members })
}

export type GoalSheetType = 'goals' | 'final_goals'

export interface GoalItem {
  id: number
  project_id: number
  sheet_type: GoalSheetType
  seq: number
  goal: string
  expected_effect: string
  actual_result: string
}

export type GoalRow = Pick<GoalItem, 'seq' | 'goal' | 'expected_effect' | 'actual_result'>

const goalPath = (projectId: string | number, sheet: GoalSheetType) => `/projects/${projectId}/goal-sheets/${sheet}`

export function getGoalItems(projectId: string | number, sheet: GoalSheetType): Promise<GoalItem[]> {
  return get<GoalItem[]>(goalPath(projectId, sheet))
}

export function saveGoalRows(projectId: string | number, sheet: GoalSheetType, rows: GoalRow[]): Promise<{ ok: boolean }> {
  return put<{ ok: boolean }>(goalPath(projectId, sheet), { rows })
}

export interface StageTarget {
  id: number
  project_id: number
  sheet_type: 'stage_targets'
  seq: number
  start_time: string
  end_time: string
  target: string
}

export type StageTargetRow = Pick<StageTarget, 'seq' | 'start_time' | 'end_time' | 'target'>

export function getStageTargets(projectId: string | number): Promise<StageTarget[]> {
  return get<StageTarget[]>(`/projects/${projectId}/stage-targets`)
}

export function saveStageTargets(projectId: string | number, rows: StageTargetRow[]): Promise<{ ok: boolean }> {
  return put<{ ok: boolean }>(`/projects/${projectId}/stage-targets`, { rows })
}

/** A person of the organisation's R&D register, for the members sheet's picker. */
export interface RegisterPerson {
  id: number
  code: string
  name: string
  gender?: string
  title?: string
  education?: string
  position?: string
  major?: string
  phone?: string
  id_card?: string
}

/**
 * The organisation's R&D register for the picker, read quietly: an empty list
 * when the register cannot be read (not available, or no right to it).
 */
export async function registerPeople(): Promise<RegisterPerson[]> {
  try {
    const rows = await listAll<RegisterPerson>('/members', {}, { silent: true })
    return Array.isArray(rows) ? rows.filter((m) => m && typeof m.id === 'number') : []
  } catch {
    return []
  }
}

// The company dashboard: the summary and its two yearly views.
import { get } from './client'

export interface StageCounts {
  approving: number
  implementing: number
  accepting: number
  completed: number
}

export interface DashboardAlert {
  project_id?: number
  text: string
  budget: number
  actual: number
}

export interface BudgetCompareItem {
  project_id: number
  project_code: string
  project_name: string
  budget: number
  actual: number
}

export interface DashboardSummary {
  stage_counts: StageCounts
  metrics: { rd_expense: number; direct_input_expense: number; staff_count: number; project_count: number }
  rd_cost: { rd_expense: number; labor_cost: number; labor_hours: number }
  achievements: { software_copyright: number; patent: number; paper: number; new_product: number }
  alerts: DashboardAlert[]
  budget_compare: BudgetCompareItem[]
}

export interface ProjectRDRatio {
  year: string
  years: string[]
  total: number
  items: { project_id: number; project_code: string; project_name: string; amount: number }[]
}

export interface WorktimeBucket {
  key: string
  label: string
  from_days: number
  to_days: number
  count: number
  reached: boolean
}

export interface RDWorktimeProgress {
  year: string
  target_days: number
  hours_per_day: number
  staff_count: number
  log_person_count: number
  reached_count: number
  buckets: WorktimeBucket[]
}

export function getDashboard(): Promise<DashboardSummary> {
  return get<DashboardSummary>('/dashboard')
}

export function getProjectRDRatio(year?: string): Promise<ProjectRDRatio> {
  return get<ProjectRDRatio>('/dashboard/project-rd-ratio', { year })
}

export function getRDWorktimeProgress(year?: string): Promise<RDWorktimeProgress> {
  return get<RDWorktimeProgress>('/dashboard/rd-worktime-progress', { year })
}

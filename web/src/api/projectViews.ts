// The read-only views of one project: its overview, its R&D expense ledger and the
// two report previews computed on the spot.
import { get } from './client'
import type { OverIssueAnalysis } from './materialStock'

export interface UnsignedSigner {
  log_id: number
  code: string
  work_date: string
  signer_name: string
}

export interface ProjectOverview {
  counts: {
    members: number
    work_logs: { total: number; effective: number; hours: number }
    signing: { total: number; signed: number; unsigned: UnsignedSigner[] }
    stage_targets: number
    goals: number
    final_goals: number
    inspection_docs: number
    budget: { rows: number; total: number }
    final_budget: { rows: number; total: number }
    material_docs: Record<string, number>
    documents: Record<string, number>
  }
  events: { date: string; kind: string; category?: string }[]
  over_issue: OverIssueAnalysis
}

export interface LedgerRow {
  seq: number
  expense: string
  year: string
  [month: `month_${string}`]: number
}

export interface BudgetComparePreview {
  report: { project_id: number; project_code: string; project_name: string; months: string[] }
  items: {
    seq: number
    parent_seq: number
    subject: string
    budget_num: number
    actual_num: number
    diff_num: number
    monthly?: Record<string, number>
  }[]
}

export interface RDWorktimeRatio {
  project_id: number
  project_code: string
  project_name: string
  months: string[]
  rows: { member_name: string; cells: { month: string; rd_hours: number; attendance_hours: number; ratio: number }[] }[]
}

export function getProjectOverview(id: string | number): Promise<ProjectOverview> {
  return get<ProjectOverview>(`/projects/${id}/overview`)
}

export function getProjectLedger(id: string | number, year?: string): Promise<LedgerRow[]> {
  return get<LedgerRow[]>(`/projects/${id}/ledger`, { year })
}

export function getBudgetComparePreview(id: string | number): Promise<BudgetComparePreview> {
  return get<BudgetComparePreview>(`/projects/${id}/budget-compare`)
}

export function getRDWorktimeRatio(id: string | number): Promise<RDWorktimeRatio> {
  return get<RDWorktimeRatio>(`/projects/${id}/rd-worktime-ratio`)
}

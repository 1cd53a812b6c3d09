import { get, post, put } from './client'
import type { ReportDetail, ReportHeader } from './reports'

// The two forms of the finance menu: the monthly fuel-and-power report (generated
// from the month's effective work logs) and the monthly equipment fee form (one
// per month, filled by hand).

const BURN = '/finance/monthly-burn'
const FEE = '/finance/monthly-equipment-fee'
const idPath = (base: string, id: number | string) => `${base}/${encodeURIComponent(String(id))}`

export interface MonthlyBurnInput {
  report_month: string
  burn_total_hours: number | string
  total_water_fee: number | string
  total_electric_fee: number | string
  total_gas_fee: number | string
}

export const listMonthlyBurn = () => get<ReportHeader[]>(BURN)
export const getMonthlyBurn = (id: number | string) => get<ReportDetail>(idPath(BURN, id))
export const generateMonthlyBurn = (body: MonthlyBurnInput) => post<{ ok: boolean; id: number }>(`${BURN}/generate`, body)

/** One line of the equipment fee form as the page edits it. */
export interface EquipmentFeeLine {
  voucher_no: string
  contract_amount: number | string
  amount: number | string
  original_value: number | string
  input_tax: number | string
  supplier: string
  voucher_summary: string
  project_id: number | null
  project_name?: string
  remark: string
  asset_code: string
  account_subject: string
}

export interface EquipmentFeeSummary {
  id: number
  report_no: string
  report_month: string
  filled_by: string
  item_count: number
  amount_total: number
  created_at: string
  updated_at: string
}

export interface EquipmentFeeDetail {
  report: { id: number; report_no: string; report_month: string; filled_by: string; created_by: number | null; created_at: string; updated_at: string }
  items: (EquipmentFeeLine & { id: number; seq: number })[]
}

/** The most lines a form holds. */
export const MAX_FEE_LINES = 500

export function emptyFeeLine(): EquipmentFeeLine {
  return {
    voucher_no: '',
    contract_amount: 0,
    amount: 0,
    original_value: 0,
    input_tax: 0,
    supplier: '',
    voucher_summary: '',
    project_id: null,
    remark: '',
    asset_code: '',
    account_subject: '',
  }
}

/** The line as sent: the editing-only project name is left out, blank amounts are 0. */
export function feeLineBody(l: EquipmentFeeLine): Record<string, unknown> {
  const amount = (v: number | string) => (v === '' || v === null || v === undefined ? 0 : v)
  return {
    voucher_no: l.voucher_no,
    contract_amount: amount(l.contract_amount),
    amount: amount(l.amount),
    original_value: amount(l.original_value),
    input_tax: amount(l.input_tax),
    supplier: l.supplier,
    voucher_summary: l.voucher_summary,
    project_id: l.project_id ?? null,
    remark: l.remark,
    asset_code: l.asset_code,
    account_subject: l.account_subject,
  }
}

export const listEquipmentFees = () => get<EquipmentFeeSummary[]>(FEE)
export const getEquipmentFee = (id: number | string) => get<EquipmentFeeDetail>(idPath(FEE, id))
export const createEquipmentFee = (reportMonth: string, items: EquipmentFeeLine[] = []) =>
  post<{ ok: boolean; id: number }>(FEE, { report_month: reportMonth, items: items.map(feeLineBody) })
export const updateEquipmentFee = (id: number | string, reportMonth: string, items: EquipmentFeeLine[]) =>
  put<{ ok: boolean; id: number }>(idPath(FEE, id), { report_month: reportMonth, items: items.map(feeLineBody) })

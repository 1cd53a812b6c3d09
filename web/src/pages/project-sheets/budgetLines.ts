// The lines of a budget sheet as its page edits them: the standard subjects in
// order, each preset detail under its subject, then any other stored subject.

import type { BudgetItem, BudgetRow, FinalBudgetGeneratedRow } from '@/api/projectSheets'
import { BUDGET_SUBJECTS, formatAmount, parseAmount, presetsOf, type SheetLine } from '@/utils/budget'

export interface EditLine extends SheetLine {
  key: string
  /** The subject's number on the sheet (subject lines only). */
  no: number
}

function amountText(v: number | string | null | undefined): string {
  return v === null || v === undefined ? '' : String(v)
}

/** The page's lines from the stored items. */
export function budgetLines(items: BudgetItem[]): EditLine[] {
  const subjects = items.filter((i) => i.parent_id === null || i.parent_id === undefined)
  const subjectName = new Map(subjects.map((s) => [s.id, s.subject.trim()]))
  // A subject stored on several lines counts with their sum, as the totals do.
  const ownOf = new Map<string, string>()
  for (const s of subjects) {
    const name = s.subject.trim()
    const prev = ownOf.get(name)
    ownOf.set(name, prev === undefined ? amountText(s.amount) : formatAmount(parseAmount(prev) + parseAmount(amountText(s.amount))))
  }

  const names: string[] = [...BUDGET_SUBJECTS]
  for (const name of ownOf.keys()) if (name && !names.includes(name)) names.push(name)

  const out: EditLine[] = []
  names.forEach((subject, i) => {
    out.push({ key: `s:${subject}`, no: i + 1, subject, amount: ownOf.get(subject) ?? '' })
    for (const detail of presetsOf(subject)) {
      const stored = items.find(
        (d) => d.parent_id !== null && d.parent_id !== undefined && subjectName.get(d.parent_id) === subject && d.subject.trim() === detail,
      )
      out.push({ key: `d:${subject}/${detail}`, no: 0, subject: detail, parent: subject, amount: amountText(stored?.amount) })
    }
  })
  return out
}

/** The rows of a save: numbered in page order, a detail naming its subject's number. */
export function budgetRows(lines: EditLine[]): BudgetRow[] {
  const seqOf = new Map<string, number>()
  return lines.map((l, i) => {
    const seq = i + 1
    if (l.parent === undefined) seqOf.set(l.subject, seq)
    return {
      seq,
      subject: l.subject,
      amount: l.amount.trim() || '0',
      parent_seq: l.parent === undefined ? 0 : (seqOf.get(l.parent) ?? 0),
    }
  })
}

/** The page's lines from a proposed sheet: its rows stand in for stored lines. */
export function generatedLines(rows: FinalBudgetGeneratedRow[]): EditLine[] {
  return budgetLines(
    rows.map((r) => ({
      id: r.seq,
      project_id: 0,
      sheet_type: 'final_budget',
      parent_id: r.parent_seq ? r.parent_seq : null,
      seq: r.seq,
      subject: r.subject,
      amount: r.amount,
    })),
  )
}

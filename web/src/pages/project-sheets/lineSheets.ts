// The lines of the members, goals and stage-target sheets as their pages edit
// them: each with a key of its own for the table, numbered in table order when
// saved.

import type {
  GoalItem,
  GoalRow,
  MemberAssignment,
  ProjectMemberLine,
  RegisterPerson,
  StageTarget,
  StageTargetRow,
} from '@/api/projectSheets'

let nextKey = 1
const key = () => nextKey++

/** A members line with what the table shows beside the texts: its source, phone and ID card. */
export type MemberEditLine = MemberAssignment & { key: number; source: string; phone: string; id_card: string }

/** 内部 for a person of the register, 外部 otherwise. */
export function sourceLabel(memberSource: string, memberId: number): string {
  return memberId !== 0 || memberSource === 'internal' ? '内部' : '外部'
}
export type GoalEditLine = GoalRow & { key: number }
export type StageEditLine = StageTargetRow & { key: number }

const MEMBER_TEXTS = [
  'name',
  'work_unit',
  'gender',
  'title',
  'education',
  'position',
  'major',
  'project_role',
  'research_content',
  'invest_months',
] as const

export function memberLines(items: ProjectMemberLine[]): MemberEditLine[] {
  return items.map((m) => ({
    key: key(),
    member_source: m.member_source,
    member_id: m.member_id,
    source: sourceLabel(m.member_source, m.member_id),
    ...Object.fromEntries(MEMBER_TEXTS.map((k) => [k, m[k] ?? ''])),
    phone: m.phone ?? '',
    id_card: m.id_card ?? '',
  })) as MemberEditLine[]
}

/** A line of a person of the register, with the register's texts. */
export function registerLine(p: RegisterPerson): MemberEditLine {
  return {
    key: key(),
    member_source: p.id !== 0 ? 'internal' : 'external',
    member_id: p.id,
    source: sourceLabel(p.id !== 0 ? 'internal' : 'external', p.id),
    name: p.name ?? '',
    work_unit: '',
    gender: p.gender ?? '',
    title: p.title ?? '',
    education: p.education ?? '',
    position: p.position ?? '',
    major: p.major ?? '',
    project_role: '',
    research_content: '',
    invest_months: '',
    phone: p.phone ?? '',
    id_card: p.id_card ?? '',
  }
}

/** An empty line of an outside person. */
export function externalLine(): MemberEditLine {
  return registerLine({ id: 0, code: '', name: '' })
}

export function memberAssignments(lines: MemberEditLine[]): MemberAssignment[] {
  return lines.map((l) => ({
    member_source: l.member_source,
    member_id: l.member_id,
    ...Object.fromEntries(MEMBER_TEXTS.map((k) => [k, l[k]])),
  })) as MemberAssignment[]
}

export function goalLines(items: GoalItem[]): GoalEditLine[] {
  return items.map((g) => ({ key: key(), seq: g.seq, goal: g.goal, expected_effect: g.expected_effect, actual_result: g.actual_result }))
}

export function emptyGoalLine(): GoalEditLine {
  return { key: key(), seq: 0, goal: '', expected_effect: '', actual_result: '' }
}

/** The lines numbered 1, 2, ... in table order. */
export function goalRows(lines: GoalEditLine[]): GoalRow[] {
  return lines.map((l, i) => ({ seq: i + 1, goal: l.goal, expected_effect: l.expected_effect, actual_result: l.actual_result }))
}

export function stageLines(items: StageTarget[]): StageEditLine[] {
  return items.map((s) => ({ key: key(), seq: s.seq, start_time: s.start_time, end_time: s.end_time, target: s.target }))
}

export function emptyStageLine(): StageEditLine {
  return { key: key(), seq: 0, start_time: '', end_time: '', target: '' }
}

export function stageRows(lines: StageEditLine[]): StageTargetRow[] {
  return lines.map((l, i) => ({ seq: i + 1, start_time: l.start_time, end_time: l.end_time, target: l.target }))
}

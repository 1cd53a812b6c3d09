import { describe, expect, it } from 'vitest'
import {
  emptyGoalLine,
  externalLine,
  goalLines,
  goalRows,
  memberAssignments,
  memberLines,
  registerLine,
  stageLines,
  stageRows,
} from '@/pages/project-sheets/lineSheets'
import type { GoalItem, ProjectMemberLine, StageTarget } from '@/api/projectSheets'

const listed: ProjectMemberLine = {
  id: 5,
  member_source: 'internal',
  member_id: 7,
  work_unit: '',
  name: '张三',
  gender: '男',
  phone: '13800000000',
  id_card: '110101199001011234',
  title: '工程师',
  education: '本科',
  position: '研发',
  major: '机械',
  project_role: '负责人',
  research_content: '结构设计',
  invest_months: '12',
  created_at: '2025-01-01T00:00:00Z',
}

describe('members sheet lines', () => {
  it('shows the register data but saves only the line texts', () => {
    const [line] = memberLines([listed])
    expect([line.source, line.phone, line.id_card]).toEqual(['内部', '13800000000', '110101199001011234'])
    const [sent] = memberAssignments([line])
    expect(sent).toEqual({
      member_source: 'internal',
      member_id: 7,
      name: '张三',
      work_unit: '',
      gender: '男',
      title: '工程师',
      education: '本科',
      position: '研发',
      major: '机械',
      project_role: '负责人',
      research_content: '结构设计',
      invest_months: '12',
    })
  })

  it('makes register and outside lines with keys of their own', () => {
    const picked = registerLine({ id: 9, code: 'MBR-2025-09', name: '李四', gender: '女', phone: '139' })
    const outside = externalLine()
    expect([picked.member_source, picked.member_id, picked.source, picked.name, picked.phone]).toEqual(['internal', 9, '内部', '李四', '139'])
    expect([outside.member_source, outside.member_id, outside.source, outside.name]).toEqual(['external', 0, '外部', ''])
    expect(picked.key).not.toBe(outside.key)
    expect(memberLines([{ ...listed, member_id: 0, member_source: '' }])[0].source).toBe('外部')
  })
})

describe('goal and stage lines', () => {
  it('are numbered in table order when saved', () => {
    const items: GoalItem[] = [
      { id: 1, project_id: 1, sheet_type: 'final_goals', seq: 3, goal: '节能', expected_effect: '10%', actual_result: '12%' },
      { id: 2, project_id: 1, sheet_type: 'final_goals', seq: 3, goal: '降噪', expected_effect: '40dB', actual_result: '' },
    ]
    const lines = [...goalLines(items), emptyGoalLine()]
    expect(goalRows(lines)).toEqual([
      { seq: 1, goal: '节能', expected_effect: '10%', actual_result: '12%' },
      { seq: 2, goal: '降噪', expected_effect: '40dB', actual_result: '' },
      { seq: 3, goal: '', expected_effect: '', actual_result: '' },
    ])
    const stages: StageTarget[] = [{ id: 1, project_id: 1, sheet_type: 'stage_targets', seq: 0, start_time: '2025-01-01', end_time: '', target: '立项' }]
    expect(stageRows(stageLines(stages))).toEqual([{ seq: 1, start_time: '2025-01-01', end_time: '', target: '立项' }])
  })
})

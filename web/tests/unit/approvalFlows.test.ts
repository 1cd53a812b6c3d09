import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { resetErrorMessageMemory } from '@/api/errorMessage'
import type { ApprovalFlowNode } from '@/api/approvalFlows'
import {
  describeNodes,
  flowBody,
  moveRow,
  newNodeRow,
  nodesError,
  removeRow,
  rowsFromNodes,
  setRowApprover,
  setRowType,
} from '@/pages/approval-flows/nodes'
import ApprovalFlowDialog from '@/pages/approval-flows/ApprovalFlowDialog.vue'
import { clearMessages, fail, mockFetch, ok, shownMessages, type SeenRequest, WAIT } from './helpers'

const node = (seq: number, approver_type: string, approver_id: number | null, approver_name: string): ApprovalFlowNode => ({
  seq, approver_type, approver_id, approver_name,
})

const roles = [{ id: 1, name: '研发主管' }, { id: 2, name: '财务' }]

describe('approval-flow nodes', () => {
  it('reads the stored steps in step order and sends them back numbered 1, 2, 3 in list order', () => {
    const rows = rowsFromNodes([node(3, 'role', 2, '财务'), node(1, 'initiator', null, '发起者'), node(2, 'member', 11, '王工')])
    expect(rows.map((r) => r.approver_name)).toEqual(['发起者', '王工', '财务'])
    const moved = moveRow(rows, 2, -1)
    expect(flowBody(' 发料审批 ', 'issue', moved)).toEqual({
      name: '发料审批',
      doc_type: 'issue',
      nodes: [node(1, 'initiator', null, '发起者'), node(2, 'role', 2, '财务'), node(3, 'member', 11, '王工')],
    })
    expect(flowBody('x', 'issue', removeRow(moved, 0)).nodes.map((n) => [n.seq, n.approver_name])).toEqual([
      [1, '财务'],
      [2, '王工'],
    ])
  })

  it('keeps a node of a type the page does not offer, and a member that is gone, as they were', () => {
    const stored = [node(1, 'user', 7, '张三'), node(2, 'member', 99, '已离职')]
    expect(flowBody('f', 'issue', rowsFromNodes(stored)).nodes).toEqual(stored)
  })

  it.each([
    ['null', null],
    ['broken entries', [null, { seq: 'x' }] as unknown as ApprovalFlowNode[]],
  ])('reads %s without failing', (_name, nodes) => {
    expect(() => rowsFromNodes(nodes)).not.toThrow()
  })

  it('moves only within the list', () => {
    const rows = [newNodeRow(), newNodeRow('role')]
    expect(moveRow(rows, 0, -1)).toBe(rows)
    expect(moveRow(rows, 1, 1)).toBe(rows)
    expect(moveRow(rows, 0, 1).map((r) => r.approver_type)).toEqual(['role', 'initiator'])
  })

  it('drops the approver when the type changes, and names the approver picked', () => {
    let row = setRowApprover(setRowType(newNodeRow(), 'role'), 2, roles)
    expect([row.approver_type, row.approver_id, row.approver_name]).toEqual(['role', 2, '财务'])
    row = setRowType(row, 'member')
    expect([row.approver_id, row.approver_name]).toEqual([null, ''])
    row = setRowType(row, 'initiator')
    expect(flowBody('f', 'issue', [row]).nodes).toEqual([node(1, 'initiator', null, '发起者')])
    // The stored approver picked again when the options no longer hold it keeps its name.
    const kept = rowsFromNodes([node(1, 'role', 9, '旧角色')])[0]
    expect(setRowApprover(kept, 9, roles).approver_name).toBe('旧角色')
  })

  it.each([
    ['no steps', [], '请至少添加一个审批节点'],
    ['a role without a role', [newNodeRow(), setRowType(newNodeRow(), 'role')], '第2个节点请选择审批人'],
    ['a member without a member', [setRowType(newNodeRow(), 'member')], '第1个节点请选择审批人'],
    ['a step without a type', [{ ...newNodeRow(), approver_type: '' }], '第1个节点请选择审批人类型'],
    ['an initiator and a role', [newNodeRow(), setRowApprover(setRowType(newNodeRow(), 'role'), 1, roles)], null],
  ])('%s', (_name, rows, error) => {
    expect(nodesError(rows)).toBe(error)
  })

  it('describes the steps in one line', () => {
    expect(describeNodes([node(2, 'role', 1, '研发主管'), node(1, 'initiator', null, '发起者')])).toBe('1. 发起者 → 2. 角色：研发主管')
    expect(describeNodes([])).toBe('无审批节点')
  })
})

describe('approval-flow dialog', () => {
  let seen: SeenRequest[]

  beforeEach(() => {
    resetErrorMessageMemory()
    clearMessages()
    document.body.innerHTML = ''
    seen = mockFetch((req) => {
      if (req.method === 'GET' && req.path === '/api/v1/roles') return ok({ items: [{ id: 1, code: 'ROL-1', name: '研发主管' }], total: 1 })
      if (req.method === 'GET' && req.path === '/api/v1/approval-flows/7') {
        return ok({ id: 7, code: 'APF-2025-01', name: '发料审批', doc_type: 'issue', nodes: [node(1, 'member', 99, '已离职'), node(2, 'role', 1, '研发主管')] })
      }
      if (req.method === 'PUT' && req.path === '/api/v1/approval-flows/7') return ok({ id: 7 })
      return fail(10004, '接口不存在或后端版本过旧，请重启后端', 404)
    })
  })
  afterEach(() => vi.unstubAllGlobals())

  it('without a member list says so quietly, and saves the stored steps unchanged', async () => {
    const w = mount(ApprovalFlowDialog, { props: { modelValue: false, flowId: 7 }, attachTo: document.body })
    await w.setProps({ modelValue: true })
    await flushPromises()
    await vi.waitFor(() => expect(document.querySelector('.node-row[data-seq="2"]')).not.toBeNull(), WAIT)
    expect(document.querySelector('.approval-flow-dialog__code')?.textContent).toBe('APF-2025-01')
    expect(document.querySelector('.node-row[data-seq="1"] .node-row__warn')?.textContent).toBe('研发人员列表暂不可用')
    expect(document.querySelector('.node-row[data-seq="2"] .node-row__warn')).toBeNull()
    expect(shownMessages()).toEqual([])
    ;(document.querySelector('.approval-flow-dialog__save') as HTMLButtonElement).click()
    await flushPromises()
    const put = seen.find((r) => r.method === 'PUT')
    expect(put?.body).toEqual({ name: '发料审批', doc_type: 'issue', nodes: [node(1, 'member', 99, '已离职'), node(2, 'role', 1, '研发主管')] })
    expect(w.emitted('saved')).toHaveLength(1)
    w.unmount()
  })
})

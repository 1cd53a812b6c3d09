import { describe, expect, it } from 'vitest'
import { blankNode, flatten, fromServer, toServer, treeProblem } from '@/pages/materials/bomTree'

describe('the BOM tree of the estimate editor', () => {
  const server = [
    { seq: 1, material_code: 'M1', material_name: '钢板', spec: '', unit: 'kg', qty: 2, children: [
      { seq: 1, material_code: 'M2', material_name: '螺栓', spec: 'M8', unit: '个', qty: 3, children: null },
    ] },
    { seq: 2, material_code: 'M3', material_name: '', spec: '', unit: '', qty: 1, children: null },
  ]

  it('flattens in depth-first order with depths and posts positions as seq', () => {
    const nodes = fromServer(server)
    expect(flatten(nodes).map((f) => `${f.node.material_code}@${f.depth}`)).toEqual(['M1@1', 'M2@2', 'M3@1'])
    nodes[1].children.push({ ...blankNode(), material_name: ' 垫片 ', qty: '0.5' })
    const posted = toServer([nodes[1], nodes[0]])
    expect(posted.map((n) => [n.seq, n.material_code])).toEqual([[1, 'M3'], [2, 'M1']])
    expect(posted[0].children![0]).toMatchObject({ seq: 1, material_name: '垫片', qty: 0.5 })
    expect(posted[1].children![0]).toMatchObject({ material_code: 'M2', qty: 3, children: [] })
  })

  it('names the first problem of a tree', () => {
    const nodes = fromServer(server)
    expect(treeProblem(nodes)).toBeNull()
    nodes[0].children[0].qty = '1.23456'
    expect(treeProblem(nodes)).toBe('数量格式不正确，最多四位小数')
    nodes[0].children[0].qty = ''
    nodes[0].children.push(blankNode())
    expect(treeProblem(nodes)).toBe('请填写物料编码或物料名称')
  })
})

import { describe, expect, it } from 'vitest'
import { TEMPLATE_MAX_BYTES, templateFileName, templateFileProblem, type CatalogTemplate } from '@/api/documentTemplates'
import { formatBytes, groupCatalog } from '@/pages/document-templates/catalog'

const cat = (key: string, group: string, label = key) => ({ key, label, group })
const tpl = (id: number, category: string, name: string): CatalogTemplate => ({
  id,
  key: `k${id}`,
  group: '',
  category,
  name,
  remark: '',
  source: 'uploaded',
  overridden: false,
  created_at: '',
  enabled: false,
})

describe('the template catalogue page', () => {
  it('groups categories by stage in their order and keeps the server order inside a category', () => {
    const groups = groupCatalog(
      [cat('立项报告', '立项管理'), cat('会议纪要', '立项管理'), cat('项目变更', '实施管理'), cat('实施其他文件', '实施管理', '其他文件')],
      [tpl(1, '项目变更', 'B'), tpl(2, '立项报告', 'A'), tpl(3, '项目变更', 'A'), tpl(4, '无此分类', 'X')],
    )
    expect(groups.map((g) => g.group)).toEqual(['立项管理', '实施管理'])
    expect(groups[0].categories.map((c) => [c.category.key, c.templates.map((t) => t.id)])).toEqual([
      ['立项报告', [2]],
      ['会议纪要', []],
    ])
    expect(groups[1].categories[0].templates.map((t) => t.id)).toEqual([1, 3])
    expect(groups[1].categories[1].category.label).toBe('其他文件')
    // A template of an unknown category is left out rather than shown under a wrong heading.
    expect(groups.flatMap((g) => g.categories.flatMap((c) => c.templates)).map((t) => t.id)).not.toContain(4)
  })

  it('checks files before an upload as the server does', () => {
    const cases: [string, number, string][] = [
      ['报告.DOCX', 10, ''],
      ['a.docx', TEMPLATE_MAX_BYTES, ''],
      ['a.docx', TEMPLATE_MAX_BYTES + 1, '模板文件不能超过 20MB'],
      ['a.doc', 10, '模板只支持 .docx 文件'],
      ['a.docx.pdf', 10, '模板只支持 .docx 文件'],
    ]
    for (const [name, size, want] of cases) expect(templateFileProblem({ name, size }), name).toBe(want)
    expect(templateFileName({ name: '立项书' })).toBe('立项书.docx')
    expect(templateFileName({ name: '会议.DOCX' })).toBe('会议.DOCX')
    expect([formatBytes(undefined), formatBytes(1023), formatBytes(37286), formatBytes(20 * 1024 * 1024)]).toEqual([
      '0 B',
      '1023 B',
      '36.4 KB',
      '20.0 MB',
    ])
  })
})

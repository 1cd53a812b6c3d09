import { afterEach, describe, expect, it } from 'vitest'
import { docExtension, downloadUrl, editableOnline, groupOf, type ProjectDocument } from '@/api/projectDocuments'
import ProjectDocumentListPage from '@/pages/project-documents/ProjectDocumentListPage.vue'
import { useSessionStore } from '@/stores/session'
import { clearMessages, fail, ok } from './helpers'
import { pageHarness, settle, signedInPerTest } from './pageHarness'

function doc(over: Partial<ProjectDocument>): ProjectDocument {
  return {
    id: 1, project_id: 5, category: '项目成果', name: 'a.docx', create_mode: '上传', status: 'draft', content: '',
    file_url: '/uploads/u.docx', oss_key: '', code: 'a.docx', cert_type: '', size: '1.0 KB', creator: '张三',
    created_at: '2024-05-01T08:00:00+08:00', updated_at: '2024-05-01T08:00:00+08:00', ...over,
  }
}

describe('project document helpers', () => {
  it('tells the extension and whether the editor opens a document', () => {
    const cases: [Partial<ProjectDocument>, string, boolean][] = [
      [{ name: '报告.DOCX' }, '.docx', true],
      [{ name: '报告.pdf' }, '.pdf', false],
      [{ name: '', file_url: '/uploads/x.docx?v=1#a' }, '.docx', true],
      [{ name: 'v1.2/无扩展名', file_url: '' }, '', false],
      [{ name: '项目-项目立项书', create_mode: '在线', file_url: '' }, '', true],
      [{ name: 'a.doc' }, '.doc', false],
    ]
    for (const [over, ext, editable] of cases) {
      expect(docExtension(doc(over))).toBe(ext)
      expect(editableOnline(doc(over))).toBe(editable)
    }
    const links: [string, string][] = [
      ['/uploads/0b6f-1.pdf', '/uploads/0b6f-1.pdf'],
      [' /uploads/a.docx ', '/uploads/a.docx'],
      ['javascript:alert(1)', ''],
      ['https://evil.example/x.pdf', ''],
      ['/uploads/../config.yaml', ''],
      ['/uploads/a/b.pdf', ''],
      ['', ''],
    ]
    for (const [url, want] of links) expect(downloadUrl({ file_url: url })).toBe(want)
    expect([groupOf('立项报告'), groupOf('项目变更'), groupOf('项目成果'), groupOf('x')]).toEqual(['立项管理', '实施管理', '项目验收', ''])
  })
})

describe('the project documents page', () => {
  const h = pageHarness()
  afterEach(() => clearMessages())
  signedInPerTest(h)

  function serve(status: string, docs: ProjectDocument[], online: boolean) {
    let created: unknown = null
    h.serve({
      'GET /projects/5/documents': () => ok(docs),
      'GET /projects/5': () => ok({ id: 5, code: 'P-1', name: '项目', status }),
      'GET /projects/5/document-templates': () => (online ? ok([{ id: 1, key: 'k', name: '模板', category: '项目成果', group: '项目验收' }]) : fail(10005, 'OnlyOffice 在线文档功能未配置', 500)),
      'POST /upload': () => ok({ url: '/uploads/new.pdf' }),
      'POST /projects/5/documents': (req) => {
        created = req.body
        return ok(doc({ id: 9 }))
      },
    })
    return () => created
  }

  it('uploads a file and registers it with its name, size, creator and achievement kind', async () => {
    const created = serve('implementing', [doc({ id: 1 }), doc({ id: 2, status: 'final', name: 'b.pdf' })], false)
    const w = await h.mountAt(`/project/5/documents/${encodeURIComponent('项目成果')}`, ProjectDocumentListPage)
    useSessionStore().me = { user: { id: 3, name: '李四' } } as never
    await settle()
    expect(w.find('.project-docs__title').text()).toBe('项目验收 / 项目成果')
    // Without document storage there is no online creation and no editor link.
    expect(w.find('.project-docs__online').exists()).toBe(false)
    expect(w.find('.project-docs__edit').exists()).toBe(false)
    expect(w.findAll('.el-table__body .project-docs__finalize')).toHaveLength(1)
    expect(w.findAll('.el-table__body .project-docs__revert')).toHaveLength(1)
    expect(w.findAll('.el-table__body .project-docs__delete')).toHaveLength(1)

    const input = w.find('.project-docs__file')
    const file = new File([new Uint8Array(2048)], '软著证书.pdf', { type: 'application/pdf' })
    Object.defineProperty(input.element, 'files', { value: [file], configurable: true })
    ;(w.vm as unknown as { certType: string }).certType = '软著'
    await input.trigger('change')
    await settle()
    expect(created()).toEqual({
      category: '项目成果', name: '软著证书.pdf', code: '软著证书.pdf', create_mode: '上传', file_url: '/uploads/new.pdf',
      size: '2.0 KB', creator: '李四', cert_type: '软著',
    })
  })

  it('shows an accepted project read-only, with the editor as viewer', async () => {
    serve('accepted', [doc({ id: 1, name: 'a.docx' })], true)
    const w = await h.mountAt(`/project/5/documents/${encodeURIComponent('项目成果')}`, ProjectDocumentListPage)
    for (const cls of ['upload', 'online', 'finalize', 'revert', 'delete']) {
      expect(w.find(`.project-docs__${cls}`).exists(), cls).toBe(false)
    }
    expect(w.find('.project-docs__edit').text()).toBe('查看')
  })
})

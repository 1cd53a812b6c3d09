import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import WorklogSignPage from '@/h5/WorklogSignPage.vue'
import { renderSnapshotDataUrl } from '@/utils/snapshot'
import { ok } from './helpers'
import { pageHarness, settle } from './pageHarness'

vi.mock('@/utils/snapshot', () => ({ renderSnapshotDataUrl: vi.fn() }))

const harness = pageHarness()
const { mountAt, serve, requests } = harness

const link = {
  work_log: { id: 5, code: 'RZ-2025-03', status: 'effective', tasks: [] },
  sheet: {},
  signer_name: '张三',
  signatures: [],
  reserved_signature: 'data:image/png;base64,AAAA',
  reserved_signature_valid: true,
  reserved_signature_signed_at: null,
  reserved_signature_expires_at: null,
}

beforeEach(() => {
  sessionStorage.clear()
  document.body.innerHTML = ''
  vi.mocked(renderSnapshotDataUrl).mockReset()
})
afterEach(() => {
  harness.unmount()
  vi.unstubAllGlobals()
})

describe('phone signing of a work log', () => {
  it('sends nothing while the signed sheet cannot be drawn, and signs once it can', async () => {
    serve({ 'GET /h5/worklog': () => ok(link), 'PUT /h5/worklog/sign': () => ok({ signed: true }) })
    const w = await mountAt('/h5/worklog/sign?token=abc', WorklogSignPage, { WorklogSheet: { render: () => null } })
    const use = () => w.find('.h5-worklog__use-reserved')

    for (const drawn of [() => Promise.reject(new Error('canvas')), () => Promise.resolve('')]) {
      vi.mocked(renderSnapshotDataUrl).mockImplementationOnce(drawn)
      await use().trigger('click')
      await settle()
      expect(requests('PUT', '/h5/worklog/sign')).toHaveLength(0)
      expect(w.find('.h5-worklog__problem').text()).toBe('签字后的工作日志图片生成失败，请重试')
      expect(w.text()).not.toContain('签字已提交')
    }

    vi.mocked(renderSnapshotDataUrl).mockResolvedValueOnce('data:image/png;base64,SHEET')
    await use().trigger('click')
    await settle()
    expect(requests('PUT', '/h5/worklog/sign').map((r) => r.body)).toEqual([
      { signature: '', snapshot: 'data:image/png;base64,SHEET', mode: 'electronic' },
    ])
    expect(w.text()).toContain('签字已提交')
  })
})

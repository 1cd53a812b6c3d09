import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import UpgradePage from '@/pages/upgrade/UpgradePage.vue'
import { RESTART_TIMEOUT_TEXT, RESTART_WAIT_MS, type UpgradeRecord, type UpgradeStatus } from '@/api/upgrade'
import { mockFetch, ok, type FakeReply } from './helpers'

const taskStarted = '2026-03-01T10:00:00.000+08:00'
const installed: UpgradeRecord = {
  to: 'v1.0.0',
  source: 'install',
  result: 'installed',
  started_at: '2026-02-01T09:00:00+08:00',
  finished_at: '2026-02-01T09:00:01+08:00',
}
// A switch to the same version that an earlier attempt rolled back.
const earlier: UpgradeRecord = {
  from: 'v1.0.0',
  to: 'v1.1.0',
  source: 'upload',
  result: 'rolled_back',
  error: '新版本启动失败',
  started_at: '2026-02-20T09:00:00+08:00',
  finished_at: '2026-02-20T09:10:00+08:00',
}
const switched: UpgradeRecord = {
  from: 'v1.0.0',
  to: 'v1.1.0',
  source: 'upload',
  by: '系统管理员(admin)',
  result: 'success',
  started_at: '2026-03-01T10:00:03.5+08:00',
  finished_at: '2026-03-01T10:00:09+08:00',
}

function status(current: string, history: UpgradeRecord[], restarting = false): UpgradeStatus {
  return {
    current,
    platform: 'linux-amd64',
    managed: true,
    key_configured: true,
    online_enabled: false,
    update_available: false,
    history,
    ...(restarting ? { task: { version: 'v1.1.0', phase: 'restarting', done: 0, total: 0, started_at: taskStarted } } : {}),
  }
}

const down: FakeReply = { status: 502, text: 'Bad Gateway' }
const health = (version: string): FakeReply => ({ json: { service: 'tamrel', status: 'ok', version } })

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

/**
 * The page opened while the old server has staged v1.1.0 and is about to exit. The
 * server answers from `health` (one reply per probe, the last one repeated) and, once
 * the new version is up, the status replies of `after` in turn (the last repeated).
 */
async function openDuringRestart(healthReplies: FakeReply[], after: UpgradeStatus[]) {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  let probes = 0
  let reads = 0
  const seen = mockFetch((req) => {
    if (req.path === '/health') return healthReplies[Math.min(probes++, healthReplies.length - 1)]
    if (req.path === '/api/v1/upgrade/status') {
      if (probes === 0) return ok(status('v1.0.0', [earlier, installed], true))
      return ok(after[Math.min(reads++, after.length - 1)])
    }
    return { status: 404, json: { code: 10004, data: {}, message: '' } }
  })
  wrapper = mount(UpgradePage, { attachTo: document.body })
  await flushPromises()
  return seen
}

const current = () => wrapper!.find('.el-descriptions__content').text()
const firstRecord = () =>
  wrapper!
    .findAll('.upgrade-page__history .el-table__body tr')[0]
    ?.findAll('td')
    .map((td) => td.text())

describe('系统升级 during the switch', () => {
  it('shows 正在重启 until the new version answers, then waits for its record in the history', async () => {
    const seen = await openDuringRestart(
      [health('v1.0.0'), down, down, health('v1.1.0')],
      [status('v1.1.0', [earlier, installed]), status('v1.1.0', [earlier, installed]), status('v1.1.0', [switched, earlier, installed])],
    )
    expect(wrapper!.find('[data-test="upgrade-task"]').text()).toContain('v1.1.0 正在重启')
    expect(wrapper!.find('[data-test="upgrade-wait"]').text()).toContain('正在重启到 v1.1.0')
    // Three probes see the old server and then none.
    await vi.advanceTimersByTimeAsync(6000)
    expect(current()).toBe('v1.0.0')
    // The new version answers; its first two status replies do not yet hold the switch
    // (the record of the rolled-back attempt to the same version does not count).
    await vi.advanceTimersByTimeAsync(2000)
    await vi.advanceTimersByTimeAsync(4000)
    await flushPromises()
    expect(current()).toBe('v1.1.0')
    expect(firstRecord()?.slice(1, 5)).toEqual(['v1.0.0', 'v1.1.0', '成功', '系统管理员(admin)'])
    expect(wrapper!.find('[data-test="upgrade-wait"]').exists()).toBe(false)
    expect(wrapper!.find('[data-test="upgrade-task"]').exists()).toBe(false)
    // No more reads once the record is there.
    const reads = seen.filter((r) => r.path === '/api/v1/upgrade/status').length
    await vi.advanceTimersByTimeAsync(20_000)
    expect(seen.filter((r) => r.path === '/api/v1/upgrade/status').length).toBe(reads)
  })

  it('shows the new version after a few reads even when no record comes', async () => {
    const seen = await openDuringRestart([health('v1.1.0')], [status('v1.1.0', [installed])])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(current()).toBe('v1.1.0')
    expect(wrapper!.find('[data-test="upgrade-wait"]').exists()).toBe(false)
    expect(seen.filter((r) => r.path === '/api/v1/upgrade/status').length).toBeLessThanOrEqual(13)
  })

  it('gives up after the waiting time with the timeout text when the new version never answers', async () => {
    await openDuringRestart([health('v1.0.0')], [])
    await vi.advanceTimersByTimeAsync(RESTART_WAIT_MS - 5000)
    expect(wrapper!.find('[data-test="upgrade-wait"]').text()).toContain('正在重启到 v1.1.0')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(wrapper!.find('[data-test="upgrade-wait"]').text()).toBe(RESTART_TIMEOUT_TEXT)
  })
})

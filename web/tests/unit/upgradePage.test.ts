import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import UpgradePage from '@/pages/upgrade/UpgradePage.vue'
import { RESTART_TIMEOUT_TEXT, RESTART_WAIT_MS, type UpgradeRecord, type UpgradeStatus } from '@/api/upgrade'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { serverVersion } from '@/api/health'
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

// The old server in its last moments: the task is restarting.
const restarting = status('v1.0.0', [earlier, installed], true)
const down: FakeReply = { status: 502, text: 'Bad Gateway' }
const health = (version: string): FakeReply => ({ json: { service: 'tamrel', status: 'ok', version } })

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

/** What the server answers at one probe of the page: /health, then the status reads that follow (the last repeated). */
interface Step {
  health: FakeReply
  status?: UpgradeStatus[]
}

/**
 * The page opened while the old server has staged v1.1.0 and is about to exit. Probe i
 * of the page meets steps[i] (the last step repeated).
 */
async function openDuringRestart(steps: Step[]) {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  let probe = -1
  let reads = 0
  const seen = mockFetch((req) => {
    const step = steps[Math.min(probe, steps.length - 1)]
    if (req.path === '/health') {
      probe++
      reads = 0
      return steps[Math.min(probe, steps.length - 1)].health
    }
    if (req.path === '/api/v1/upgrade/status') {
      if (probe < 0) return ok(restarting)
      const replies = step.status ?? [restarting]
      return ok(replies[Math.min(reads++, replies.length - 1)])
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
    const fresh = status('v1.1.0', [earlier, installed])
    const seen = await openDuringRestart([
      { health: health('v1.0.0') },
      { health: down },
      { health: down },
      { health: health('v1.1.0'), status: [fresh, fresh, status('v1.1.0', [switched, earlier, installed])] },
    ])
    expect(wrapper!.find('[data-test="upgrade-task"]').text()).toContain('v1.1.0 正在重启')
    expect(wrapper!.find('[data-test="upgrade-wait"]').text()).toContain('正在重启到 v1.1.0')
    // Three probes meet the old server and then none.
    await vi.advanceTimersByTimeAsync(6000)
    expect(current()).toBe('v1.0.0')
    expect(wrapper!.find('[data-test="upgrade-wait"]').exists()).toBe(true)
    // The new version answers; its first two status replies do not yet hold the switch
    // (the record of the rolled-back attempt to the same version does not count).
    await vi.advanceTimersByTimeAsync(6000)
    await flushPromises()
    expect(current()).toBe('v1.1.0')
    expect(firstRecord()?.slice(1, 5)).toEqual(['v1.0.0', 'v1.1.0', '成功', '系统管理员(admin)'])
    expect(wrapper!.find('[data-test="upgrade-wait"]').exists()).toBe(false)
    expect(wrapper!.find('[data-test="upgrade-task"]').exists()).toBe(false)
    // The footer's version follows the restarted server.
    expect(serverVersion.value).toBe('v1.1.0')
    // No more calls once the record is there.
    const calls = seen.length
    await vi.advanceTimersByTimeAsync(20_000)
    expect(seen.length).toBe(calls)
  })

  it('shows the outcome when the old version comes back with the rolled-back record', async () => {
    const rolledBack: UpgradeRecord = { ...switched, result: 'rolled_back', error: '新版本启动失败,已恢复升级前备份并回到旧版本: x' }
    const seen = await openDuringRestart([
      { health: down },
      { health: health('v1.0.0'), status: [status('v1.0.0', [rolledBack, earlier, installed])] },
    ])
    await vi.advanceTimersByTimeAsync(4000)
    await flushPromises()
    expect(wrapper!.find('[data-test="upgrade-wait"]').exists()).toBe(false)
    expect(current()).toBe('v1.0.0')
    expect(firstRecord()?.slice(1, 4)).toEqual(['v1.0.0', 'v1.1.0', '已回退'])
    const calls = seen.length
    await vi.advanceTimersByTimeAsync(20_000)
    expect(seen.length).toBe(calls)
  })

  it('does not claim the upgrade when the new version answered but the launcher went back', async () => {
    const rolledBack: UpgradeRecord = { ...switched, result: 'rolled_back', error: '新版本启动失败,已恢复升级前备份并回到旧版本: write current version: x' }
    const success = vi.spyOn(ElMessage, 'success')
    // v1.1.0 answers, but the current version is never written; the old one comes back.
    await openDuringRestart([
      { health: health('v1.1.0'), status: [status('v1.0.0', [earlier, installed])] },
      { health: health('v1.0.0'), status: [status('v1.0.0', [rolledBack, earlier, installed])] },
    ])
    await vi.advanceTimersByTimeAsync(30_000)
    await flushPromises()
    expect(wrapper!.find('[data-test="upgrade-wait"]').exists()).toBe(false)
    expect(current()).toBe('v1.0.0')
    expect(firstRecord()?.slice(1, 5)).toEqual(['v1.0.0', 'v1.1.0', '已回退', '系统管理员(admin)'])
    expect(success).not.toHaveBeenCalled()
    success.mockRestore()
  })

  it('shows the new version after a few reads even when no record comes', async () => {
    const seen = await openDuringRestart([{ health: health('v1.1.0'), status: [status('v1.1.0', [installed])] }])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(current()).toBe('v1.1.0')
    expect(wrapper!.find('[data-test="upgrade-wait"]').exists()).toBe(false)
    expect(seen.filter((r) => r.path === '/api/v1/upgrade/status').length).toBeLessThanOrEqual(12)
  })

  it('gives up after the waiting time with the timeout text when no version answers', async () => {
    await openDuringRestart([{ health: down }])
    await vi.advanceTimersByTimeAsync(RESTART_WAIT_MS - 5000)
    expect(wrapper!.find('[data-test="upgrade-wait"]').text()).toContain('正在重启到 v1.1.0')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(wrapper!.find('[data-test="upgrade-wait"]').text()).toBe(RESTART_TIMEOUT_TEXT)
  })
})

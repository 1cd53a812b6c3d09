import { describe, expect, it } from 'vitest'
import { buildMenu } from '@/router/menu'
import { ALL_MODULE_KEYS, enabledModules, toggleModule, toPermissions } from '@/utils/moduleTree'
import { listQueryOf, sortOrderParam } from '@/components/listQuery'
import { passwordValidator, projectsWithin } from '@/pages/users/userForm'
import { signatureState } from '@/components/signatureState'
import { qrModules, qrPath } from '@/utils/qr'
import { formatDateTime, namesOf, userLabel } from '@/utils/format'

describe('module keys of a role', () => {
  it('knows the 35 keys once each, main modules, then reports, then master data', () => {
    expect(ALL_MODULE_KEYS).toHaveLength(35)
    expect(new Set(ALL_MODULE_KEYS).size).toBe(35)
    expect(ALL_MODULE_KEYS.slice(0, 10)).toEqual([
      'dashboard', 'project', 'finance', 'hr', 'report', 'archive', 'ai', 'master_data', 'permission_management', 'system_config',
    ])
    expect(ALL_MODULE_KEYS[10]).toBe('report_worktime')
    expect(ALL_MODULE_KEYS[28]).toBe('report_rd_monthly_worktime_summary')
    expect(ALL_MODULE_KEYS.at(-1)).toBe('master_data_subject_mappings')
  })

  it('saves one item per known key with its flag, whatever was stored before', () => {
    const stored = [
      { module: 'finance', enabled: false },
      { module: 'project', enabled: true },
      { module: 'no_such_module', enabled: true },
      { module: 'report_rd_aux', enabled: true },
    ]
    const checked = enabledModules(stored)
    expect(checked).toEqual(['project', 'report_rd_aux'])
    const sent = toPermissions(checked)
    expect(sent.map((p) => p.module)).toEqual(ALL_MODULE_KEYS)
    expect(sent.filter((p) => p.enabled).map((p) => p.module)).toEqual(['project', 'report_rd_aux'])
    expect(sent.find((p) => p.module === 'finance')).toEqual({ module: 'finance', enabled: false })
  })

  it.each([
    ['a report checks the report centre', [], 'report_rd_aux', true, ['report', 'report_rd_aux']],
    ['a master-data page checks master data', ['dashboard'], 'master_data_materials', true, ['dashboard', 'master_data', 'master_data_materials']],
    ['the report centre alone takes every report', [], 'report', true, ['report', ...ALL_MODULE_KEYS.filter((k) => k.startsWith('report_'))]],
    ['the report centre keeps a partial choice', ['report_worktime'], 'report', true, ['report', 'report_worktime']],
    ['unchecking a group drops its pages', ['hr', 'master_data', 'master_data_members', 'master_data_processes'], 'master_data', false, ['hr']],
    ['unchecking the last report keeps the centre', ['report', 'report_worktime'], 'report_worktime', false, ['report']],
    ['a main module has no links', ['finance'], 'system_config', true, ['finance', 'system_config']],
  ])('%s', (_name, before, key, on, after) => {
    expect(toggleModule(before, key, on)).toEqual(after)
  })

  it('gives a user of the role exactly the menu of its checked keys', () => {
    let checked: string[] = []
    checked = toggleModule(checked, 'project', true)
    checked = toggleModule(checked, 'report_worktime', true)
    const menu = buildMenu(enabledModules(toPermissions(checked)))
    expect(menu.map((e) => e.label)).toEqual(['项目管理', '报表中心'])
  })
})

describe('list requests', () => {
  // The table says "descending"; the server reads only "desc"/"descend" as descending.
  it.each([
    ['descending', 'desc'],
    ['ascending', 'asc'],
    [null, undefined],
  ] as const)('sends the table order %s as %s', (order, param) => {
    expect(sortOrderParam(order)).toBe(param)
  })

  it('sends paging, the chosen sort and the non-blank filters, trimmed', () => {
    const q = listQueryOf({
      page: 3,
      pageSize: 20,
      sortField: 'code',
      sortOrder: 'descending',
      filters: { name: '  衡川 ', account: '', code: '   ', keyword: 'zh' },
    })
    expect(q).toEqual({ page: 3, page_size: 20, sort_field: 'code', sort_order: 'desc', name: '衡川', keyword: 'zh' })
    expect(listQueryOf({ page: 1, pageSize: 10, sortField: 'code', sortOrder: null, filters: {} })).toEqual({ page: 1, page_size: 10 })
  })
})

describe('user password rule', () => {
  const check = (required: boolean, value: string) =>
    new Promise<string>((resolve) =>
      passwordValidator(required)({}, value, (e?: string | Error) => resolve(e ? String((e as Error).message ?? e) : ''), {}, {}),
    )

  it.each([
    ['7 characters', '1234567', '密码长度需为 8-72 个字符'],
    ['8 blanks', '        ', '密码长度需为 8-72 个字符'],
    ['8 Chinese characters (24 bytes)', '研发费用加计扣除', ''],
    ['72 ASCII characters', 'a'.repeat(72), ''],
    ['73 ASCII characters', 'a'.repeat(73), '密码长度需为 8-72 个字符'],
    ['25 Chinese characters (75 bytes)', '研'.repeat(25), '密码长度需为 8-72 个字符'],
    ['8 characters with blanks around', '  abcd  ', ''],
  ])('%s', async (_name, value, message) => {
    expect(await check(true, value)).toBe(message)
    expect(await check(false, value)).toBe(message)
  })

  it('needs a password for a new user and keeps the old one on edit when empty', async () => {
    expect(await check(true, '')).toBe('请输入密码')
    expect(await check(false, '')).toBe('')
  })
})

describe('small helpers', () => {
  it('keeps the chosen projects that the chosen organisations offer', () => {
    expect(projectsWithin([5, 9, 2], [{ id: 2 }, { id: 5 }, { id: 7 }])).toEqual([5, 2])
  })

  it.each([
    [{ signature: 'data:image/png;base64,AA', signature_valid: true, signature_expires_at: '2030-01-01T00:00:00Z' }, 'valid'],
    // List rows leave the image out but keep its expiry.
    [{ signature: '', signature_valid: false, signature_expires_at: '2020-01-01T00:00:00Z' }, 'expired'],
    [{ signature: '', signature_valid: true, signature_expires_at: '2030-01-01T00:00:00Z' }, 'valid'],
    [{ signature: '', signature_valid: false, signature_expires_at: null }, 'none'],
  ])('names the signature state of %j', (info, state) => {
    expect(signatureState(info)).toBe(state)
  })

  it('shows ids without a name instead of hiding them', () => {
    expect(namesOf([1, 4], new Map([[1, '研发部']]))).toEqual(['研发部', '#4'])
    expect(userLabel({ name: '张三', account: 'zhang' })).toBe('张三（zhang）')
    expect(userLabel({ name: ' ', account: 'zhang' })).toBe('zhang')
    expect(formatDateTime(null)).toBe('')
    expect(formatDateTime('not a time')).toBe('not a time')
    expect(formatDateTime('2025-03-05T08:30:00+08:00')).toMatch(/^2025-03-0[45] \d\d:30:00$/)
  })
})

describe('QR code of a signing link', () => {
  const link = `http://192.168.1.20:9000/h5/sign?token=${'0123456789abcdef'.repeat(4)}`

  it('is a square of a QR version size with the three finder patterns', () => {
    const m = qrModules(link)
    const n = m.length
    expect((n - 17) % 4).toBe(0)
    expect(m.every((row) => row.length === n)).toBe(true)
    // A finder: a dark 7x7 ring around a light ring around a dark 3x3 core.
    const finder = (r0: number, c0: number) =>
      Array.from({ length: 7 }, (_, r) =>
        Array.from({ length: 7 }, (_, c) => {
          const ring = Math.max(Math.abs(r - 3), Math.abs(c - 3))
          return m[r0 + r][c0 + c] === (ring !== 2)
        }).every(Boolean),
      ).every(Boolean)
    expect(finder(0, 0) && finder(0, n - 7) && finder(n - 7, 0)).toBe(true)
    expect(finder(n - 7, n - 7)).toBe(false)
  })

  it('encodes text beyond ASCII as UTF-8, not by the low byte of each character', () => {
    // "签" is U+7B7E; keeping only its low byte would give "~".
    expect(qrModules('签')).not.toEqual(qrModules('~'))
    expect(qrModules('签')).toEqual(qrModules('签'))
  })

  it('draws every dark module once, inside the quiet zone', () => {
    const m = qrModules(link)
    const dark = m.flat().filter(Boolean).length
    const path = qrPath(m, 4)
    const runs = [...path.matchAll(/M(\d+) (\d+)h(\d+)v1h-(\d+)z/g)]
    expect(runs.map((r) => r[0]).join('')).toBe(path)
    expect(runs.reduce((sum, r) => sum + Number(r[3]), 0)).toBe(dark)
    for (const [, x, y, w] of runs) {
      const row = Number(y) - 4
      const col = Number(x) - 4
      expect(m[row].slice(col, col + Number(w)).every(Boolean)).toBe(true)
    }
  })
})

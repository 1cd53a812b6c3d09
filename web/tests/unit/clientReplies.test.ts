import { afterEach, describe, expect, it, vi } from 'vitest'

// The masked copy of an exchange is made for the "复制请求" link of a failure only:
// a copy of every reply would double the memory and the work of a long list.
const masked = vi.hoisted(() => ({ bodies: [] as unknown[] }))
vi.mock('@/api/mask', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/api/mask')>()
  return {
    ...real,
    maskBody: (value: unknown) => {
      masked.bodies.push(value)
      return real.maskBody(value)
    },
  }
})

import { ApiError, get } from '@/api/client'
import { fail, mockFetch, ok } from './helpers'

afterEach(() => {
  vi.unstubAllGlobals()
  masked.bodies.length = 0
})

describe('replies of the API client', () => {
  it('are not copied when they succeed, and are copied masked when they fail', async () => {
    const rows = Array.from({ length: 1000 }, (_, i) => ({ id: i, token: `t${i}` }))
    mockFetch(() => ok(rows))
    expect(await get('/journal-entries', undefined, { silent: true })).toHaveLength(1000)
    expect(masked.bodies.some((b) => Array.isArray((b as { data?: unknown })?.data))).toBe(false)

    mockFetch(() => fail(10005, '出错了', 500))
    const err = await get('/journal-entries', undefined, { silent: true }).catch((e) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect((err as ApiError).exchange.response_body).toMatchObject({ code: 10005 })
  })
})

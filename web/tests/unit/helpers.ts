import { vi } from 'vitest'
import type { RouteRecordRaw } from 'vue-router'

export interface SeenRequest {
  method: string
  path: string
  query: URLSearchParams
  headers: Record<string, string>
  body: unknown
}

export interface FakeReply {
  status?: number
  /** Sent as JSON. */
  json?: unknown
  /** Sent as it is. */
  text?: string
  headers?: Record<string, string>
}

export type Handler = (req: SeenRequest) => FakeReply | Promise<FakeReply>

/** Replaces fetch with a handler; returns the requests it saw. */
export function mockFetch(handler: Handler): SeenRequest[] {
  const seen: SeenRequest[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: string, init: RequestInit = {}) => {
      const url = new URL(input, 'http://localhost')
      const headers = { ...((init.headers as Record<string, string>) ?? {}) }
      let body: unknown = init.body
      if (typeof body === 'string') {
        try {
          body = JSON.parse(body)
        } catch {
          // keep the text
        }
      }
      const req: SeenRequest = { method: init.method ?? 'GET', path: url.pathname, query: url.searchParams, headers, body }
      seen.push(req)
      const reply = await handler(req)
      const isJson = reply.json !== undefined
      return new Response(isJson ? JSON.stringify(reply.json) : (reply.text ?? ''), {
        status: reply.status ?? 200,
        headers: { ...(isJson ? { 'Content-Type': 'application/json; charset=utf-8' } : {}), ...(reply.headers ?? {}) },
      })
    }),
  )
  return seen
}

export const ok = (data: unknown = {}): FakeReply => ({ json: { code: 0, data, message: '' } })
export const fail = (code: number, message: string, status = 400): FakeReply => ({
  status,
  json: { code, data: {}, message },
})

/** The texts of the error messages on the page. */
export function shownMessages(): string[] {
  return Array.from(document.querySelectorAll('.el-message .api-error__text')).map((e) => e.textContent ?? '')
}

export function clearMessages(): void {
  document.querySelectorAll('.el-message').forEach((e) => e.remove())
}

/**
 * The route tree with every page replaced by an empty component: guards and
 * page tests navigate without loading the layouts and pages themselves.
 */
export function stubbedRoutes(records: RouteRecordRaw[]): RouteRecordRaw[] {
  const Empty = { render: () => null }
  return records.map((r) => {
    const copy = { ...r } as RouteRecordRaw & { component?: unknown; children?: RouteRecordRaw[] }
    if ('component' in copy && copy.component) copy.component = Empty
    if (copy.children) copy.children = stubbedRoutes(copy.children)
    return copy as RouteRecordRaw
  })
}

/**
 * The bound of vi.waitFor: its own second is a deadline that a busy machine
 * outlasts, while a condition that holds ends the wait at once.
 */
export const WAIT = { timeout: 30_000 } as const

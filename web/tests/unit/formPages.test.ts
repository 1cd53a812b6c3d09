import { describe, expect, it } from 'vitest'
import type { RouteRecordRaw } from 'vue-router'
import { routes } from '@/router/routes'
import list from '../volume/form-pages.json'

// The volume suite opens every form of form-pages.json on a phone. A new or edit
// page added to the router without an entry there would go unchecked.

// Form routes that are no form of this client.
const NOT_FORMS: Record<string, string> = {
  '/project/:id/application/edit': 'not built: the application sheet is edited through /project/:id/edit',
  '/project/:id/documents/:category/edit/:docId': "the document server's own editor",
}

function paths(records: RouteRecordRaw[], base = ''): string[] {
  return records.flatMap((r) => {
    const here = r.path.startsWith('/') ? r.path : `${base.replace(/\/$/, '')}/${r.path}`.replace(/\/$/, '') || '/'
    return [...(r.redirect ? [] : [here]), ...paths(r.children ?? [], here)]
  })
}

const all = paths(routes)
const isForm = (p: string) => /\/(new|edit)(\/|$)/.test(p) || p === '/change-password'

describe('the forms the volume suite opens on a phone', () => {
  it('include every new and edit page of the router', () => {
    const listed = new Set(list.pages.map((p) => p.route))
    const missing = all.filter((p) => isForm(p) && !listed.has(p) && !NOT_FORMS[p])
    expect(missing).toEqual([])
  })

  it('name only pages that the router has, with every parameter given', () => {
    for (const entry of [...list.pages, ...list.dialogs]) {
      expect(all, entry.route).toContain(entry.route)
      const params = [...entry.route.matchAll(/:(\w+)/g)].map((m) => m[1]).sort()
      expect(Object.keys(('params' in entry && entry.params) || {}).sort(), entry.route).toEqual(params)
    }
    for (const p of Object.keys(NOT_FORMS)) expect(all).toContain(p)
  })
})

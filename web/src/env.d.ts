/// <reference types="vite/client" />

import 'vue-router'

declare module 'vue-router' {
  interface RouteMeta {
    /** Page title, shown on the page tab. */
    title?: string
    /** Reachable without logging in (log-in page, phone-signing pages). */
    public?: boolean
  }
}

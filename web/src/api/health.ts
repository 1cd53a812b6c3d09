import { ref } from 'vue'
import { request } from './client'

export interface Health {
  service: string
  status: string
  version: string
}

/**
 * The version the server last reported. The footer shows it; every /health read
 * updates it, so after an upgrade it follows the restarted server.
 */
export const serverVersion = ref('')

export async function fetchHealth(): Promise<Health> {
  const health = await request<Health>('/health', { base: '', silent: true, anonymous: true })
  if (health?.version) serverVersion.value = health.version
  return health
}

/** The version as the footer shows it: "v" in front when it begins with a digit. */
export function displayVersion(version: string | null | undefined): string {
  const v = (version ?? '').trim()
  return /^\d/.test(v) ? `v${v}` : v
}

import { request } from './client'

export interface Health {
  service: string
  status: string
  version: string
}

export function fetchHealth(): Promise<Health> {
  return request<Health>('/health', { base: '', silent: true, anonymous: true })
}

/** The version as the footer shows it: "v" in front when it begins with a digit. */
export function displayVersion(version: string | null | undefined): string {
  const v = (version ?? '').trim()
  return /^\d/.test(v) ? `v${v}` : v
}

// System upgrade (系统升级): status, update check, online upgrade and package upload.

import { get, post } from './client'

export interface UpgradeTask {
  version?: string
  phase: 'downloading' | 'restarting' | 'failed'
  done: number
  total: number
  error?: string
  started_at: string
}

export interface UpgradeRelease {
  version: string
  released_at: string
  changelog_url?: string
  size?: number
  blocked?: string
}

export interface UpgradeRecord {
  from?: string
  to: string
  source?: string
  by?: string
  result: string
  error?: string
  backup_file?: string
  started_at: string
  finished_at: string
}

export interface UpgradeStatus {
  current: string
  platform: string
  managed: boolean
  key_configured: boolean
  online_enabled: boolean
  latest?: UpgradeRelease
  update_available: boolean
  checked_at?: string
  check_error?: string
  task?: UpgradeTask
  history: UpgradeRecord[]
}

export function fetchUpgradeStatus(): Promise<UpgradeStatus> {
  return get<UpgradeStatus>('/upgrade/status')
}

export function checkUpgrade(): Promise<UpgradeStatus> {
  return post<UpgradeStatus>('/upgrade/check', undefined, { kind: 'upgradeCheck' })
}

export function applyUpgrade(): Promise<UpgradeTask> {
  return post<UpgradeTask>('/upgrade/apply')
}

export function uploadUpgrade(file: Blob, fileName: string): Promise<UpgradeTask> {
  const form = new FormData()
  form.append('file', file, fileName)
  return post<UpgradeTask>('/upgrade/upload', form, { kind: 'upgradeUpload' })
}

/** How long the page waits for the new version to answer /health after the exit. */
export const RESTART_WAIT_MS = 20 * 60 * 1000
export const RESTART_TIMEOUT_TEXT = '等待超时,请到服务器上查看运行日志确认升级结果'

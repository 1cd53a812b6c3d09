// Backups (数据备份): status, a manual run and one-time download links of local copies.

import { saveLink } from '@/utils/download'
import { get, post } from './client'

export interface BackupTargetResult {
  name: string
  ok: boolean
  error?: string
  warning?: string
}

export interface BackupRun {
  id: string
  trigger: string
  status: 'running' | 'success' | 'partial' | 'failed'
  started_at: string
  finished_at?: string
  file?: string
  size?: number
  sha256?: string
  encrypted: boolean
  error?: string
  targets?: BackupTargetResult[]
}

export interface BackupStatus {
  enabled: boolean
  config_error?: string
  schedule: string
  next_run?: string
  encrypted: boolean
  include_config: boolean
  targets: { type: string; name: string; keep: number }[]
  running?: BackupRun
  history: BackupRun[]
  local_files: { name: string; size: number; mod_time: string }[]
}

export function getBackupStatus(): Promise<BackupStatus> {
  return get<BackupStatus>('/backups')
}

export function runBackup(): Promise<BackupRun> {
  return post<BackupRun>('/backups/run')
}

/** A link valid once and for a minute, relative to the server ("/api/v1/backups/download?token=…"). */
export function backupDownloadLink(name: string): Promise<{ url: string }> {
  return post<{ url: string }>(`/backups/files/${encodeURIComponent(name)}/link`)
}

/** Lets the browser fetch the file itself (no bearer token needed) under its own name. */
export async function downloadBackup(name: string): Promise<void> {
  const { url } = await backupDownloadLink(name)
  saveLink(url, name)
}

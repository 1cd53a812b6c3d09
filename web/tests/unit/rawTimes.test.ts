import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { describe, expect, it } from 'vitest'

// The rule that keeps server time stamps ("2026-12-15T10:14:10.136Z") off the
// screen: a page shows a time field only through formatDateTime/formatDate (or
// a shared time column that does). Checked over every component of the client.

// Vitest runs from the web client's folder.
const SRC = join(process.cwd(), 'src')
const TIME_FIELD = /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)*_(?:at|time|date)\b/
const FORMATTED = /\bformat(?:DateTime|Date)\(/
const SHOWN_BINDINGS = /\s:(?:model-value|title|content|description|label|placeholder)="([^"]*)"/g

function vueFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return vueFiles(path)
    return path.endsWith('.vue') ? [path] : []
  })
}

function templateOf(source: string): string {
  const start = source.indexOf('<template')
  const end = source.lastIndexOf('</template>')
  return start < 0 || end < 0 ? '' : source.slice(start, end)
}

/** The places of a component's template that would print a time field as the server sent it. */
function rawTimeTexts(source: string): string[] {
  const template = templateOf(source)
  const found: string[] = []
  for (const m of template.matchAll(/\{\{([\s\S]*?)\}\}/g)) {
    if (TIME_FIELD.test(m[1]) && !FORMATTED.test(m[1])) found.push(m[0].trim())
  }
  for (const m of template.matchAll(SHOWN_BINDINGS)) {
    if (TIME_FIELD.test(m[1]) && !FORMATTED.test(m[1])) found.push(m[0].trim())
  }
  // A table column of a time field without its own cell template prints the raw value.
  for (const m of template.matchAll(/<el-table-column\b[^>]*?\bprop="([^"]+)"[^>]*?\/>/g)) {
    if (TIME_FIELD.test(m[1])) found.push(m[0].trim())
  }
  return found
}

describe('time texts on pages', () => {
  it('finds the raw prints the rule is about', () => {
    const page = `<template>
      <el-descriptions-item label="创建时间">{{ rule.created_at ?? '' }}</el-descriptions-item>
      <el-table-column prop="updated_at" label="更新时间" min-width="170" />
      <el-input :model-value="row.expires_at" />
      <span>{{ formatDateTime(row.signed_at) }}</span>
      <el-table-column prop="updated_at" label="更新时间"><template #default="{ row }">{{ formatDate(row.updated_at) }}</template></el-table-column>
      <span>{{ dateFormatLabel(rule.date_format) }}</span>
    </template>`
    expect(rawTimeTexts(page)).toEqual([
      "{{ rule.created_at ?? '' }}",
      ':model-value="row.expires_at"',
      '<el-table-column prop="updated_at" label="更新时间" min-width="170" />',
    ])
  })

  it('holds for every component of the client', () => {
    const offenders = vueFiles(SRC).flatMap((file) =>
      rawTimeTexts(readFileSync(file, 'utf8')).map((text) => `${relative(SRC, file)}: ${text}`),
    )
    expect(offenders).toEqual([])
  })
})

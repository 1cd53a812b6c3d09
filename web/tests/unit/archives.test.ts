import { describe, expect, it } from 'vitest'
import { groupDocuments, previewKind, type ArchiveDocument } from '@/api/archives'
import { formatFileSize } from '@/utils/format'
import { jpegPagesToPdf } from '@/utils/pdf'

describe('file size text', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [5_000_000, '4.8 MB'],
    [2 ** 50, '1024.0 TB'],
  ])('%d bytes read %s', (n, text) => {
    expect(formatFileSize(n)).toBe(text)
  })
})

describe('archive documents', () => {
  const doc = (id: number, category: string, file_type = 'pdf') => ({ id, category, file_type }) as ArchiveDocument
  it('groups by category in the order the groups first appear', () => {
    const groups = groupDocuments([doc(1, 'R-2'), doc(2, 'R-1'), doc(3, 'R-2'), doc(4, '')])
    expect(groups.map((g) => [g.category, g.documents.map((d) => d.id)])).toEqual([
      ['R-2', [1, 3]],
      ['R-1', [2]],
      ['未分类', [4]],
    ])
  })
  it.each([
    ['pdf', 'pdf'],
    ['PNG', 'image'],
    ['svg', 'image'],
    ['docx', 'other'],
    ['', 'other'],
  ])('a %s file previews as %s', (t, kind) => {
    expect(previewKind({ file_type: t })).toBe(kind)
  })
})

describe('PDF of page pictures', () => {
  it('has a cross-reference table that points at every object', async () => {
    // Bytes that stand for JPEGs: the writer copies them and never reads them.
    const jpeg = (n: number) => new Uint8Array(n).fill(0xff)
    const blob = jpegPagesToPdf([
      { jpeg: jpeg(40), width: 800, height: 500 },
      { jpeg: jpeg(7), width: 800, height: 120 },
    ])
    expect(blob.type).toBe('application/pdf')
    const bytes = new Uint8Array(await blob.arrayBuffer())
    const text = new TextDecoder('latin1').decode(bytes)
    expect(text.startsWith('%PDF-1.4\n')).toBe(true)
    const start = Number(/startxref\n(\d+)\n%%EOF\n$/.exec(text)?.[1])
    expect(text.slice(start, start + 5)).toBe('xref\n')
    const entries = text.slice(start).split('\n').slice(3, 3 + 8)
    expect(text.slice(start).split('\n')[1]).toBe('0 9')
    entries.forEach((line, i) => {
      const offset = Number(line.slice(0, 10))
      expect(text.slice(offset).startsWith(`${i + 1} 0 obj\n`)).toBe(true)
    })
    expect(text).toContain('/Count 2')
    expect(text).toContain('/Width 800 /Height 120')
    expect(text).toContain('/Filter /DCTDecode /Length 7 >>')
    expect(text).toContain('<< /Size 9 /Root 1 0 R >>')
  })
})

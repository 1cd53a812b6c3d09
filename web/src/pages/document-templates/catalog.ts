import type { CatalogTemplate, DocumentCategory } from '@/api/documentTemplates'

export interface CatalogCategory {
  category: DocumentCategory
  templates: CatalogTemplate[]
}

export interface CatalogGroup {
  group: string
  categories: CatalogCategory[]
}

/**
 * The catalogue as the page shows it: the stages in the order of the categories, each
 * category with its templates in the server's order. A template whose category is not
 * in the table is shown nowhere rather than under a wrong heading.
 */
export function groupCatalog(categories: DocumentCategory[], templates: CatalogTemplate[]): CatalogGroup[] {
  const groups: CatalogGroup[] = []
  const byKey = new Map<string, CatalogCategory>()
  for (const c of categories) {
    let g = groups.find((x) => x.group === c.group)
    if (!g) {
      g = { group: c.group, categories: [] }
      groups.push(g)
    }
    const entry = { category: c, templates: [] as CatalogTemplate[] }
    g.categories.push(entry)
    byKey.set(c.key, entry)
  }
  for (const t of templates) byKey.get(t.category)?.templates.push(t)
  return groups
}

/** A file size for people: bytes, KB or MB with one decimal. */
export function formatBytes(n: number | undefined): string {
  const v = typeof n === 'number' && n > 0 ? n : 0
  if (v < 1024) return `${v} B`
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KB`
  return `${(v / 1024 / 1024).toFixed(1)} MB`
}

import { listSubjectMappings, type MappingRow } from '@/api/accounting'

/** One standard subject's row of the mapping list; null when the id names none. */
export async function findMappingRow(id: number): Promise<MappingRow | null> {
  return (await listSubjectMappings()).find((r) => r.standard_subject_id === id) ?? null
}

export const LIST = '/master-data/subject-mappings'

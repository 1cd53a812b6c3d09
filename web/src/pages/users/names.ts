import { ref } from 'vue'
import { allRoles } from '@/api/roles'
import { allOrganizations } from '@/api/organizations'

/**
 * The names of the roles and organisations that users' ids point to. They are
 * read quietly: without them the ids are shown.
 */
export function useRoleAndOrgNames() {
  const roleNames = ref(new Map<number, string>())
  const orgNames = ref(new Map<number, string>())

  function readNames(): void {
    allRoles({ silent: true })
      .then((rows) => (roleNames.value = new Map(rows.map((r) => [r.id, r.name]))))
      .catch(() => {})
    allOrganizations({ silent: true })
      .then((rows) => (orgNames.value = new Map(rows.map((o) => [o.id, o.name]))))
      .catch(() => {})
  }

  return { roleNames, orgNames, readNames }
}

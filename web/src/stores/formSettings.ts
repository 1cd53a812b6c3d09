import { defineStore } from 'pinia'
import { ref } from 'vue'
import { fetchCurrentFormSettings, type EffectiveSetting } from '@/api/formSettings'
import { useSessionStore } from './session'

// The current organisation's form settings by form code. A form counts as
// enabled unless its setting says otherwise, so a failed read (an older server)
// leaves every form usable and the server's form gate decides. Without a current
// organisation there are no settings to read: nothing is asked (the server
// could only refuse).
export const useFormSettingsStore = defineStore('formSettings', () => {
  const byCode = ref<Record<string, EffectiveSetting>>({})
  const loaded = ref(false)

  async function load(): Promise<void> {
    const session = useSessionStore()
    if (session.me && !session.organization) {
      byCode.value = {}
      loaded.value = true
      return
    }
    try {
      const data = await fetchCurrentFormSettings()
      const next: Record<string, EffectiveSetting> = {}
      for (const f of data?.forms ?? []) next[f.form_code] = f
      byCode.value = next
    } catch {
      byCode.value = {}
    }
    loaded.value = true
  }

  function isEnabled(formCode: string): boolean {
    return byCode.value[formCode]?.enabled !== false
  }

  function clear(): void {
    byCode.value = {}
    loaded.value = false
  }

  return { byCode, loaded, load, isEnabled, clear }
})

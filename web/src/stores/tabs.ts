import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { RouteLocationNormalized } from 'vue-router'

export interface PageTab {
  key: string
  /** The address last visited inside the tab. */
  fullPath: string
  title: string
}

type TabRoute = Pick<RouteLocationNormalized, 'path' | 'params' | 'matched'>

function projectIdOf(route: TabRoute): string | null {
  const inProject = route.matched.some((m) => m.path === '/project/:id')
  return inProject && route.params.id ? String(route.params.id) : null
}

/** A project's pages share one tab: its key is the project's address. */
export function tabKeyOf(route: TabRoute): string {
  const id = projectIdOf(route)
  return id ? `/project/${id}` : route.path
}

// The open page tabs of the layout, kept for the running page only.
export const useTabsStore = defineStore('tabs', () => {
  const tabs = ref<PageTab[]>([])
  /** The names pages gave their tabs (a project, a record), by tab key. */
  const named = ref<Record<string, string>>({})

  function open(route: RouteLocationNormalized): PageTab {
    const key = tabKeyOf(route)
    const projectId = projectIdOf(route)
    const title = named.value[key] ?? (projectId ? `项目 ${projectId}` : (route.meta.title ?? '页面'))
    let tab = tabs.value.find((t) => t.key === key)
    if (tab) {
      tab.fullPath = route.fullPath
      tab.title = title
    } else {
      tab = { key, fullPath: route.fullPath, title }
      tabs.value.push(tab)
    }
    return tab
  }

  /** Lets a page name its tab after what it shows; the name stays while the tab is open. */
  function setTitle(key: string, title: string): void {
    named.value[key] = title
    const tab = tabs.value.find((t) => t.key === key)
    if (tab) tab.title = title
  }

  /** Lets a project page name its tab after the project. */
  function setProjectTitle(projectId: number | string, title: string): void {
    setTitle(`/project/${projectId}`, title)
  }

  /** Closes a tab and returns the tab to show next, if any. */
  function close(key: string): PageTab | null {
    const i = tabs.value.findIndex((t) => t.key === key)
    if (i < 0) return null
    tabs.value.splice(i, 1)
    delete named.value[key]
    return tabs.value[i] ?? tabs.value[i - 1] ?? null
  }

  function reset(): void {
    tabs.value = []
    named.value = {}
  }

  return { tabs, open, setTitle, setProjectTitle, close, reset }
})

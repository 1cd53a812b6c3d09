import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import type { ComponentResolver } from 'unplugin-vue-components'

const isTest = !!process.env.VITEST

// The dev server forwards the API, the health probe and stored files to a
// locally running server (override with TAMREL_DEV_SERVER).
const devServer = process.env.TAMREL_DEV_SERVER || 'http://127.0.0.1:8080'

// Unit tests import each Element Plus component from its own module (found by
// reading the component folders' exports) instead of the package index, so
// that only the components in use are run through Vite.
function elementPlusModules(): ComponentResolver {
  const root = fileURLToPath(new URL('./node_modules/element-plus/es/components', import.meta.url))
  const where = new Map<string, string>()
  for (const dir of existsSync(root) ? readdirSync(root) : []) {
    const index = `${root}/${dir}/index.mjs`
    if (!existsSync(index)) continue
    for (const m of readFileSync(index, 'utf8').matchAll(/\b(El[A-Z]\w*)\b/g)) {
      if (!where.has(m[1])) where.set(m[1], dir)
    }
  }
  return (name) => {
    const dir = where.get(name)
    return dir ? { name, from: `element-plus/es/components/${dir}/index.mjs` } : undefined
  }
}

export default defineConfig({
  base: '/',
  plugins: [
    vue(),
    Components({
      resolvers: isTest
        ? [elementPlusModules(), { type: 'directive', resolve: (name) => (name === 'Loading' ? { name: 'vLoading', from: 'element-plus/es/components/loading/index.mjs' } : undefined) }]
        : [ElementPlusResolver({ importStyle: 'css' })],
      dts: isTest ? false : 'src/components.d.ts',
    }),
  ],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1200,
  },
  server: {
    proxy: {
      '/api': devServer,
      '/health': devServer,
      '/uploads': devServer,
    },
  },
  test: {
    environment: 'happy-dom',
    // Each test file gets its own document and module registry: a page one file leaves
    // mounted, or a module one file mocks, would otherwise change another file's results
    // depending on which files share a worker.
    isolate: true,
    include: ['tests/unit/**/*.test.ts'],
    // A page test mounts a page with its components and waits for it; on a busy
    // machine that outlasts the runner's five seconds. A test that passes ends at
    // once, so a generous bound costs nothing.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Element Plus runs through Vite: loaded by Node as it is, it gets
    // async-validator's CommonJS build, which yields no constructor, and form
    // validation silently passes.
    server: { deps: { inline: [/element-plus/] } },
  },
})

import { createApp } from 'vue'
import { createPinia } from 'pinia'
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'
import './styles.css'
import App from './App.vue'
import { createAppRouter } from './router'
import { setNavigator } from './api/client'
import { adoptRememberedOrg } from './api/storage'

adoptRememberedOrg()

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)
const router = createAppRouter()
setNavigator({
  currentPath: () => router.currentRoute.value.path,
  go: (path) => {
    void router.replace(path)
  },
})
app.use(router)
app.mount('#app')

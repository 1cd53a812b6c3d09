// Mounts the signature pad alone, so that the browser test can draw on it with
// real touch input and read the image it hands out.
import { createApp, h, ref } from 'vue'
import SignaturePad from '@/components/SignaturePad.vue'

const pad = ref<InstanceType<typeof SignaturePad>>()
createApp({ render: () => h(SignaturePad, { ref: pad }) }).mount('#app')

Object.assign(window, {
  padPng: () => pad.value?.toPng() ?? null,
  padTurned: () => !!pad.value?.turned,
})

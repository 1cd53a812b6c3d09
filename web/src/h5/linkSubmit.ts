import { ref } from 'vue'
import { isApiError } from '@/api/client'

/** A failure on the phone itself, before anything was sent; its text is for the user. */
export class LinkProblem extends Error {}

/**
 * Sending what a phone-signing page collected: once at a time; a link that
 * has ended shows its state (through the frame's `fail`), any other refusal
 * (a missing or unreadable image, a server failure) stays on the page to try
 * again, and success ends the page (`finish`).
 */
export function useLinkSubmit() {
  const submitting = ref(false)
  const problem = ref('')

  /** Runs `send`; false when it failed (or another send is running). */
  async function run(send: () => Promise<unknown>, fail: (e: unknown) => boolean, finish: () => void): Promise<boolean> {
    if (submitting.value) return false
    submitting.value = true
    problem.value = ''
    try {
      await send()
      finish()
      return true
    } catch (e) {
      if (!fail(e)) problem.value = isApiError(e) ? e.display : e instanceof LinkProblem ? e.message : '提交失败，请重试'
      return false
    } finally {
      submitting.value = false
    }
  }

  return { submitting, problem, run }
}

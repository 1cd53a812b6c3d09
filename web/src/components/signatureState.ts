import type { SignatureInfo } from '@/api/users'

export type SignatureState = 'none' | 'valid' | 'expired'

/** A stored signature is "valid" while the server says so; a stored one that is not is expired. */
export function signatureState(info: Pick<SignatureInfo, 'signature_valid' | 'signature_expires_at'> & { signature?: string }): SignatureState {
  if (info.signature_valid) return 'valid'
  if (info.signature || info.signature_expires_at) return 'expired'
  return 'none'
}

export const SIGNATURE_STATE_LABELS: Record<SignatureState, string> = {
  none: '未签名',
  valid: '有效',
  expired: '已过期',
}

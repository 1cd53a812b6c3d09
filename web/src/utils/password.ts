// Password rules of the client, the same as the server's: not blank, at least
// 8 characters, at most 72 bytes (bcrypt's limit).

export const PASSWORD_HINT = '8-72 个字符'
export const PASSWORD_LENGTH_MESSAGE = '新密码长度需为 8-72 个字符'
/** The same rule for a password that an administrator sets. */
export const USER_PASSWORD_MESSAGE = '密码长度需为 8-72 个字符'

export function passwordLengthOk(password: string): boolean {
  if (!password.trim()) return false
  const chars = Array.from(password).length
  const bytes = new TextEncoder().encode(password).length
  return chars >= 8 && bytes <= 72
}

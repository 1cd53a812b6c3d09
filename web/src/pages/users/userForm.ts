import type { FormItemRule, FormRules } from 'element-plus'
import { passwordLengthOk, USER_PASSWORD_MESSAGE } from '@/utils/password'
import { notBlank, withMaxChars } from '@/utils/formRules'

type Validator = NonNullable<FormItemRule['validator']>

/**
 * The password check of the user form: a new user needs a password; on edit
 * an empty one keeps the old password, and anything typed must follow the
 * rule.
 */
export function passwordValidator(required: boolean): Validator {
  return (_rule, value: string, callback) => {
    const text = value ?? ''
    if (text === '' && !required) callback()
    else if (text === '') callback(new Error('请输入密码'))
    else if (!passwordLengthOk(text)) callback(new Error(USER_PASSWORD_MESSAGE))
    else callback()
  }
}

export function userRules(creating: boolean): FormRules {
  return withMaxChars(
    {
      ...(creating ? { account: notBlank('请输入账号') } : {}),
      // "required" marks the field; the validator decides.
      password: [{ required: creating, validator: passwordValidator(creating), trigger: 'blur' }],
      name: notBlank('请输入姓名'),
    },
    { account: '账号', name: '姓名' },
  )
}

/**
 * The chosen projects that still belong to one of the chosen organisations,
 * once their projects are known. Projects outside them would make the server
 * refuse the whole save.
 */
export function projectsWithin(projectIds: number[], offered: { id: number }[]): number[] {
  const ids = new Set(offered.map((p) => p.id))
  return projectIds.filter((id) => ids.has(id))
}

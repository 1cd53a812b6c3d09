#pragma once
// The rule shared by every way an account name is set (the user's own change and the
// administrator's creation): what is stored must be what is shown.
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::auth {

inline const ErrorKind kErrAccountCharacters{"账号不能包含控制字符或不可见字符"};
// Another user holds the account (compared by its exact text).
inline const ErrorKind kErrAccountTaken{"该账号已被使用"};

// Throws Error(kErrAccountCharacters) when the account holds a control or format
// character (Unicode Cc or Cf, zero bytes and zero-width spaces among them) or bytes
// that are not UTF-8: "admin\u200b" would otherwise look like "admin".
void ValidateAccountCharacters(std::string_view account);

}  // namespace tamrel::auth

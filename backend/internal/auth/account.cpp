/*
 * Turns the text check of HasInvisibleOrControl into the account error; other accounts pass
 * silently.
 */
#include "internal/auth/account.hpp"

#include "internal/utils/text.hpp"

namespace tamrel::auth {

void ValidateAccountCharacters(std::string_view account) {
  if (utils::HasInvisibleOrControl(account)) throw Error(kErrAccountCharacters);
}

}  // namespace tamrel::auth

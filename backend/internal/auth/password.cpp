#include "internal/auth/password.hpp"

#include <algorithm>

#include "internal/auth/utf8_internal.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/bcrypt.hpp"
#include "platform/crypto/random.hpp"

namespace tamrel::auth {
namespace {

constexpr size_t kMinPasswordChars = 8;
constexpr size_t kMaxPasswordBytes = 72;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string RandomPassword() {
  static_assert(kRandomPasswordAlphabet.size() == 56);
  for (;;) {
    std::string password(kRandomPasswordLength, '\0');
    for (char& c : password) {
      c = kRandomPasswordAlphabet[crypto::RandomBelow(kRandomPasswordAlphabet.size())];
    }
    if (std::any_of(password.begin(), password.end(), IsDigit) &&
        std::any_of(password.begin(), password.end(), IsLetter)) {
      return password;
    }
  }
}

std::string HashPassword(std::string_view password) {
  return crypto::BcryptHash(password, kPasswordHashCost);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  return crypto::BcryptVerify(hash, password);
}

void ValidatePassword(std::string_view password) {
  if (utils::TrimSpace(password).empty() || internal::RuneCount(password) < kMinPasswordChars ||
      password.size() > kMaxPasswordBytes) {
    throw Error(kErrPasswordLength);
  }
}

}  // namespace tamrel::auth

#include "platform/crypto/bcrypt.hpp"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "platform/base/error.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/random.hpp"

namespace tamrel::crypto {
namespace {

// "$2b$10$" + 22 characters of salt + 31 characters of hash.
constexpr size_t kHashLength = 60;
constexpr size_t kSaltBytes = 16;

// crypt_data is about 32 KiB: too large for a coroutine's stack, so it lives on the heap.
// Value-initialised (zeroed), as crypt_r requires before first use.
std::unique_ptr<crypt_data> NewCryptData() { return std::make_unique<crypt_data>(); }

bool IsBcryptHash(std::string_view h) {
  if (h.size() != kHashLength) return false;
  if (h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  return h[4] >= '0' && h[4] <= '9' && h[5] >= '0' && h[5] <= '9';
}

}  // namespace

std::string BcryptHash(std::string_view password, int cost) {
  if (cost < 4 || cost > 31) throw Error("bcrypt: cost must be between 4 and 31");
  if (password.size() > kBcryptMaxPasswordBytes) {
    throw Error("bcrypt: password is longer than 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    throw Error("bcrypt: password contains a zero byte");
  }
  std::string salt_bytes = RandomBytes(kSaltBytes);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt_bytes.data(),
                       static_cast<int>(salt_bytes.size()), setting, sizeof setting) == nullptr) {
    throw Error(std::string("bcrypt: gensalt failed: ") + std::strerror(errno));
  }
  auto data = NewCryptData();
  std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  if (out == nullptr || out[0] == '*' || std::strlen(out) != kHashLength) {
    throw Error(std::string("bcrypt: hashing failed: ") + std::strerror(errno));
  }
  return out;
}

bool BcryptVerify(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash)) return false;
  // crypt_r would stop at the zero byte and accept "secret\0anything" for "secret".
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = NewCryptData();
  std::string phrase(password), setting(hash);
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEquals(out, hash);
}

}  // namespace tamrel::crypto

/*
 * Computes HMACs with OpenSSL's one-shot call and compares byte strings without stopping at the
 * first difference.
 */
#include "platform/crypto/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base/error.hpp"

namespace tamrel::crypto {

std::string Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  // The last branch takes any remaining value, so a new HmacHash member gets SHA-512 until it has
  // a branch of its own.
  const EVP_MD* md = hash == HmacHash::kSha256   ? EVP_sha256()
                     : hash == HmacHash::kSha384 ? EVP_sha384()
                     : hash == HmacHash::kSha1   ? EVP_sha1()
                                                 : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() treats a null key pointer as "no key"; an empty key must still be a key.
  static const char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(md, key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    throw Error("hmac: computation failed");
  }
  // len cuts the buffer to the digest's real size, such as 20 bytes for SHA-1.
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it never reaches CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tamrel::crypto

/*
 * Wraps OpenSSL's scrypt, HKDF and ChaCha20-Poly1305 calls so that they take string views and
 * return strings. Library failures become Error through OpenSslError, which also empties OpenSSL's
 * error queue. A tag mismatch in Aead::Open is an ordinary result and is returned as false. An
 * Aead reuses one cipher context and sets it up again with key and nonce on each call, so calls on
 * one instance must not overlap.
 */
#include "platform/age/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "platform/base/error.hpp"

namespace tamrel::age::detail {
namespace {

Error OpenSslError(const char* what) {
  // Takes the oldest queued error, then clears the rest so that a later failure does not report a
  // stale cause.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(what) + " failed: " + buf);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string Scrypt(std::string_view passphrase, std::string_view salt, int log_n) {
  constexpr uint64_t r = 8, p = 1;
  // log_n must be from 0 to 63 for the shift to be defined. With 18, N is 262144 and maxmem comes
  // to 269487104 bytes, about 257 MiB.
  uint64_t n = uint64_t{1} << log_n;
  // OpenSSL needs 128 * r * (N + 2) bytes for V plus 128 * r * p for B; its default cap
  // of 32 MiB would refuse the work factors age files use.
  uint64_t maxmem = 128 * r * (n + 2) + 128 * r * p + (uint64_t{1} << 20);
  std::string key(32, '\0');
  // An empty view may hold a null pointer, so OpenSSL is given a real address with length 0.
  static const char kEmpty = 0;
  const char* pass = passphrase.empty() ? &kEmpty : passphrase.data();
  if (EVP_PBE_scrypt(pass, passphrase.size(), Bytes(salt), salt.size(), n, r, p, maxmem,
                     reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1) {
    throw OpenSslError("scrypt");
  }
  return key;
}

std::string HkdfSha256(std::string_view key, std::string_view salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) throw OpenSslError("hkdf");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go before the null
  // check.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) throw OpenSslError("hkdf");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; without a salt one slot stays unused.
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                                  key.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  std::string out(32, '\0');
  int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) throw OpenSslError("hkdf");
  return out;
}

struct Aead::Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

Aead::Aead(std::string_view key) : key_(key), ctx_(std::make_unique<Ctx>()) {
  if (ctx_->c == nullptr) throw OpenSslError("chacha20-poly1305");
  if (key_.size() != 32) throw Error("chacha20-poly1305: key must be 32 bytes");
}

// Defined here because unique_ptr needs the complete Ctx to delete it, and the header only
// declares that type.
Aead::~Aead() = default;

// The nonce must point to 12 bytes and must not repeat under the same key. The ciphertext is as
// long as the plaintext, so the tag goes at offset plaintext.size().
std::string Aead::Seal(const unsigned char* nonce, std::string_view plaintext) {
  EVP_CIPHER_CTX* c = ctx_->c;
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, Bytes(key_), nonce) != 1 ||
      EVP_EncryptUpdate(c, o, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, o + plaintext.size()) != 1) {
    throw OpenSslError("chacha20-poly1305 seal");
  }
  return out;
}

bool Aead::Open(const unsigned char* nonce, std::string_view sealed, std::string& out) {
  if (sealed.size() < kTagSize) return false;
  EVP_CIPHER_CTX* c = ctx_->c;
  size_t n = sealed.size() - kTagSize;
  // `sealed` must not view into `out`, which is resized and overwritten here. For 48 sealed bytes
  // n is 32.
  out.resize(n);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  unsigned char tag[kTagSize];
  std::copy(sealed.end() - kTagSize, sealed.end(), tag);
  if (EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, Bytes(key_), nonce) != 1 ||
      EVP_DecryptUpdate(c, o, &len, Bytes(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) {
    throw OpenSslError("chacha20-poly1305 open");
  }
  // The tag is checked only here, after the plaintext was written, so on a mismatch `out` is
  // cleared to keep unverified bytes from the caller.
  if (EVP_DecryptFinal_ex(c, o + len, &fin) != 1) {
    ERR_clear_error();
    out.clear();
    return false;
  }
  return true;
}

}  // namespace tamrel::age::detail

#pragma once
// The OpenSSL primitives that the age format is built from, in the shapes it uses them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamrel::age::detail {

// scrypt with r = 8, p = 1 and N = 2^log_n, giving 32 bytes. The memory bound handed to
// OpenSSL is computed from N, so every accepted work factor runs and nothing above it can.
std::string Scrypt(std::string_view passphrase, std::string_view salt, int log_n);

// HKDF-SHA256 (RFC 5869) giving 32 bytes; an empty salt is the all-zero salt.
std::string HkdfSha256(std::string_view key, std::string_view salt, std::string_view info);

// ChaCha20-Poly1305 (RFC 8439) under one 32-byte key, with 12-byte nonces and 16-byte
// tags. The cipher context is kept between calls, so one instance serves a whole stream.
class Aead {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kNonceSize = 12;

  explicit Aead(std::string_view key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Ciphertext followed by the tag.
  std::string Seal(const unsigned char* nonce, std::string_view plaintext);
  // Puts the plaintext into `out`; false (and `out` empty) when the tag does not match.
  bool Open(const unsigned char* nonce, std::string_view sealed, std::string& out);

 private:
  std::string key_;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace tamrel::age::detail

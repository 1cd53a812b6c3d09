#pragma once
// SHA-256 digests (raw 32 bytes; HexEncode gives the usual 64-digit text).
#include <memory>
#include <string>
#include <string_view>

namespace tamrel::crypto {

inline constexpr size_t kSha256Size = 32;

std::string Sha256(std::string_view data);

// Streaming form for data that arrives in pieces (files, request bodies).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything passed to Update. The hasher starts over afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tamrel::crypto

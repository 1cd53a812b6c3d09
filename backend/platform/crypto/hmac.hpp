#pragma once
// HMAC (RFC 2104) over the SHA-2 family (and SHA-1, for peers that sign with it), and
// comparison of secrets in constant time.
#include <string>
#include <string_view>

namespace tamrel::crypto {

enum class HmacHash { kSha256, kSha384, kSha512, kSha1 };

// The raw MAC (32, 48, 64 or 20 bytes) of `data` under `key`.
std::string Hmac(HmacHash hash, std::string_view key, std::string_view data);
inline std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(HmacHash::kSha256, key, data);
}

// True when both strings are equal. The time taken depends only on the lengths, never on
// where the contents differ, so MACs and tokens can be compared without leaking a prefix.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tamrel::crypto

#pragma once
// UTF-8 decoding for the package's own text rules (character counts, lower-casing).
#include <cstddef>
#include <string_view>

namespace tamrel::auth::internal {

// Decodes the sequence at s[i] into *out and returns its length. An invalid or truncated
// sequence, an overlong form or a surrogate gives 1 with *out = U+FFFD, so that every
// invalid byte counts as one character.
inline size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  *out = 0xFFFD;
  if (b < 0x80) {
    *out = b;
    return 1;
  }
  size_t n;
  char32_t c;
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 1;
    c = (c << 6) | (cb & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 1;
  *out = c;
  return n;
}

inline size_t RuneCount(std::string_view s) {
  size_t count = 0;
  char32_t c;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i, &c)) ++count;
  return count;
}

}  // namespace tamrel::auth::internal

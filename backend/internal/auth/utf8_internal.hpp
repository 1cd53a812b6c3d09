#pragma once
// UTF-8 decoding for the package's own text rules (character counts, lower-casing).
#include <cstddef>
#include <string_view>

#include "internal/utils/text.hpp"

namespace tamrel::auth::internal {

// Decodes the sequence at s[i] into *out and returns its length. An invalid or truncated
// sequence, an overlong form or a surrogate gives 1 with *out = U+FFFD, so that every
// invalid byte counts as one character.
inline size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  size_t n = utils::DecodeRune(s, i, out);
  if (n == 0) {
    *out = 0xFFFD;
    return 1;
  }
  return n;
}

inline size_t RuneCount(std::string_view s) {
  size_t count = 0;
  char32_t c;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i, &c)) ++count;
  return count;
}

}  // namespace tamrel::auth::internal

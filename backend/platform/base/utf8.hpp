#pragma once
// Well-formed UTF-8 as the Unicode standard defines it (its table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing beyond U+10FFFF), and the
// replacement of ill-formed bytes by U+FFFD, one per maximal subpart, as the standard
// recommends (a truncated sequence is one replacement; a byte that can start nothing is
// one each).
#include <cstddef>
#include <string>
#include <string_view>

namespace tamrel::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes of the sequence that begins at s[i] (i < s.size()): its length when it is
// well formed (`*valid` true), else the length of its maximal subpart, at least 1.
inline size_t Sequence(std::string_view s, size_t i, bool* valid) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *valid = true;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *valid = false;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      *valid = false;
      return k;
    }
    const unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t & 0xC0) != 0x80) {
      *valid = false;
      return k;
    }
  }
  return n;
}

// The offset of the first byte of `s` that begins no well-formed sequence; npos when
// all of `s` is well formed.
inline size_t FirstInvalid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid;
    const size_t n = Sequence(s, i, &valid);
    if (!valid) return i;
    i += n;
  }
  return std::string_view::npos;
}

inline bool Valid(std::string_view s) { return FirstInvalid(s) == std::string_view::npos; }

// `s` with every maximal subpart of an ill-formed sequence replaced by U+FFFD.
inline std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool valid;
    const size_t n = Sequence(s, i, &valid);
    if (valid) {
      out.append(s.data() + i, n);
    } else {
      out.append(kReplacement);
    }
    i += n;
  }
  return out;
}

}  // namespace tamrel::utf8

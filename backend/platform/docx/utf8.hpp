#pragma once
// UTF-8 steps shared by the table writer and the body reader.
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel::docx::utf8 {

// Length of the well-formed sequence at s[i], its code point in `cp`; 0 when the byte
// there starts none (truncated, overlong, a surrogate, beyond U+10FFFF).
inline size_t Decode(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// Appends the code point; one that is no Unicode scalar value becomes U+FFFD.
inline void Append(uint32_t cp, std::string& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  char buf[4];
  int n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  for (int k = n - 1; k > 0; --k) {
    buf[k] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  static constexpr unsigned char kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  buf[0] = static_cast<char>(kLead[n] | cp);
  out.append(buf, n);
}

}  // namespace tamrel::docx::utf8

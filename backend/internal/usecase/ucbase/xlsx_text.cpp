/*
 * Decodes UTF-8 one code point at a time and uses that to trim Unicode white space from both ends
 * of a text; the result is a view into the caller's bytes and must not outlive them.
 */
#include "internal/usecase/ucbase/xlsx_text.hpp"

namespace tamrel::ucbase::xlsxtext {

Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // C0 and C1 are no valid leads: they could only spell values below 0x80.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Rejects overlong forms and surrogates: E0 80 80 gives 0 and ED A0 80 gives 0xD800, so both
    // end as U+FFFD.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  return {0xFFFD, 1};
}

namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space code point that ends `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  // A code point is at most 4 bytes: try the start positions from the nearest.
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    unsigned char lead = static_cast<unsigned char>(s[s.size() - len]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    Rune r = DecodeRune(s.substr(s.size() - len));
    // The lengths must agree, or a stray byte would be cut too: 20 80 finds its lead at len 2 but
    // decodes to length 1, so nothing is trimmed.
    return r.len == len && IsSpace(r.cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.cp) || r.cp == 0xFFFD) break;
    s.remove_prefix(r.len);
  }
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tamrel::ucbase::xlsxtext

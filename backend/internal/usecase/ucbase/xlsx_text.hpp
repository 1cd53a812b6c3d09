#pragma once
// UTF-8 helpers of the spreadsheet reader and writer, over the program's text utilities.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/utils/text.hpp"

namespace tamrel::ucbase::xlsxtext {

struct Rune {
  char32_t cp;
  size_t len;
};

// Decodes the code point at the start of `s` (not empty). Bytes that do not start a
// valid UTF-8 sequence give U+FFFD with length 1.
inline Rune DecodeRune(std::string_view s) {
  char32_t cp;
  size_t n = utils::DecodeRune(s, 0, &cp);
  if (n == 0) return {0xFFFD, 1};
  return {cp, n};
}

// `s` without leading and trailing Unicode white space (the ideographic space included).
using utils::TrimSpace;

// Appends the UTF-8 form of `cp` (a scalar value: not a surrogate, at most U+10FFFF).
inline void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The escape of the format's string type: "_x" four hexadecimal digits "_" stand for the
// UTF-16 code unit they give ("_x000D_" a carriage return, "_x005F_" an underscore).
inline constexpr size_t kEscapeLen = 7;

enum class EscapeMatch { kNo, kPartial, kYes };

// Whether `s` begins with an escape; kPartial when `s` is a proper beginning of one (more
// text may complete it). On kYes, *unit holds the code unit.
inline EscapeMatch MatchEscape(std::string_view s, char16_t* unit) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  unsigned v = 0;
  for (size_t i = 0; i < kEscapeLen; ++i) {
    if (i == s.size()) return EscapeMatch::kPartial;
    char c = s[i];
    bool ok;
    if (i == 0 || i == kEscapeLen - 1) {
      ok = c == '_';
    } else if (i == 1) {
      ok = c == 'x';
    } else {
      int d = hex(c);
      ok = d >= 0;
      v = v * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
    }
    if (!ok) return EscapeMatch::kNo;
  }
  *unit = static_cast<char16_t>(v);
  return EscapeMatch::kYes;
}

// Column letters of a zero-based position: 0 is A, 25 Z, 26 AA, 701 ZZ, 702 AAA.
inline void AppendColumn(std::string& out, size_t pos) {
  char buf[16];
  size_t n = 0;
  for (long long p = static_cast<long long>(pos); p >= 0; p = p / 26 - 1) buf[n++] = static_cast<char>('A' + p % 26);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace tamrel::ucbase::xlsxtext

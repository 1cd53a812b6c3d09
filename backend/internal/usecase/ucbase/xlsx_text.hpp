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

// Column letters of a zero-based position: 0 is A, 25 Z, 26 AA, 701 ZZ, 702 AAA.
inline void AppendColumn(std::string& out, size_t pos) {
  char buf[16];
  size_t n = 0;
  for (long long p = static_cast<long long>(pos); p >= 0; p = p / 26 - 1) buf[n++] = static_cast<char>('A' + p % 26);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace tamrel::ucbase::xlsxtext

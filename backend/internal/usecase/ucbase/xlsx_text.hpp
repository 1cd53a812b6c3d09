#pragma once
// UTF-8 helpers of the spreadsheet reader and writer, over the program's text utilities.
#include <cstddef>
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

}  // namespace tamrel::ucbase::xlsxtext

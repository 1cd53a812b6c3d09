#pragma once
// UTF-8 helpers shared by the spreadsheet reader and writer.
#include <cstddef>
#include <string_view>

namespace tamrel::ucbase::xlsxtext {

// Decodes the code point at the start of `s` (not empty). Bytes that do not start a
// valid UTF-8 sequence (overlong forms and surrogates included) give U+FFFD with
// length 1.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune DecodeRune(std::string_view s);

// `s` without leading and trailing Unicode white space: the ASCII spaces and controls
// \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and the ideographic space U+3000 that Chinese input methods type.
std::string_view TrimSpace(std::string_view s);

}  // namespace tamrel::ucbase::xlsxtext

#pragma once
// Small text helpers shared by many packages: white-space trimming with the full Unicode
// set (an ideographic space typed in a Chinese form counts), the first non-blank of
// several texts, quoting for messages, and decimal identifiers.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tamrel::utils {

// Removes leading and trailing Unicode white space (ASCII blanks, U+00A0, U+3000, ...).
// Decodes the UTF-8 sequence at s[i] into *out and returns its length; 0 when the bytes
// there are not a valid sequence (truncated, overlong, surrogate, beyond U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, char32_t* out);

// Unicode white space (the White_Space property): what TrimSpace cuts.
bool IsSpaceRune(char32_t c);

std::string_view TrimSpace(std::string_view s);

// The number of characters (Unicode code points) of `s`; a byte that begins no valid
// UTF-8 sequence counts as one character. The length limits users read are in these.
size_t RuneCount(std::string_view s);

// True when `s` holds a control character (Unicode category Cc: U+0000 to U+001F and
// U+007F to U+009F), a format character (category Cf: zero-width spaces and joiners,
// direction marks, the byte-order mark, ...) or bytes that are not UTF-8: text that
// shows differently from what is stored.
bool HasInvisibleOrControl(std::string_view s);

// The first text that is not blank, trimmed; empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);
template <typename... T>
std::string FirstNonEmpty(const T&... texts) {
  return FirstNonEmpty({std::string_view(texts)...});
}

// A double-quoted literal of `s` for messages: quotes, backslashes and control
// characters escaped, printable UTF-8 kept, invalid bytes as \xNN.
std::string Quote(std::string_view s);

// The text with ASCII letters in lower case (other bytes kept).
std::string LowerASCII(std::string_view s);

// Decimal text of `v`, without leading zeros.
std::string FormatUint(uint64_t v);
// Decimal digits only (no sign, spaces or prefix) within 64 bits; throws tamrel::Error.
uint64_t ParseUint(std::string_view s);
// As ParseUint, but a text that is not a number gives 0 and a number beyond 64 bits
// gives the largest 64-bit value. For identifiers from request paths.
uint64_t Atoui(std::string_view s);

}  // namespace tamrel::utils

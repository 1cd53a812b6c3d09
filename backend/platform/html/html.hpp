#pragma once
// Decoding of HTML character references in text.
#include <string>
#include <string_view>

namespace tamrel::html {

// The text with every character reference replaced as an HTML5 parser does in text
// content: named references (the longest name of the HTML5 table that follows the "&";
// legacy names also without ";"), decimal "&#NNN;" and hexadecimal "&#xHHH;" references
// (the ";" optional). A numeric reference to 0, a surrogate or beyond U+10FFFF gives
// U+FFFD, and one to 0x80-0x9F the character Windows-1252 puts there. An "&" that starts
// no reference stays as it is.
std::string UnescapeString(std::string_view s);

}  // namespace tamrel::html

#pragma once
// Hexadecimal and base64 (RFC 4648) text forms of byte strings. Decoders throw
// tamrel::Error on any character, length or padding that the form does not allow.
#include <string>
#include <string_view>

namespace tamrel::crypto {

// Lower-case hexadecimal, two digits per byte, high half first.
std::string HexEncode(std::string_view bytes);
// Accepts upper- and lower-case digits; the length must be even.
std::string HexDecode(std::string_view text);

// Standard alphabet ("+", "/") with "=" padding; the decoder requires the padding.
std::string Base64Encode(std::string_view bytes);
std::string Base64Decode(std::string_view text);

// Standard alphabet without padding (age file headers). The decoder accepts only the one
// canonical spelling of each byte string: no "=", and the unused low bits of the last
// character zero, so that no two texts stand for the same bytes.
std::string Base64RawEncode(std::string_view bytes);
std::string Base64RawDecode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding, as in JSON Web Tokens and URL tokens;
// the decoder refuses "=".
std::string Base64UrlEncode(std::string_view bytes);
std::string Base64UrlDecode(std::string_view text);

}  // namespace tamrel::crypto

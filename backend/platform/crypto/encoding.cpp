/*
 * Converts byte strings to hexadecimal and base64 text and back. One encoder and one decoder serve
 * the base64 forms, and the public functions around them choose alphabet, padding and strictness.
 * The lookup tables are built at compile time from the same alphabet strings the encoder uses, so
 * both directions agree. Malformed input ends in an Error, not in partial output.
 */
#include "platform/crypto/encoding.hpp"

#include <array>
#include <cstdint>

#include "platform/base/error.hpp"

namespace tamrel::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using DecodeTable = std::array<int8_t, 256>;

// Characters outside the alphabet keep -1, among them "=", so padding that reaches Decode is
// refused.
constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into its
  // neighbours' bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" gives 19, 22, 5 and 46, written
    // "TWFu".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills 8 of the 12 bits in two characters and the other four are zero: "M" becomes
    // "TQ".
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes the characters of `in` (padding already removed). A final group of one
// character cannot carry a whole byte and is refused.
std::string Decode(std::string_view in, const DecodeTable& table, const char* what) {
  if (in.size() % 4 == 1) throw Error(std::string("invalid ") + what + ": bad length");
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) throw Error(std::string("invalid ") + what + ": unexpected character");
    // Bits already written are not cleared; they move up and off the top, and the mask below hides
    // them.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits are dropped unread, so "TR" yields the same byte as "TQ".
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps b >> 4 within 0 to 15, a valid index.
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::string HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) throw Error("invalid hex: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    // A -1 must be caught before the halves are joined, where it would set every bit.
    if (hi < 0 || lo < 0) throw Error("invalid hex: unexpected character");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

std::string Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Error("invalid base64: bad length");
  std::string_view body = text;
  // At most two "=" come off, so "TQ==" leaves "TQ"; a third stays in the body and fails the table
  // lookup.
  if (!body.empty() && body.back() == '=') body.remove_suffix(1);
  if (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // "x===" style groups leave one character; Decode refuses them by length.
  return Decode(body, kStdTable, "base64");
}

std::string Base64RawEncode(std::string_view bytes) { return Encode(bytes, kStdAlphabet, false); }

std::string Base64RawDecode(std::string_view text) {
  std::string out = Decode(text, kStdTable, "base64");
  // Encoding the result again exposes nonzero unused bits: "TR" decodes to "M", which encodes to
  // "TQ", so the text is refused.
  if (Encode(out, kStdAlphabet, false) != text) throw Error("invalid base64: not canonical");
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, false); }

std::string Base64UrlDecode(std::string_view text) { return Decode(text, kUrlTable, "base64url"); }

}  // namespace tamrel::crypto

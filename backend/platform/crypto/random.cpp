/*
 * Turns OpenSSL's random bytes into strings, hexadecimal text, bounded numbers and UUIDs. Each of
 * these draws through Fill, which fills the whole buffer or throws, so a caller never receives
 * partly random output.
 */
#include "platform/crypto/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "platform/base/error.hpp"
#include "platform/crypto/encoding.hpp"

namespace tamrel::crypto {
namespace {

void Fill(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes its count as an int, so larger requests are split.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      unsigned long code = ERR_get_error();
      char buf[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      // Drops leftover queue entries, which a later OpenSSL call could otherwise report as its
      // own.
      ERR_clear_error();
      throw Error(std::string("random source failed: ") + buf);
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  Fill(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

uint64_t RandomBelow(uint64_t bound) {
  if (bound == 0) throw Error("RandomBelow: bound must be positive");
  // Values at or above `limit` would make the low residues more likely; draw again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v;
    Fill(reinterpret_cast<unsigned char*>(&v), sizeof v);
    // limit is a multiple of bound. For bound 10 it is UINT64_MAX - 5, so the six largest values
    // are redrawn.
    if (v < limit) return v % bound;
  }
}

std::string RandomUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // A negative char would index before the table.
    auto v = static_cast<unsigned char>(b[i]);
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

}  // namespace tamrel::crypto

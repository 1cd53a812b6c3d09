#pragma once
// Bytes from the operating system's cryptographic random source (through OpenSSL's DRBG).
// A failing source throws tamrel::Error; nothing here ever falls back to weaker data.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tamrel::crypto {

// `n` random bytes.
std::string RandomBytes(size_t n);
// `nbytes` random bytes as 2 * nbytes lower-case hexadecimal digits.
std::string RandomHex(size_t nbytes);
// A number drawn uniformly from [0, bound); bound must be positive. Rejection sampling
// keeps the draw free of modulo bias.
uint64_t RandomBelow(uint64_t bound);

// A random (version 4) UUID in its 36-character lower-case text form.
std::string RandomUUID();

}  // namespace tamrel::crypto

#pragma once
// bcrypt password hashes through libxcrypt.
//
// bcrypt reads at most 72 bytes of a password and stops at a zero byte. Hashing refuses
// such passwords rather than silently storing a hash of a shorter one; verification
// follows the algorithm (a longer password is cut at 72 bytes, as every bcrypt does) but
// never lets a zero byte hide the rest of a password.
#include <string>
#include <string_view>

namespace tamrel::crypto {

inline constexpr size_t kBcryptMaxPasswordBytes = 72;
inline constexpr int kBcryptDefaultCost = 10;

// A new "$2b$" hash of `password` with a fresh random salt; `cost` is the base-2
// logarithm of the work, 4 to 31. Throws tamrel::Error for a password longer than 72
// bytes or containing a zero byte, a cost out of range, or a failing random source.
std::string BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);

// True when `password` matches `hash`, a "$2a$", "$2b$" or "$2y$" bcrypt hash. An empty,
// malformed or non-bcrypt hash never matches.
bool BcryptVerify(std::string_view hash, std::string_view password);

}  // namespace tamrel::crypto

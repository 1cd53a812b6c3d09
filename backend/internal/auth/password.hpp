#pragma once
// Passwords: the password rule, bcrypt hashing and generated passwords for
// administrator resets.
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::auth {

inline const ErrorKind kErrPasswordLength{"密码长度需为 8-72 个字符"};

// The bcrypt cost of every new hash.
inline constexpr int kPasswordHashCost = 10;
// Length of a generated password, and the alphabet it is drawn from: letters without
// I, O, l and o and the digits 2 to 9, so that no two characters are confused on paper.
inline constexpr size_t kRandomPasswordLength = 12;
inline constexpr std::string_view kRandomPasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";

// A new password of 12 characters with at least one digit and one letter. Throws
// tamrel::Error when the random source fails.
std::string RandomPassword();

// The bcrypt hash (cost 10) of the password's bytes. Throws tamrel::Error when hashing
// fails, among others for a password longer than 72 bytes or containing a zero byte,
// which bcrypt would otherwise cut silently.
std::string HashPassword(std::string_view password);

// True when `password` matches `hash`; an empty or malformed hash never matches.
bool CheckPassword(std::string_view hash, std::string_view password);

// The password rule: throws Error(kErrPasswordLength) when the password is blank after
// trimming white space, has fewer than 8 characters (code points of the untrimmed text)
// or is longer than 72 bytes.
void ValidatePassword(std::string_view password);

}  // namespace tamrel::auth

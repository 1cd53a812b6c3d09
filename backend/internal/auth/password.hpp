#pragma once
// Passwords: the password rule, bcrypt hashing and generated passwords for
// administrator resets.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::auth {

inline const ErrorKind kErrPasswordLength{"密码长度需为 8-72 个字符"};
// Every hashing thread is busy and kMaxPendingHashes requests already wait for one (the
// log-in also raises it when the client's own share of the queue is taken).
inline const ErrorKind kErrHashingBusy{"password hashing busy"};

// bcrypt runs on a small pool of its own (kHashThreads threads), never on the request
// workers, so that a flood of log-ins costs a bounded number of cores; at most
// kMaxPendingHashes calls wait or run at once, the next ones fail at once with
// kErrHashingBusy instead of holding more request workers.
inline constexpr int kHashThreads = 2;
inline constexpr size_t kMaxPendingHashes = 32;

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
// which bcrypt would otherwise cut silently, and Error(kErrHashingBusy).
std::string HashPassword(std::string_view password);

// True when `password` matches `hash`; an empty or malformed hash never matches. Throws
// Error(kErrHashingBusy) when the pool is full.
bool CheckPassword(std::string_view hash, std::string_view password);

// Checks `password` against a fixed hash of the same cost that no password matches, so
// that a log-in for an unknown account takes as long as one for a real account.
void CheckAgainstDummyHash(std::string_view password);

// The number of bcrypt checks run since the process started (for tests and metrics).
uint64_t PasswordChecksRun();

// The password rule: throws Error(kErrPasswordLength) when the password is blank after
// trimming white space, has fewer than 8 characters (code points of the untrimmed text)
// or is longer than 72 bytes.
void ValidatePassword(std::string_view password);

}  // namespace tamrel::auth

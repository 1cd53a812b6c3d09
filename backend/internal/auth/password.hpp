#pragma once
// Passwords: the password rule, bcrypt hashing and generated passwords for
// administrator resets.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"

namespace tamrel::auth {

inline const ErrorKind kErrPasswordLength{"密码长度需为 8-72 个字符"};
// Every hashing thread is busy and kMaxPendingHashes requests already wait for one (the
// log-in also raises it when the client's own share of the queue is taken), or, for a
// call that waits its turn, no turn came within its wait. The handlers answer it as the
// log-in does: 429, 10008.
inline const ErrorKind kErrHashingBusy{"password hashing busy"};

// bcrypt runs on a small pool of its own (kHashThreads threads), never on the request
// workers, so that a flood of log-ins costs a bounded number of cores; at most
// kMaxPendingHashes calls are queued or run at once. A log-in's check that finds the
// queue full fails at once with kErrHashingBusy (the log-in rations its places per
// client). Every other call (an administrator creating users, a password change or
// reset) waits for a place, first come first served, until the request's deadline or
// kMaxHashWait after the call, whichever is sooner: an administrator's burst of
// creations is done in turn rather than refused.
inline constexpr int kHashThreads = 2;
inline constexpr size_t kMaxPendingHashes = 32;
// Well within the web client's time-out of 15 seconds.
inline constexpr std::chrono::seconds kMaxHashWait{10};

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

// The bcrypt hash (cost 10) of the password's bytes, waiting for a place in the queue
// (see kMaxHashWait; without `ctx` for kMaxHashWait). Throws tamrel::Error when hashing
// fails, among others for a password longer than 72 bytes or containing a zero byte,
// which bcrypt would otherwise cut silently, and Error(kErrHashingBusy) when no place
// came.
std::string HashPassword(const Ctx& ctx, std::string_view password);
std::string HashPassword(std::string_view password);

// True when `password` matches `hash`; an empty or malformed hash never matches. Throws
// Error(kErrHashingBusy) at once when the queue is full: the log-in's check.
bool CheckPassword(std::string_view hash, std::string_view password);
// The same, waiting for a place as HashPassword does (a password change's check of the
// old password).
bool CheckPassword(const Ctx& ctx, std::string_view hash, std::string_view password);

// Checks `password` against a fixed hash of the same cost that no password matches, so
// that a log-in for an unknown account takes as long as one for a real account.
void CheckAgainstDummyHash(std::string_view password);

// The number of bcrypt checks run since the process started (for tests and metrics).
uint64_t PasswordChecksRun();
// The calls that wait for a place in the full queue now (for tests).
size_t HashWaiters();

// The password rule: throws Error(kErrPasswordLength) when the password is blank after
// trimming white space, has fewer than 8 characters (code points of the untrimmed text)
// or is longer than 72 bytes.
void ValidatePassword(std::string_view password);

}  // namespace tamrel::auth

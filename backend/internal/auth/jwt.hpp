#pragma once
// Session tokens: JSON Web Tokens signed with HS256 under the resolved secret. A token
// names the user and carries the user's token version, so that raising the version in
// the user's record invalidates every token issued before. Nothing is stored per token.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::auth {

// Every token that fails verification (format, signing method, signature, time claims,
// claim types) is refused with this one kind; the reason is not passed on.
inline const ErrorKind kErrInvalidToken{"invalid token"};

// How long a token is valid after it was issued.
inline constexpr std::chrono::hours kTokenLifetime{12};

// A token for `user_id` with "exp" = now + 12 h and "iat" = now, both cut to the whole
// second; "tv" is left out when `token_version` is 0. Throws tamrel::Error when signing
// fails (an empty secret).
std::string Issue(std::string_view secret, uint64_t user_id, uint64_t token_version);
// As above at the time `now`.
std::string Issue(std::string_view secret, uint64_t user_id, uint64_t token_version,
                  std::chrono::system_clock::time_point now);

struct TokenClaims {
  uint64_t user_id = 0;
  uint64_t token_version = 0;  // 0 when the token carries no "tv"
};

// Verifies `token` under `secret`: any HMAC method (HS256, HS384, HS512) keyed with the
// secret is accepted, "exp" must lie after now and "nbf" must not, without leeway; a token
// without "exp" does not expire. Throws tamrel::Error of kind kErrInvalidToken for every
// verification failure. A verified token whose "sub" is not an unsigned decimal number
// of up to 64 bits throws that conversion's error instead.
TokenClaims Parse(std::string_view secret, std::string_view token);
// As above at the time `now`.
TokenClaims Parse(std::string_view secret, std::string_view token,
                  std::chrono::system_clock::time_point now);

}  // namespace tamrel::auth

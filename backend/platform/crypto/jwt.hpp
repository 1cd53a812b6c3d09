#pragma once
// JSON Web Tokens (RFC 7519) in compact form, signed with HMAC.
//
// Signing always uses HS256. Verification accepts only the HMAC algorithms: a header
// naming "none", an RSA or EC method, or anything else is refused before any claim is
// looked at, so a token can never choose to be unsigned or to use the key as a public key.
// The signature is checked before the claims are decoded; "exp" and "nbf" are then
// checked without leeway ("iat" is not checked).
//
// Every verification failure throws tamrel::Error with one of the kinds below, so callers
// can answer them alike or tell them apart.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::crypto {

inline const ErrorKind kErrJwtMalformed{"token is malformed"};
inline const ErrorKind kErrJwtUnexpectedAlgorithm{"unexpected signing method"};
inline const ErrorKind kErrJwtSignatureInvalid{"token signature is invalid"};
inline const ErrorKind kErrJwtExpired{"token is expired"};
inline const ErrorKind kErrJwtNotValidYet{"token is not valid yet"};
inline const ErrorKind kErrJwtMissingExpiry{"token has no expiry"};

enum class JwtAlgorithms {
  kHmacFamily,  // HS256, HS384 or HS512, all keyed with the same secret
  kHs256Only,
};

struct JwtVerifyOptions {
  JwtAlgorithms algorithms = JwtAlgorithms::kHmacFamily;
  // A token without "exp" never expires unless this is set.
  bool require_exp = false;
  // The time the claims are checked against; the system clock when unset.
  std::optional<std::chrono::system_clock::time_point> now;
};

struct VerifiedJwt {
  std::string alg;          // "HS256", "HS384" or "HS512"
  std::string claims_json;  // the claims object exactly as it was signed
};

// Signs `claims_json` (a JSON object, written by the caller in the member order it wants)
// with HS256 under `key`; the header is {"alg":"HS256","typ":"JWT"}. An empty key is
// refused: anyone could forge tokens under it.
std::string SignJwtHs256(std::string_view claims_json, std::string_view key);

// Verifies `token` under `key` and checks its time claims. See the header comment.
VerifiedJwt VerifyJwt(std::string_view token, std::string_view key,
                      const JwtVerifyOptions& options = {});

}  // namespace tamrel::crypto

/*
 * Issues and reads the signed session tokens. Issue writes the claims as JSON and signs them;
 * Parse verifies the signature and times first, and only then lets DecodeClaims check the claim
 * types and extract the user id and version. The overloads without a time use the system clock.
 */
#include "internal/auth/jwt.hpp"

#include <boost/json/object.hpp>

#include "internal/utils/text.hpp"
#include "platform/crypto/jwt.hpp"
#include "platform/crypto/jwt_json.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::auth {
namespace {

[[noreturn]] void Invalid() { throw Error(kErrInvalidToken); }

// The claims record: registered claims plus "tv". A member of the wrong type makes the
// whole token unreadable, as a failed decode would.
TokenClaims DecodeClaims(const boost::json::object& claims) {
  // Absent and null both pass; only a value of another type is refused.
  auto string_or_null = [&](std::string_view name) {
    const auto* v = claims.if_contains(name);
    if (v != nullptr && !v->is_string() && !v->is_null()) Invalid();
  };
  auto number_or_null = [&](std::string_view name) {
    const auto* v = claims.if_contains(name);
    if (v != nullptr && !v->is_number() && !v->is_null()) Invalid();
  };
  string_or_null("iss");
  string_or_null("jti");
  string_or_null("sub");
  number_or_null("exp");
  number_or_null("nbf");
  number_or_null("iat");
  if (const auto* aud = claims.if_contains("aud"); aud != nullptr && !aud->is_null()) {
    if (aud->is_array()) {
      for (const auto& a : aud->get_array()) {
        if (!a.is_string()) Invalid();
      }
    } else if (!aud->is_string()) {
      Invalid();
    }
  }

  TokenClaims out;
  if (const auto* tv = claims.if_contains("tv"); tv != nullptr && !tv->is_null()) {
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so a usual
    // version such as 3 arrives as int64 and UINT64_MAX as uint64. Negative numbers and fractions
    // match neither branch.
    if (tv->is_uint64()) {
      out.token_version = tv->get_uint64();
    } else if (tv->is_int64() && tv->get_int64() >= 0) {
      out.token_version = static_cast<uint64_t>(tv->get_int64());
    } else {
      Invalid();
    }
  }
  // Stays empty when "sub" is absent or null, which ParseUint then refuses with its own error.
  std::string_view sub;
  if (const auto* s = claims.if_contains("sub"); s != nullptr && s->is_string()) {
    sub = s->get_string();
  }
  // The one failure that is not collapsed: the token is genuine but names no user id.
  out.user_id = utils::ParseUint(sub);
  return out;
}

}  // namespace

std::string Issue(std::string_view secret, uint64_t user_id, uint64_t token_version) {
  return Issue(secret, user_id, token_version, std::chrono::system_clock::now());
}

std::string Issue(std::string_view secret, uint64_t user_id, uint64_t token_version,
                  std::chrono::system_clock::time_point now) {
  using std::chrono::floor;
  using std::chrono::seconds;
  // 10:00:00.7 is floored to 10:00:00, and "exp" is counted from that floored value, so the two
  // claims differ by exactly 43200.
  const int64_t iat = floor<seconds>(now.time_since_epoch()).count();
  const int64_t exp = iat + std::chrono::duration_cast<seconds>(kTokenLifetime).count();
  json::Writer w;
  w.BeginObject().Member("sub", utils::FormatUint(user_id)).Member("exp", exp).Member("iat", iat);
  if (token_version != 0) w.Member("tv", token_version);
  w.EndObject();
  return crypto::SignJwtHs256(w.str(), secret);
}

TokenClaims Parse(std::string_view secret, std::string_view token) {
  return Parse(secret, token, std::chrono::system_clock::now());
}

TokenClaims Parse(std::string_view secret, std::string_view token,
                  std::chrono::system_clock::time_point now) {
  boost::json::object claims;
  try {
    crypto::JwtVerifyOptions options;
    // Limits the accepted methods on this side, so a header naming "none" or RS256 cannot choose
    // its own verification.
    options.algorithms = crypto::JwtAlgorithms::kHmacFamily;
    options.now = now;
    claims = crypto::ClaimsObject(crypto::VerifyJwt(token, secret, options));
  } catch (const Error&) {
    Invalid();
  }
  // Kept outside the try block: inside it, the error for a bad "sub" would be turned into
  // kErrInvalidToken as well.
  return DecodeClaims(claims);
}

}  // namespace tamrel::auth

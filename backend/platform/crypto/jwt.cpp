#include "platform/crypto/jwt.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdint>

#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/jwt_json.hpp"

namespace tamrel::crypto {
namespace {

// base64url of {"alg":"HS256","typ":"JWT"}: the only header this system writes.
constexpr std::string_view kHs256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

[[noreturn]] void Malformed(std::string_view why) {
  throw Error(kErrJwtMalformed, std::string(kErrJwtMalformed.text) + ": " + std::string(why));
}

boost::json::object DecodeObject(std::string_view segment, std::string_view what) {
  std::string text;
  try {
    text = Base64UrlDecode(segment);
  } catch (const Error&) {
    Malformed(std::string(what) + " is not base64url");
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) Malformed(std::string(what) + " is not JSON");
  if (!v.is_object()) Malformed(std::string(what) + " is not a JSON object");
  return std::move(v.get_object());
}

// Where a NumericDate lies against `now`: negative before, 0 at, positive after. An
// integer date is compared with the whole second of `now` and the fraction breaks ties,
// so a date is "at" now only when now has no fraction.
int CompareDate(const boost::json::value& date, std::chrono::system_clock::time_point now,
                std::string_view name) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  int64_t secs = floor<seconds>(since).count();
  int64_t frac_ns = duration_cast<nanoseconds>(since - floor<seconds>(since)).count();
  if (date.is_int64()) {
    int64_t d = date.get_int64();
    if (d > secs) return 1;
    if (d < secs) return -1;
    return frac_ns == 0 ? 0 : -1;
  }
  if (date.is_uint64()) return 1;  // beyond the range of int64: far in the future
  if (date.is_double()) {
    double d = date.get_double();
    double n = static_cast<double>(secs) + static_cast<double>(frac_ns) / 1e9;
    return d > n ? 1 : d < n ? -1 : 0;
  }
  Malformed(std::string(name) + " is not a number");
}

}  // namespace

std::string SignJwtHs256(std::string_view claims_json, std::string_view key) {
  if (key.empty()) throw Error("jwt: empty signing key");
  std::string signing_input(kHs256Header);
  signing_input += '.';
  signing_input += Base64UrlEncode(claims_json);
  std::string signature = Base64UrlEncode(HmacSha256(key, signing_input));
  signing_input += '.';
  signing_input += signature;
  return signing_input;
}

VerifiedJwt VerifyJwt(std::string_view token, std::string_view key,
                      const JwtVerifyOptions& options) {
  if (key.empty()) throw Error("jwt: empty verification key");
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    Malformed("token does not have three segments");
  }
  std::string_view header_part = token.substr(0, dot1);
  std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signature_part = token.substr(dot2 + 1);

  // The header decides which MAC to compute, so it is the one part read before the
  // signature is known to be good; its only use is picking from the allowed list.
  boost::json::object header = DecodeObject(header_part, "header");
  const boost::json::value* alg_value = header.if_contains("alg");
  if (alg_value == nullptr || !alg_value->is_string()) {
    throw Error(kErrJwtUnexpectedAlgorithm);
  }
  std::string alg(alg_value->get_string());
  HmacHash hash;
  if (alg == "HS256") {
    hash = HmacHash::kSha256;
  } else if (alg == "HS384" && options.algorithms == JwtAlgorithms::kHmacFamily) {
    hash = HmacHash::kSha384;
  } else if (alg == "HS512" && options.algorithms == JwtAlgorithms::kHmacFamily) {
    hash = HmacHash::kSha512;
  } else {
    throw Error(kErrJwtUnexpectedAlgorithm);
  }

  std::string signature;
  try {
    signature = Base64UrlDecode(signature_part);
  } catch (const Error&) {
    Malformed("signature is not base64url");
  }
  std::string expected = Hmac(hash, key, token.substr(0, dot2));
  if (!ConstantTimeEquals(signature, expected)) throw Error(kErrJwtSignatureInvalid);

  boost::json::object claims = DecodeObject(claims_part, "claims");
  auto now = options.now.value_or(std::chrono::system_clock::now());
  if (const auto* exp = claims.if_contains("exp")) {
    if (CompareDate(*exp, now, "exp") <= 0) throw Error(kErrJwtExpired);
  } else if (options.require_exp) {
    throw Error(kErrJwtMissingExpiry);
  }
  if (const auto* nbf = claims.if_contains("nbf")) {
    if (CompareDate(*nbf, now, "nbf") > 0) throw Error(kErrJwtNotValidYet);
  }

  VerifiedJwt out;
  out.alg = std::move(alg);
  out.claims_json = Base64UrlDecode(claims_part);
  return out;
}

boost::json::object ClaimsObject(const VerifiedJwt& token) {
  return boost::json::parse(token.claims_json).as_object();
}

}  // namespace tamrel::crypto

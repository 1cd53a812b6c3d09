/*
 * Runs tokens through VerifyJwt and checks which kind of error, if any, comes back. Tokens come
 * from SignJwtHs256, from Craft when the header, key or MAC has to be unusual, or from PyJWT as an
 * independent peer. Refusal reduces each outcome to a pointer, so the tables can write null for an
 * accepted token. The tables use a fixed time, while the PyJWT test runs on the system clock
 * because the peer does too.
 */
#include "platform/crypto/jwt.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/jwt_json.hpp"
#include "platform/crypto/python_peer_test.hpp"

namespace tamrel::crypto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kKey = "0123456789abcdef-test-secret";
// Unix time in whole seconds, kept apart from the fraction so that cases can write it into JSON as
// an integer or add ".5" to make a fractional date.
constexpr int64_t kNow = 1700000000;
// Checks run at kNow + 0.7 s unless a case says otherwise.
const system_clock::time_point kNowTp = system_clock::time_point(seconds(kNow) + milliseconds(700));

// Builds a token without checking anything: header and claims may be any text, and hash need not
// match the header's "alg". The MAC covers both encoded segments and the dot between them, the
// same bytes VerifyJwt feeds to Hmac. With the matching key and hash, a refusal therefore comes
// from the content and not from the signature.
std::string Craft(std::string_view header, std::string_view claims, std::string_view key,
                  HmacHash hash = HmacHash::kSha256) {
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  return input + "." + Base64UrlEncode(Hmac(hash, key, input));
}

// The other options keep their defaults: the whole HMAC family is allowed and "exp" is optional.
JwtVerifyOptions At(system_clock::time_point now) {
  JwtVerifyOptions o;
  o.now = now;
  return o;
}

// The kind of error VerifyJwt throws, or null when it accepts the token.
const ErrorKind* Refusal(std::string_view token, const JwtVerifyOptions& o = At(kNowTp),
                         std::string_view key = kKey) {
  // Kinds are told apart by address. The constants in jwt.hpp are inline variables with one
  // address across the program, so the returned pointer can be compared with &kErrJwtExpired and
  // the like.
  try {
    VerifyJwt(token, key, o);
    return nullptr;
  } catch (const Error& e) {
    return e.kind();
  }
}

const char* Name(const ErrorKind* k) { return k == nullptr ? "accepted" : k->text; }

TEST(Jwt, SignsWithTheFixedHeaderAndVerifiesItsOwnTokens) {
  const std::string claims = R"({"sub":"42","exp":1700043200,"iat":1700000000,"tv":3})";
  std::string token = SignJwtHs256(claims, kKey);
  size_t dot = token.find('.');
  EXPECT_EQ(Base64UrlDecode(token.substr(0, dot)), R"({"alg":"HS256","typ":"JWT"})");
  // Segments are unpadded base64url, so no "=" may appear anywhere in the token.
  EXPECT_EQ(token.find('='), std::string::npos);

  VerifiedJwt v = VerifyJwt(token, kKey, At(kNowTp));
  EXPECT_EQ(v.alg, "HS256");
  // The claims must come back byte for byte. VerifyJwt decodes the segment again for this and does
  // not serialize the parsed object, which could change spacing or number spelling.
  EXPECT_EQ(v.claims_json, claims);
  boost::json::object obj = ClaimsObject(v);
  EXPECT_EQ(obj.at("sub").as_string(), "42");
  EXPECT_EQ(obj.at("tv").as_int64(), 3);

  EXPECT_EQ(Refusal(token, At(kNowTp), "another-secret-of-16+"), &kErrJwtSignatureInvalid);
  // Empty keys raise an Error that carries none of the JWT kinds, so these two lines check only
  // the type.
  EXPECT_THROW(SignJwtHs256(claims, ""), Error);
  EXPECT_THROW(VerifyJwt(token, ""), Error);
}

TEST(Jwt, AcceptsOnlyTheHmacAlgorithms) {
  // Without "exp" or "nbf", time plays no part and the outcome depends on the header and MAC
  // alone.
  const std::string claims = R"({"sub":"1"})";
  struct Case {
    const char* header;
    HmacHash mac;
    const ErrorKind* family;      // with kHmacFamily
    const ErrorKind* hs256_only;  // with kHs256Only
  } cases[] = {
      {R"({"alg":"HS256","typ":"JWT"})", HmacHash::kSha256, nullptr, nullptr},
      {R"({"alg":"HS256"})", HmacHash::kSha256, nullptr, nullptr},
      {R"({"alg":"HS384","typ":"JWT"})", HmacHash::kSha384, nullptr, &kErrJwtUnexpectedAlgorithm},
      {R"({"alg":"HS512","typ":"JWT"})", HmacHash::kSha512, nullptr, &kErrJwtUnexpectedAlgorithm},
      // A header naming a weaker or different MAC than the one computed.
      {R"({"alg":"HS512"})", HmacHash::kSha256, &kErrJwtSignatureInvalid,
       &kErrJwtUnexpectedAlgorithm},
      // Key confusion: an asymmetric method "signed" with the shared secret as MAC key.
      {R"({"alg":"RS256","typ":"JWT"})", HmacHash::kSha256, &kErrJwtUnexpectedAlgorithm,
       &kErrJwtUnexpectedAlgorithm},
      {R"({"alg":"ES256"})", HmacHash::kSha256, &kErrJwtUnexpectedAlgorithm,
       &kErrJwtUnexpectedAlgorithm},
      {R"({"alg":"none"})", HmacHash::kSha256, &kErrJwtUnexpectedAlgorithm,
       &kErrJwtUnexpectedAlgorithm},
      {R"({"alg":"hs256"})", HmacHash::kSha256, &kErrJwtUnexpectedAlgorithm,
       &kErrJwtUnexpectedAlgorithm},
      {R"({"alg":"HS256 "})", HmacHash::kSha256, &kErrJwtUnexpectedAlgorithm,
       &kErrJwtUnexpectedAlgorithm},
      {R"({"typ":"JWT"})", HmacHash::kSha256, &kErrJwtUnexpectedAlgorithm,
       &kErrJwtUnexpectedAlgorithm},
      {R"({"alg":256})", HmacHash::kSha256, &kErrJwtUnexpectedAlgorithm,
       &kErrJwtUnexpectedAlgorithm},
  };
  JwtVerifyOptions only256 = At(kNowTp);
  only256.algorithms = JwtAlgorithms::kHs256Only;
  for (const auto& c : cases) {
    // The MAC matches the header in the rows that expect acceptance. In the rows with an
    // unsupported "alg" its value does not matter, because VerifyJwt throws before it computes a
    // MAC.
    std::string token = Craft(c.header, claims, kKey, c.mac);
    EXPECT_EQ(Refusal(token), c.family) << c.header << ": " << Name(Refusal(token));
    // HS384 and HS512 tokens are refused here even with a correct MAC: the option narrows the list
    // of algorithms, and a good signature cannot widen it.
    EXPECT_EQ(Refusal(token, only256), c.hs256_only) << c.header;
  }
  // The unsigned form: "none" with an empty signature segment.
  std::string unsigned_token =
      Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlEncode(claims) + ".";
  // The trailing dot gives the token its three segments, so it passes the segment count and is
  // stopped by the algorithm check, before the empty signature is looked at.
  EXPECT_EQ(Refusal(unsigned_token), &kErrJwtUnexpectedAlgorithm);
}

TEST(Jwt, ChecksTimeClaimsWithoutLeeway) {
  const std::string s = std::to_string(kNow);
  const std::string later = std::to_string(kNow + 1);
  const std::string earlier = std::to_string(kNow - 1);
  // Now is kNow + 0.7 s. An integer "exp" of kNow ties on the whole second and loses on the
  // fraction, so it has expired, while kNow + 0.9 is still ahead. An "nbf" of kNow + 0.7 is
  // exactly now and is accepted, since only a later date is refused. 18446744073709551615 does not
  // fit int64, is parsed as uint64 and counts as the far future.
  struct Case {
    std::string claims;
    const ErrorKind* want;
  } cases[] = {
      {R"({"sub":"1"})", nullptr},  // no "exp": never expires
      {R"({"exp":)" + later + "}", nullptr},
      {R"({"exp":)" + s + "}", &kErrJwtExpired},  // now is 0.7 s past it
      {R"({"exp":)" + earlier + "}", &kErrJwtExpired},
      {R"({"exp":)" + s + ".9}", nullptr},
      {R"({"exp":)" + s + ".5}", &kErrJwtExpired},
      {R"({"exp":-1})", &kErrJwtExpired},
      {R"({"exp":18446744073709551615})", nullptr},
      {R"({"exp":1e300})", nullptr},
      {R"({"exp":")" + later + R"("})", &kErrJwtMalformed},
      {R"({"exp":null})", &kErrJwtMalformed},
      {R"({"nbf":)" + s + "}", nullptr},  // not after now
      {R"({"nbf":)" + later + "}", &kErrJwtNotValidYet},
      {R"({"nbf":)" + s + ".7}", nullptr},
      {R"({"nbf":)" + s + ".8}", &kErrJwtNotValidYet},
      {R"({"nbf":true})", &kErrJwtMalformed},
      {R"({"exp":)" + later + R"(,"nbf":)" + later + "}", &kErrJwtNotValidYet},
      // "iat" is not checked, not even its type.
      {R"({"iat":)" + std::to_string(kNow + 3600) + "}", nullptr},
      {R"({"iat":"yesterday"})", nullptr},
  };
  for (const auto& c : cases) {
    // The signature is genuine, so whatever refusal follows comes from the claims.
    std::string token = SignJwtHs256(c.claims, kKey);
    EXPECT_EQ(Refusal(token), c.want) << c.claims << ": " << Name(Refusal(token));
  }

  // At a whole second, "exp" equal to now has passed and "nbf" equal to now has begun.
  auto whole = At(system_clock::time_point(seconds(kNow)));
  // With no fraction CompareDate returns 0 for both tokens. "exp" is refused at 0 or below, "nbf"
  // only above 0, so the same tie gives opposite results.
  EXPECT_EQ(Refusal(SignJwtHs256(R"({"exp":)" + s + "}", kKey), whole), &kErrJwtExpired);
  EXPECT_EQ(Refusal(SignJwtHs256(R"({"nbf":)" + s + "}", kKey), whole), nullptr);

  // A missing "exp" has its own kind, distinct from an expired one.
  JwtVerifyOptions need_exp = At(kNowTp);
  need_exp.require_exp = true;
  EXPECT_EQ(Refusal(SignJwtHs256(R"({"sub":"1"})", kKey), need_exp), &kErrJwtMissingExpiry);
  EXPECT_EQ(Refusal(SignJwtHs256(R"({"exp":)" + later + "}", kKey), need_exp), nullptr);

  // Without a given time the system clock is used.
  EXPECT_EQ(Refusal(SignJwtHs256(R"({"exp":)" + s + "}", kKey), {}), &kErrJwtExpired);
}

TEST(Jwt, RefusesMalformedTokens) {
  const std::string header = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  // Signs a claims segment exactly as given. Craft would encode it first and so could not put bad
  // base64url behind a valid signature.
  auto signed_with = [&](const std::string& claims_part) {
    std::string input = header + "." + claims_part;
    return input + "." + Base64UrlEncode(HmacSha256(kKey, input));
  };
  std::string good = SignJwtHs256(R"({"sub":"1"})", kKey);
  std::string cases[] = {
      "",
      "..",
      "abc",
      header + "." + Base64UrlEncode("{}"),
      good + ".",
      good + ".x",
      Craft(R"({"alg":"HS256")", "{}", kKey),                   // header not JSON
      Craft(R"(["HS256"])", "{}", kKey),                        // header not an object
      header + "=" + good.substr(header.size()),                // padded segment
      Craft(R"({"alg":"HS256"})", R"("sub")", kKey),            // claims not an object
      Craft(R"({"alg":"HS256"})", "{\"sub\":\"\xff\"}", kKey),  // claims not UTF-8
      signed_with("e30="),                                      // padded claims, valid signature
      signed_with("e3!"),                                       // not base64url, valid signature
      good.substr(0, good.rfind('.') + 1) + "abc$",             // signature not base64url
  };
  // The cases stop at four different checks: segment count, header, signature text and claims. The
  // empty string has no dots, while ".." has three empty segments and fails because an empty
  // header is not JSON. All of them report the same kind, so moving a check does not break this
  // test unless the kind changes.
  for (const auto& t : cases) {
    EXPECT_EQ(Refusal(t), &kErrJwtMalformed) << t << ": " << Name(Refusal(t));
  }
}

TEST(Jwt, ChecksTheSignatureBeforeAnyClaim) {
  // An "exp" of 1 lies one second after the epoch. If claims were read before the signature was
  // checked, the cases would report expiry instead.
  std::string token = SignJwtHs256(R"({"sub":"1","exp":1})", kKey);  // long expired
  size_t dot2 = token.rfind('.');
  std::string sig = token.substr(dot2 + 1);
  std::string head = token.substr(0, token.find('.'));
  std::string forged = head + "." + Base64UrlEncode(R"({"sub":"2","exp":1})") + "." + sig;
  // A 32-byte MAC takes 43 characters. Cutting one leaves 42, which still decode to 31 bytes, so
  // the truncated case fails in the comparison and not as malformed text. The empty signature
  // decodes to nothing and fails on length.
  std::string cases[] = {
      token.substr(0, dot2 + 1) + sig.substr(0, sig.size() - 1),  // truncated
      token.substr(0, dot2 + 1),                                  // empty signature
      forged,                                                     // claims swapped
      Craft(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"1","exp":1})", "wrong key"),
      Craft(R"({"alg":"HS256"})", "not json at all", "wrong key"),
  };
  for (const auto& t : cases) {
    EXPECT_EQ(Refusal(t), &kErrJwtSignatureInvalid) << t << ": " << Name(Refusal(t));
  }
  // The untouched token passes the signature check and then fails on "exp", which shows that the
  // date really is one VerifyJwt refuses.
  EXPECT_EQ(Refusal(token), &kErrJwtExpired);
}

// PyJWT as the other side: it must accept what we sign, and we what it signs.
TEST(Jwt, InteroperatesWithPyJwt) {
  // A missing peer fails the test and does not skip it.
  ASSERT_TRUE(testing::PeerAvailable("jwt")) << "python3-jwt is not installed";
  const std::string key(kKey);
  // PyJWT checks "exp" against its own clock, so the date is an hour ahead of real time and not
  // based on kNow.
  const std::string exp = std::to_string(
      std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 3600);

  std::string ours = SignJwtHs256(R"({"sub":"7","exp":)" + exp + R"(,"tv":2})", key);
  auto r = testing::RunPython(
      "import sys, jwt, json\n"
      "h = jwt.get_unverified_header(sys.argv[1])\n"
      "c = jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'])\n"
      "print(json.dumps([h, c], separators=(',', ':')))\n",
      {ours, key});
  ASSERT_EQ(r.status, 0) << ours;
  // Python dictionaries keep insertion order and the separators add no spaces, so header and
  // claims print in signed order and can be compared as text.
  EXPECT_EQ(r.out, R"([{"alg":"HS256","typ":"JWT"},{"sub":"7","exp":)" + exp + R"(,"tv":2}])");
  r = testing::RunPython(
      "import sys, jwt\n"
      "try:\n"
      "  jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'])\n"
      "except jwt.InvalidSignatureError:\n"
      "  sys.exit(3)\n",
      {ours, "a different secret"});
  // Status 3 is reserved for InvalidSignatureError; another uncaught exception would end Python
  // with status 1.
  EXPECT_EQ(r.status, 3);

  // Arguments are algorithm, key and expiry. The "none" method takes no key, and int() makes "exp"
  // a JSON number, since VerifyJwt refuses a string date as malformed.
  const char* sign =
      "import sys, jwt\n"
      "key = None if sys.argv[1] == 'none' else sys.argv[2]\n"
      "print(jwt.encode({'sub': '9', 'exp': int(sys.argv[3])}, key, algorithm=sys.argv[1]))\n";
  JwtVerifyOptions only256;
  only256.algorithms = JwtAlgorithms::kHs256Only;
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    r = testing::RunPython(sign, {alg, key, exp});
    ASSERT_EQ(r.status, 0) << alg;
    // RunPython has removed print's line feed. Left in place, it would join the signature segment
    // and make the token malformed.
    VerifiedJwt v = VerifyJwt(r.out, kKey);
    EXPECT_EQ(v.alg, alg);
    EXPECT_EQ(ClaimsObject(v).at("sub").as_string(), "9");
    EXPECT_EQ(Refusal(r.out, {}, "not the key"), &kErrJwtSignatureInvalid) << alg;
    EXPECT_EQ(Refusal(r.out, only256),
              std::string(alg) == "HS256" ? nullptr : &kErrJwtUnexpectedAlgorithm);
  }
  r = testing::RunPython(sign, {"none", key, exp});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(Refusal(r.out, {}), &kErrJwtUnexpectedAlgorithm) << r.out;

  // Expiry is enforced on the peer's tokens too, here against the system clock.
  r = testing::RunPython(sign, {"HS256", key, "1"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(Refusal(r.out, {}), &kErrJwtExpired);
}

}  // namespace
}  // namespace tamrel::crypto

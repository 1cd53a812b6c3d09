/*
 * Checks the session tokens from both sides: the exact claims that Issue writes, and what Parse
 * accepts or refuses. Python's jwt module serves as an independent peer that reads our tokens and
 * makes tokens for us. Craft builds the tokens a normal library would not produce, and ParseError
 * reduces the outcome to a message. Tests that depend on exact seconds pass their own time instead
 * of the clock's.
 */
#include "internal/auth/jwt.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/python_peer_test.hpp"

namespace tamrel::auth {
namespace {

using crypto::testing::PeerAvailable;
using crypto::testing::RunPython;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kSecret = "k3y-for-tests-0123456789abcdef!!";

int64_t UnixNow() {
  return std::chrono::floor<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string Segment(const std::string& token, int index) {
  // Index 0 is the header, 1 the claims, 2 the MAC. For the last segment find returns npos, and
  // substr cuts the oversized length at the end of the string. The token must have the segment
  // asked for.
  size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  return token.substr(begin, token.find('.', begin) - begin);
}

// A token signed by hand with any header, claims and MAC.
std::string Craft(std::string_view header, std::string_view claims, std::string_view key = kSecret,
                  crypto::HmacHash hash = crypto::HmacHash::kSha256) {
  // The MAC covers the encoded text with its dot, not the raw JSON. The hash is chosen apart from
  // the header, so a test can let the two disagree.
  std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  return input + "." + crypto::Base64UrlEncode(crypto::Hmac(hash, key, input));
}

// The error Parse throws for `token`, or "" when it accepts it.
std::string ParseError(std::string_view token) {
  try {
    Parse(kSecret, token);
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(Token, ClaimsInFixedOrderCutToTheSecond) {
  // 2023-11-14 10:00:00.7 UTC.
  const int64_t ten = 1699956000;
  // The extra 700 ms must vanish from both "iat" and "exp".
  const auto at = system_clock::time_point(seconds(ten) + milliseconds(700));

  std::string token = Issue(kSecret, 42, 3, at);
  EXPECT_EQ(crypto::Base64UrlDecode(Segment(token, 0)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(crypto::Base64UrlDecode(Segment(token, 1)),
            R"({"sub":"42","exp":1699999200,"iat":1699956000,"tv":3})");  // 22:00:00

  // Version 0 is left out, and reads back as 0.
  token = Issue(kSecret, 7, 0, at);
  EXPECT_EQ(crypto::Base64UrlDecode(Segment(token, 1)),
            R"({"sub":"7","exp":1699999200,"iat":1699956000})");
  // The time is given because a token issued in 2023 would have expired by the real clock.
  TokenClaims c = Parse(kSecret, token, at + seconds(1));
  EXPECT_EQ(c.user_id, 7u);
  EXPECT_EQ(c.token_version, 0u);

  // Valid up to, not including, the second of "exp".
  token = Issue(kSecret, UINT64_MAX, UINT64_MAX, at);
  // One millisecond before "exp" is still accepted; the call with 1699999200 itself is refused.
  c = Parse(kSecret, token, system_clock::time_point(seconds(1699999199) + milliseconds(999)));
  EXPECT_EQ(c.user_id, UINT64_MAX);
  EXPECT_EQ(c.token_version, UINT64_MAX);
  try {
    Parse(kSecret, token, system_clock::time_point(seconds(1699999200)));
    ADD_FAILURE() << "expired token accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrInvalidToken));
    EXPECT_EQ(e.message(), "invalid token");
  }
  EXPECT_THROW(Issue("", 1, 1), Error);
}

TEST(Token, PeerReadsOurTokens) {
  // A missing peer fails the test instead of skipping it, so the check cannot drop out unnoticed.
  ASSERT_TRUE(PeerAvailable("jwt")) << "python3-jwt is not installed";
  const char* script = R"(
import sys, json, jwt
tok, key = sys.argv[1], sys.argv[2]
h = jwt.get_unverified_header(tok)
c = jwt.decode(tok, key, algorithms=["HS256"])
print(h["alg"], c["exp"] - c["iat"], c["sub"], c.get("tv", "absent"), sorted(c))
)";
  // Taken before any token is issued, as the lower bound for the "iat" read back further down.
  const int64_t before = UnixNow();
  auto r = RunPython(script, {Issue(kSecret, 42, 3), std::string(kSecret)});
  ASSERT_EQ(r.status, 0) << r.out;
  // 43200 is 12 h in seconds, and the sorted names show that no other claim was written.
  EXPECT_EQ(r.out, "HS256 43200 42 3 ['exp', 'iat', 'sub', 'tv']");

  r = RunPython(script, {Issue(kSecret, 5, 0), std::string(kSecret)});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "HS256 43200 5 absent ['exp', 'iat', 'sub']");

  // "iat" is the issue time.
  r = RunPython(
      "import sys, jwt; print(jwt.decode(sys.argv[1], sys.argv[2], "
      "algorithms=['HS256'])['iat'])",
      {Issue(kSecret, 1, 1), std::string(kSecret)});
  ASSERT_EQ(r.status, 0);
  const int64_t iat = std::stoll(r.out);
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, UnixNow());

  // A token signed with another secret is refused by the peer too.
  r = RunPython(script, {Issue("another-secret-0123456789", 1, 1), std::string(kSecret)});
  // The uncaught exception of jwt.decode ends the script with a non-zero status.
  EXPECT_NE(r.status, 0);
}

TEST(Token, PeerTokensOfTheHmacFamilyAreAccepted) {
  ASSERT_TRUE(PeerAvailable("jwt")) << "python3-jwt is not installed";
  // Ten minutes ahead leaves ample time for the Python runs.
  const std::string exp = std::to_string(UnixNow() + 600);
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto r = RunPython(
        "import sys, jwt; print(jwt.encode({'sub': '77', 'exp': int(sys.argv[3]), 'tv': 9}, "
        "sys.argv[1], algorithm=sys.argv[2]))",
        {std::string(kSecret), alg, exp});
    ASSERT_EQ(r.status, 0) << alg;
    TokenClaims c = Parse(kSecret, r.out);
    EXPECT_EQ(c.user_id, 77u) << alg;
    EXPECT_EQ(c.token_version, 9u) << alg;
    // One more character spoils the MAC in each case: for HS256 it grows from 43 to 44 characters,
    // which decode to 33 bytes instead of 32, and for HS384 the 65 characters are no valid
    // base64url length.
    EXPECT_EQ(ParseError(r.out + "x"), "invalid token") << alg;
  }
}

TEST(Token, EveryVerificationFailureIsInvalidToken) {
  ASSERT_TRUE(PeerAvailable("jwt")) << "python3-jwt is not installed";
  const std::string later = std::to_string(UnixNow() + 600);
  // One second in the past is enough, as no leeway is granted.
  const std::string earlier = std::to_string(UnixNow() - 1);
  auto peer = [&](const std::string& code) {
    auto r = RunPython("import sys, jwt\n" + code, {std::string(kSecret), later});
    // ASSERT_EQ cannot stand here, since it returns without a value and this lambda returns a
    // string.
    EXPECT_EQ(r.status, 0) << code;
    return r.out;
  };
  const std::string none =
      peer("print(jwt.encode({'sub': '1', 'exp': int(sys.argv[2])}, None, algorithm='none'))");
  const std::string rs256 = peer(R"(
from cryptography.hazmat.primitives.asymmetric import rsa
k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
print(jwt.encode({'sub': '1', 'exp': int(sys.argv[2])}, k, algorithm='RS256')))");

  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // The baseline: the check after the loop shows that it is accepted, so a crafted case is refused
  // for its own flaw and not for the way Craft builds it.
  const std::string good = Craft(header, R"({"sub":"1","exp":)" + later + "}");
  std::string tampered = good;
  // Changes the third character of the claims segment, here "J" to "K", while the MAC stays that
  // of the old text.
  tampered[tampered.find('.') + 3] ^= 1;

  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"alg none", none},
      {"RS256", rs256},
      {"RS256 header with an HMAC under the secret",
       Craft(R"({"alg":"RS256","typ":"JWT"})", R"({"sub":"1","exp":)" + later + "}")},
      {"header without alg", Craft(R"({"typ":"JWT"})", R"({"sub":"1"})")},
      {"another secret", Craft(header, R"({"sub":"1"})", "another-secret-0123456789")},
      {"MAC smaller than the header says",
       Craft(R"({"alg":"HS512"})", R"({"sub":"1"})", kSecret, crypto::HmacHash::kSha256)},
      {"tampered claims", tampered},
      {"expired", Craft(header, R"({"sub":"1","exp":)" + earlier + "}")},
      {"not valid yet", Craft(header, R"({"sub":"1","nbf":)" + later + "}")},
      {"exp not a number", Craft(header, R"({"sub":"1","exp":"soon"})")},
      {"iat not a number", Craft(header, R"({"sub":"1","iat":"then"})")},
      {"sub not a string", Craft(header, R"({"sub":1})")},
      {"tv negative", Craft(header, R"({"sub":"1","tv":-1})")},
      {"tv fractional", Craft(header, R"({"sub":"1","tv":1.5})")},
      {"tv text", Craft(header, R"({"sub":"1","tv":"2"})")},
      {"aud of numbers", Craft(header, R"({"sub":"1","aud":[1]})")},
      {"claims not an object", Craft(header, R"(["sub"])")},
      {"two segments", good.substr(0, good.rfind('.'))},
      {"empty", ""},
      {"garbage", "a.b.c"},
  };
  for (const auto& c : cases) {
    // An accepted token yields "" and so fails here; the try block below needs no failure line of
    // its own and only checks the error's kind.
    EXPECT_EQ(ParseError(c.token), "invalid token") << c.what;
    try {
      Parse(kSecret, c.token);
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrInvalidToken)) << c.what;
    }
  }
  EXPECT_EQ(ParseError(good), "");
  // No "exp": the token does not expire.
  EXPECT_EQ(Parse(kSecret, Craft(header, R"({"sub":"12"})"),
                  system_clock::now() + std::chrono::hours(24 * 365 * 50))
                .user_id,
            12u);
}

TEST(Token, GenuineTokenWithoutANumericSubjectFailsWithTheConversion) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  for (const char* claims :
       {R"({"sub":"abc"})", R"({"sub":"-1"})", R"({"sub":"18446744073709551616"})", R"({})"}) {
    // The signatures are good, so the error must come from reading "sub". 18446744073709551616 is
    // 2^64, one more than fits, and {} leaves the subject empty.
    try {
      Parse(kSecret, Craft(header, claims));
      ADD_FAILURE() << claims << " accepted";
    } catch (const Error& e) {
      EXPECT_FALSE(errors::Is(e, kErrInvalidToken)) << claims;
      EXPECT_NE(e.message(), "invalid token") << claims;
    }
  }
  // 2^64 - 1, the largest id, still passes.
  EXPECT_EQ(Parse(kSecret, Craft(header, R"({"sub":"18446744073709551615"})")).user_id, UINT64_MAX);
}

}  // namespace
}  // namespace tamrel::auth

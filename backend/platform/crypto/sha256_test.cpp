/*
 * Checks the one-shot and streaming digests, the HMACs and the constant-time comparison against
 * published vectors and small tables. HexEncode makes the raw digests readable, so a fault there
 * would show up here as well.
 */
#include "platform/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"

namespace tamrel::crypto {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamingMatchesOneShotAndRestartsAfterFinish) {
  // FIPS 180-2's million "a": pieces of uneven size cross the 64-byte block boundaries.
  const std::string million(1000000, 'a');
  const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  Sha256Hasher h;
  size_t at = 0, step = 1;
  while (at < million.size()) {
    // The last piece is cut to what remains, so the pieces add up to exactly one million bytes.
    size_t n = std::min(step, million.size() - at);
    h.Update(std::string_view(million).substr(at, n));
    at += n;
    // Yields sizes 1, 4, 13, 40, 121, 364, 72 and so on, between 1 and 1021, so piece ends fall at
    // many offsets within a block.
    step = step * 3 % 1021 + 1;
  }
  EXPECT_EQ(HexEncode(h.Finish()), want);
  EXPECT_EQ(HexEncode(Sha256(million)), want);

  // The same hasher is used again; any state left from the million bytes would change this digest.
  h.Update("abc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
  // Finish has already reset h, so the context that moves over is empty but ready, and gives the
  // digest of no data.
  Sha256Hasher moved = std::move(h);
  EXPECT_EQ(moved.Finish(), Sha256(""));
}

TEST(Hmac, Rfc4231Vectors) {
  // Test case 2: a short key.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(Hmac(HmacHash::kSha384, "Jefe", "what do ya want for nothing?")),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
            "8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(HexEncode(Hmac(HmacHash::kSha512, "Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // Test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is a key (all zero bytes), not an error.
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTimeEquals, ComparesWholeContentAndLength) {
  // The differences sit in the first byte, the last byte and the length. The pair with a zero byte
  // is built with an explicit length, because a plain literal would end at the zero and make both
  // sides equal.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace tamrel::crypto

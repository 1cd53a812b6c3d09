#include "platform/crypto/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/base/error.hpp"

namespace tamrel::crypto {
namespace {

TEST(Random, BytesAndHexHaveTheAskedSizeAndDiffer) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));

  std::string hex = RandomHex(16);
  ASSERT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_NE(hex, RandomHex(16));
}

TEST(Random, BelowStaysInRangeAndReachesEveryValue) {
  EXPECT_THROW(RandomBelow(0), Error);
  EXPECT_EQ(RandomBelow(1), 0u);
  std::vector<int> seen(56);
  for (int i = 0; i < 5600; ++i) {
    uint64_t v = RandomBelow(56);
    ASSERT_LT(v, 56u);
    ++seen[v];
  }
  // Expected 100 each; a value missing or drawn 3x too often means a broken draw.
  for (int i = 0; i < 56; ++i) {
    EXPECT_GT(seen[i], 30) << i;
    EXPECT_LT(seen[i], 300) << i;
  }
  // A bound just above half the range forces rejections; results still stay below it.
  const uint64_t big = (UINT64_MAX / 2) + 2;
  for (int i = 0; i < 64; ++i) ASSERT_LT(RandomBelow(big), big);
}

}  // namespace
}  // namespace tamrel::crypto

/*
 * Pins down the version rules with tables of texts: how each one splits into fields, which are
 * refused and with what message, and how pairs are ordered. The texts go straight to the parsing
 * and comparing functions, with no files or shared state, so the tests can run in any order. A new
 * rule usually needs just a new row; SCOPED_TRACE names the failing one.
 */
#include "internal/upgrade/version.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"

namespace tamrel::upgrade {
namespace {

// "rc-1" ends in digits but has no "-g" part, so the whole suffix stays a pre-release. The last
// row shows that leading zeros and capital hex digits are accepted.
TEST(VersionTest, ParsesBothSuffixForms) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    uint64_t build;
  } cases[] = {
      {"v0.0.14", 0, 0, 14, "", 0},
      {"v1.2.3-rc.1", 1, 2, 3, "rc.1", 0},
      {"v1.2.3-5-g1a2b3c", 1, 2, 3, "", 5},
      {"v1.2.3-rc.1-5-g1a2b3c-dirty", 1, 2, 3, "rc.1", 5},
      {"v1.2.3-rc-1", 1, 2, 3, "rc-1", 0},
      {"v01.002.3-7-gABCdef", 1, 2, 3, "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Version v = ParseVersion(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.pre_release, c.pre);
    EXPECT_EQ(v.build_count, c.build);
  }
}

// The last row has the right form, but twenty nines exceed the 64-bit maximum of about 1.8e19, so
// it gets the suffix message rather than the one about the three numbers.
TEST(VersionTest, RefusesMalformedTextsQuotingThem) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1.2.3", "version \"1.2.3\" must start with v"},
      {"V1.2.3", "version \"V1.2.3\" must start with v"},
      {"", "version \"\" must start with v"},
      {"v", "version \"v\" is not vMAJOR.MINOR.PATCH"},
      {"v1.2", "version \"v1.2\" is not vMAJOR.MINOR.PATCH"},
      {"v1.2.3.4", "version \"v1.2.3.4\" is not vMAJOR.MINOR.PATCH"},
      {"v1.x.3", "version \"v1.x.3\" is not vMAJOR.MINOR.PATCH"},
      {"v1..3", "version \"v1..3\" is not vMAJOR.MINOR.PATCH"},
      {"v1.2.3-99999999999999999999-gabc",
       "version \"v1.2.3-99999999999999999999-gabc\" has invalid git describe suffix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseVersion(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The yes-or-no check has to refuse the same texts that throw.
    EXPECT_FALSE(IsValidVersion(c.text));
  }
}

// Pre-releases compare as text, which puts rc.10 before rc.9, while build counts compare as
// numbers, which puts 4 before 12. A count of 0 equals the plain release, and different hashes
// with the same count are equal.
TEST(VersionTest, OrdersNumbersThenReleaseThenPreReleaseThenBuildCount) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.9.0", "v1.10.0", -1},
      {"v1.2.3-rc.1", "v1.2.3", -1},
      {"v1.2.3-beta", "v1.2.3-rc.1", -1},
      {"v1.2.3-rc.10", "v1.2.3-rc.9", -1},
      {"v1.2.3", "v1.2.3-4-gabc1234", -1},
      {"v1.2.3-4-gabc1234", "v1.2.3-12-gabc1234", -1},
      {"v1.2.3-4-gabc1234", "v1.2.3-4-gfff0000-dirty", 0},
      {"v1.2.3-0-gabc1234", "v1.2.3", 0},
      {"v1.2.3-rc.1-7-gabc1234", "v1.2.3", -1},
      {"v1.2.3-rc.1-7-gabc1234", "v1.2.3-rc.2", -1},
      {"v2.0.0", "v1.99.99", 1},
      {"v0.0.14", "v0.0.14", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    // Swapping the sides must flip the sign, so each row also tests the opposite direction; equal
    // pairs stay 0.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
}

// Both texts are bad in different ways, so the message shows which one was parsed first.
TEST(VersionTest, CompareReportsTheFirstBadText) {
  try {
    CompareVersions("v1.0", "x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "version \"v1.0\" is not vMAJOR.MINOR.PATCH");
  }
}

}  // namespace
}  // namespace tamrel::upgrade

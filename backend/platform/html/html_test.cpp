/*
 * Checks the decoder against a table of inputs and expected UTF-8 texts, then checks the reference
 * table itself. The second test guards what the first relies on, since lookup is a binary search
 * over that table.
 */
#include "platform/html/html.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/html/named_references.hpp"

namespace tamrel::html {
namespace {

// Covers both outcomes of each decoder: a replacement, and an ampersand kept because no name or
// digit follows.
TEST(UnescapeString, DecodesLikeAnHTML5Parser) {
  const std::pair<std::string, std::string> cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;p&gt;", "<p>"},
      {"&lt&gt", "<>"},                                  // legacy names stand without ";"
      {"&ampx", "&x"},
      {"&notit;", "\u00ACit;"},                          // the longest known name wins
      {"&nbsp;x", "\u00A0x"},
      {"&NotEqualTilde;", "\u2242\u0338"},               // two code points
      {"&CounterClockwiseContourIntegral;", "\u2233"},   // the longest name
      {"&Amp; &unknown; & &;", "&Amp; &unknown; & &;"},  // no reference: kept as written
      {"&#65&#x42;c&#X43;", "ABcC"},
      {"&#x1F600;", "\U0001F600"},
      {"&#x80;&#150;&#x81;", "\u20AC\u2013\u0081"},      // C1 range through Windows-1252
      {"&#0;|&#xD800;|&#99999999999999999999999;", "\uFFFD|\uFFFD|\uFFFD"},
      {"&#x;&#;&#", "&#x;&#;&#"},
      {"100%", "100%"},
      {"中文&hellip;", "中文\u2026"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnescapeString(in), want) << in;
}

TEST(NamedReferences, HoldTheWholeHTML5TableInSearchOrder) {
  // Stops the test at once if the count is off, before the loop walks the table.
  ASSERT_EQ(kNamedReferenceCount, 2231u);
  std::set<std::string> names;
  for (size_t i = 0; i < kNamedReferenceCount; ++i) {
    names.insert(kNamedReferences[i].name);
    if (i > 0) {
      // Strictly less, so neighbours that are equal fail as well as those out of order; either
      // would break the lookup.
      EXPECT_LT(std::string(kNamedReferences[i - 1].name), std::string(kNamedReferences[i].name));
    }
  }
  EXPECT_EQ(names.size(), kNamedReferenceCount);
}

}  // namespace
}  // namespace tamrel::html

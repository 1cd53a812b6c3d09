/*
 * Checks the path rule for archive entry names from both sides, with one table of accepted names
 * and their cleaned form and one of refused names. The refused table compares whole messages, so
 * it also fixes how QuoteName escapes a name.
 */
#include "platform/tar/entry_name.hpp"

#include <gtest/gtest.h>

namespace tamrel::tar {
namespace {

TEST(CheckEntryName, AcceptsNamesThatStayInsideAndGivesTheirCleanForm) {
  // Only a whole element of ".." climbs, so "..a/b.." passes unchanged.
  struct Case {
    const char* name;
    const char* clean;
  } cases[] = {
      {"db/tamrel.db", "db/tamrel.db"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a//b/", "a/b"},
      {"./manifest.json", "manifest.json"},
      {"data/uploads/报告 (1).pdf", "data/uploads/报告 (1).pdf"},
      {"..a/b..", "..a/b.."},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckEntryName(c.name), c.clean) << c.name;
}

TEST(CheckEntryName, RefusesNamesThatEscapeOrReplaceTheFolder) {
  // "//x" is refused although repeated slashes collapse elsewhere, because the leading slash is
  // checked first. The last name covers three escapes at once: newline, a byte that is not UTF-8,
  // and a quote.
  struct Case {
    std::string name;
    const char* message;
  } cases[] = {
      {"../x", "archive entry \"../x\" has an unsafe path"},
      {"/x", "archive entry \"/x\" has an unsafe path"},
      {"a/../../x", "archive entry \"a/../../x\" has an unsafe path"},
      {"a\\b", "archive entry \"a\\\\b\" has an unsafe path"},
      {"..", "archive entry \"..\" has an unsafe path"},
      {"a/b/../../..", "archive entry \"a/b/../../..\" has an unsafe path"},
      {"", "archive entry \"\" has an unsafe path"},
      {".", "archive entry \".\" has an unsafe path"},
      {"a/..", "archive entry \"a/..\" has an unsafe path"},
      {"//x", "archive entry \"//x\" has an unsafe path"},
      {"../\n\xff\"", "archive entry \"../\\n\\xff\\\"\" has an unsafe path"},
  };
  for (const auto& c : cases) {
    try {
      CheckEntryName(c.name);
      // Records the failure without leaving the test, so the remaining names are still tried.
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrUnsafeEntryName));
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tamrel::tar

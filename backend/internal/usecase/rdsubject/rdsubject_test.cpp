/*
 * Checks the subject lookups and the carry-over exclusion on a migrated database seeded with the
 * standard subjects, once per backend. Tests add organisation rows beside the seeded system rows,
 * then compare whole code lists, so both order and content count.
 */
#include "internal/usecase/rdsubject/rdsubject.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/seed/seed.hpp"

namespace tamrel::rdsubject {
namespace {

using database::testing::MigratedTest;
using model::AccountSubject;
using Codes = std::vector<std::string>;

class RDSubjectTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    seed::EnsureStandardSubjects(ctx_, *db_);
  }
  // Adds one subject and returns its new id; no organisation makes it a system-wide row. The level
  // is 2 with a parent and 1 without.
  uint64_t Add(std::optional<uint64_t> org, std::string code, std::string name,
               std::optional<uint64_t> parent = std::nullopt) {
    AccountSubject s;
    s.org_id = org;
    s.code = std::move(code);
    s.name = std::move(name);
    s.parent_id = parent;
    s.level = parent ? 2 : 1;
    orm::Create(ctx_, *db_, s);
    return s.id;
  }
};

TEST_P(RDSubjectTest, RootCodesOrganisationFirstTrimmedOnce) {
  EXPECT_EQ(RootCodes(ctx_, *db_, std::nullopt), Codes{"4301"});
  Add(7, "4301", "研发支出");     // the same code as the system root
  Add(8, " 5301 ", "研发支出");   // another code, stored with spaces
  Add(8, "6301", "研发支出 ");    // a trailing space: no root
  // Organisation 7's 4301 and the system's 4301 collapse into one entry.
  EXPECT_EQ(RootCodes(ctx_, *db_, 7), Codes{"4301"});
  // 5301 comes first although 4301 is the lower code, because organisation rows precede system
  // rows. 6301 is missing since its name ends in a blank.
  EXPECT_EQ(RootCodes(ctx_, *db_, 8), (Codes{"5301", "4301"}));
  EXPECT_EQ(RootCodes(ctx_, *db_, 9), Codes{"4301"});
}

TEST_P(RDSubjectTest, KeywordCodesAndCarryoverExclusionOnTheSeededTree) {
  const Codes roots = RootCodes(ctx_, *db_, 1);
  EXPECT_EQ(CodesByNameKeyword(ctx_, *db_, 1, roots, " 结转 "), (Codes{"43010108", "43010208"}));
  EXPECT_EQ(CodesByNameKeyword(ctx_, *db_, 1, roots, "人员人工费用"), (Codes{"43010101", "43010201"}));
  EXPECT_TRUE(CodesByNameKeyword(ctx_, *db_, 1, {}, "结转").empty());
  EXPECT_TRUE(CodesByNameKeyword(ctx_, *db_, 1, roots, "  ").empty());

  // The first three go: 43010108 and 43010208 are carry-over codes, and 4301010801 begins with
  // 43010108. 43010107 is a sibling and 1001 lies outside the root, so both stay.
  for (const char* code : {"43010108", "4301010801", "43010208", "43010107", "1001"}) {
    model::JournalEntry e;
    e.org_id = 1;
    e.account_code = code;
    orm::Create(ctx_, *db_, e);
  }
  auto q = orm::From<model::JournalEntry>(ctx_, *db_).Order("id asc");
  ExcludeCarryoverSubjects(ctx_, *db_, 1, roots, q, "account_code");
  EXPECT_EQ(q.Pluck<std::string>("account_code"), (Codes{"43010107", "1001"}));

  // Without any carry-over subject the query is left as it was.
  db_->Exec(ctx_, "DELETE FROM account_subjects WHERE name = '结转'");
  // The roots are still given, so the lookup does run; it finds no codes, and all five entries are
  // counted.
  auto all = orm::From<model::JournalEntry>(ctx_, *db_);
  ExcludeCarryoverSubjects(ctx_, *db_, 1, roots, all, "account_code");
  EXPECT_EQ(all.Count(), 5);
}

INSTANTIATE_TEST_SUITE_P(Backends, RDSubjectTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::rdsubject

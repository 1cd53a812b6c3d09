/*
 * Runs the subject use case against each migrated test backend, with the standard subjects seeded
 * first. The cases cover the scope of the listing, the derivation of levels and the numbering of
 * children, with rows of other organisations added to show that they stay out.
 */
#include "internal/usecase/accountsubjectcrud/accountsubjectcrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/seed/seed.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::accountsubjectcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using model::AccountSubject;

class AccountSubjectCrudTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp only leaves that function, so this one must stop too before it uses
    // db_.
    if (IsSkipped()) return;
    seed::EnsureStandardSubjects(ctx_, *db_);
    uc_ = std::make_unique<AccountSubjectCrud>(*db_);
  }
  uint64_t IDOf(const std::string& code) {
    // Asks for the system-wide row, so an organisation's subject with the same code cannot be
    // picked.
    return orm::From<AccountSubject>(ctx_, *db_).Where("code = ? AND org_id IS NULL", code).First().id;
  }
  std::unique_ptr<AccountSubjectCrud> uc_;
};

TEST_P(AccountSubjectCrudTest, ListsTheScopeInCodeOrder) {
  EXPECT_TRUE(uc_->FindAccountSubjects(ctx_, std::nullopt).empty());
  std::vector<AccountSubject> rows = uc_->FindAccountSubjects(ctx_, 3);
  ASSERT_EQ(rows.size(), 24u);
  // Codes sort as text, which puts "4301" before the longer "430101".
  EXPECT_EQ((std::vector<std::string>{rows[0].code, rows[1].code, rows[2].code}),
            (std::vector<std::string>{"1001", "4301", "430101"}));
  uc_->CreateAccountSubject(ctx_, {3, 9, "430101099", "本公司", IDOf("430101"), 0});
  uc_->CreateAccountSubject(ctx_, {4, 9, "9", "别家", std::nullopt, 0});
  // Two subjects were added, but the one of organisation 4 is outside the scope of 3: 24 + 1 = 25.
  EXPECT_EQ(uc_->FindAccountSubjects(ctx_, 3).size(), 25u);
}

TEST_P(AccountSubjectCrudTest, CreateDerivesTheLevelInsideTheScope) {
  const uint64_t parent = IDOf("43010201");  // level 3
  struct Case {
    std::optional<uint64_t> parent;
    int level;
    // A level of 0 under the level 3 parent gives 3 + 1 = 4; an explicit 7 is kept; 0 or -2
    // without a parent gives 1.
    int stored;
  } cases[] = {{parent, 0, 4}, {std::nullopt, 0, 1}, {parent, 7, 7}, {std::nullopt, -2, 1}};
  for (const Case& k : cases) {
    AccountSubject s = uc_->CreateAccountSubject(ctx_, {5, 9, " X1 ", "加班费", k.parent, k.level});
    EXPECT_EQ(s.level, k.stored);
    EXPECT_EQ(s.code, " X1 ");  // stored as given
    EXPECT_NE(s.id, 0u);
  }
  AccountSubject other = uc_->CreateAccountSubject(ctx_, {6, 9, "77", "别家", std::nullopt, 0});
  EXPECT_EQ(Refusal([&] { uc_->CreateAccountSubject(ctx_, {5, 9, "7701", "下级", other.id, 0}); }),
            "record not found");
  // Without an organisation the subject of organisation 6 is out of reach as well.
  EXPECT_EQ(Refusal([&] { uc_->CreateAccountSubject(ctx_, {std::nullopt, 9, "7701", "x", other.id, 0}); }),
            "record not found");
}

TEST_P(AccountSubjectCrudTest, ChildCodesGoOnPastNinetyNine) {
  const uint64_t parent = IDOf("43010201");
  EXPECT_EQ(NextChildSubjectCode(ctx_, *db_, 5, parent), "4301020101");
  auto add = [&](std::optional<uint64_t> org, const std::string& code) {
    AccountSubject s;
    s.org_id = org;
    s.code = code;
    s.parent_id = parent;
    orm::Create(ctx_, *db_, s);
  };
  add(5, "4301020107");
  add(5, "43010201AB");    // no number: ignored
  add(6, "4301020150");    // another organisation: not seen
  EXPECT_EQ(NextChildSubjectCode(ctx_, *db_, 5, parent), "4301020108");
  // A system-wide child counts in the scope of organisation 5, so its 99 makes the next tail 100.
  add(std::nullopt, "4301020199");
  EXPECT_EQ(NextChildSubjectCode(ctx_, *db_, 5, parent), "43010201100");
  add(5, "43010201100");
  // Tails compare as numbers: 100 beats 99 here, although "100" sorts before "99" as text.
  EXPECT_EQ(NextChildSubjectCode(ctx_, *db_, 5, parent), "43010201101");
  EXPECT_EQ(Refusal([&] { NextChildSubjectCode(ctx_, *db_, 5, 999999); }),
            "生成下级科目号失败：缺少父级科目");
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountSubjectCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::accountsubjectcrud

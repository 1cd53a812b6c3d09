/*
 * Checks the text normalisation on its own and then the mapping use case on each test backend with
 * seeded standard subjects. The database cases follow one mapping through saving, replacing and
 * emptying, and try the refusals in between. Later steps build on rows stored by earlier ones, so
 * their order matters.
 */
#include "internal/usecase/accountsubjectmappingcrud/accountsubjectmappingcrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/seed/seed.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::accountsubjectmappingcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using Items = std::vector<MappedSubject>;

// Each row gives one input with its code form and its path form. They differ on purpose: a code
// loses its white space and keeps its separators, while a path turns separators into "-" and keeps
// single spaces inside a level.
TEST(NormalizeTest, HalfWidthTableNotCompatibilityForms) {
  struct Case {
    const char* in;
    const char* code;
    const char* path;
  } cases[] = {
      {"６６０２　０１", "660201", "6602 01"},
      {" 管理费用／工资＞研发 ", "管理费用/工资>研发", "管理费用-工资-研发"},
      {"管理费用——工资", "管理费用——工资", "管理费用-工资"},
      {"研发  支出 | 人工\\ 加班 → 夜班", "研发支出|人工\\加班→夜班", "研发 支出-人工-加班-夜班"},
      {"ＡＢｃ－１", "ABc-1", "ABc-1"},
      // Outside U+FF01..U+FF5E nothing changes: no NFKC (the circled digit, the
      // half-width katakana and the superscript stay).
      {"①ｶ²", "①ｶ²", "①ｶ²"},
      {"", "", ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(NormalizeSubjectCode(k.in), k.code) << k.in;
    EXPECT_EQ(NormalizeSubject(k.in), k.path) << k.in;
  }
  // The first character is the ideographic space U+3000; "！" and "～" are the two ends of the
  // converted range, U+FF01 and U+FF5E.
  EXPECT_EQ(toHalfWidth("　！～"), " !~");
}

TEST(NormalizeTest, ItemsKeepOrderDropRepeatsAndNameTheHalfBlankOne) {
  // The first two items differ only in width and separator, so they become the same pair and the
  // second is dropped; the blank last one is skipped without an error.
  EXPECT_EQ(normalizeMappedSubjects({{"６６０２", "管理费用／工资"}, {"6602", "管理费用-工资"},
                                     {"6602", "管理费用-社保"}, {" ", " "}}),
            (Items{{"6602", "管理费用-工资"}, {"6602", "管理费用-社保"}}));
  // The blank first item is skipped but still counted, hence position 2.
  EXPECT_EQ(Refusal([] { normalizeMappedSubjects({{"", ""}, {"6602", " "}}); }),
            "第 2 条明细的科目编号与科目全路径都必须填写");
  EXPECT_EQ(Refusal([] { normalizeMappedSubjects({{"", "x"}}); }),
            "第 1 条明细的科目编号与科目全路径都必须填写");
}

class MappingTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base class may have skipped the test, and then db_ must not be used.
    if (IsSkipped()) return;
    seed::EnsureStandardSubjects(ctx_, *db_);
    uc_ = std::make_unique<AccountSubjectMappingCrud>(*db_);
  }
  uint64_t IDOf(const std::string& code) {
    return orm::From<model::AccountSubject>(ctx_, *db_).Where("code = ?", code).First().id;
  }
  std::unique_ptr<AccountSubjectMappingCrud> uc_;
};

TEST_P(MappingTest, ListsEveryStandardSubjectWithItsPath) {
  std::vector<MappingRow> rows = uc_->FindMappings(ctx_, 1);
  // The seed gives 24 system-wide subjects; 1001, 4301, 430101 and 430102 are no mapping targets,
  // which leaves 20.
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0].standard_subject_code, "43010101");
  EXPECT_EQ(rows[0].standard_subject_path, "研发支出-资本化支出-人员人工费用");
  EXPECT_TRUE(rows[0].mapped_subjects.empty());
  EXPECT_FALSE(rows[0].updated_at);
  EXPECT_EQ(rows[7].standard_subject_path, "研发支出-资本化支出-委托研发-委托境外机构");
  // Organisation 0 stands for no organisation, and the system-wide subjects remain.
  EXPECT_TRUE(uc_->FindMappings(ctx_, 0).size() == 20u);  // system roots only

  uc_->SaveMappings(ctx_, 1, 3, IDOf("43010201"), {{"6602", "管理费用-工资"}});
  rows = uc_->FindMappings(ctx_, 1);
  auto it = std::find_if(rows.begin(), rows.end(),
                         [](const MappingRow& r) { return r.standard_subject_code == "43010201"; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->mapped_subjects, (Items{{"6602", "管理费用-工资"}}));
  EXPECT_TRUE(it->updated_at);
  EXPECT_TRUE(uc_->FindMappings(ctx_, 2)[0].mapped_subjects.empty());  // per organisation
}

TEST_P(MappingTest, SaveNormalisesRefusesConflictsAndDeletesWhenEmpty) {
  const uint64_t expensed = IDOf("43010201"), capitalised = IDOf("43010101");
  EXPECT_EQ(uc_->SaveMappings(ctx_, 1, 3, expensed, {{"６６０２　０１", " 管理费用／工资＞研发 "}}),
            (Items{{"660201", "管理费用-工资-研发"}}));
  // Another code with the same path is enough for a conflict; the next case has the same code with
  // another path.
  EXPECT_EQ(Refusal([&] { uc_->SaveMappings(ctx_, 1, 3, capitalised, {{"9", "管理费用-工资-研发"}}); }),
            "映射科目[管理费用-工资-研发]已属于[研发支出-费用化支出-人员人工费用]，请先在那边删除");
  EXPECT_EQ(Refusal([&] { uc_->SaveMappings(ctx_, 1, 3, capitalised, {{"660201", "别的"}}); }),
            "科目编号[660201]已属于[研发支出-费用化支出-人员人工费用]，请先在那边删除");
  // Another organisation, and the holder itself, may save the same items.
  EXPECT_EQ(uc_->SaveMappings(ctx_, 2, 3, capitalised, {{"660201", "管理费用-工资-研发"}}).size(), 1u);
  // Saving again for the holder replaces its items, so the count below is still one row for the
  // organisation.
  EXPECT_EQ(uc_->SaveMappings(ctx_, 1, 4, expensed, {{"660201", "管理费用-工资-研发"}, {"660202", "x"}}).size(), 2u);
  EXPECT_EQ(orm::From<model::AccountSubjectMapping>(ctx_, *db_).Where("org_id = 1").Count(), 1);

  // 430102 and 4301 lie above level 3, and 1001 lies outside the R&D roots.
  for (const char* code : {"430102", "1001", "4301"}) {
    EXPECT_EQ(Refusal([&] { uc_->SaveMappings(ctx_, 1, 3, IDOf(code), {{"1", "a"}}); }),
              "只能映射研发支出下的三级及以下费用科目") << code;
  }
  // Right parent, level and code prefix, but owned by organisation 9, so only the scope can refuse
  // it for organisation 1.
  model::AccountSubject foreign;
  foreign.org_id = 9;
  foreign.code = "4301020199";
  foreign.name = "别家";
  foreign.level = 4;
  foreign.parent_id = expensed;
  orm::Create(ctx_, *db_, foreign);
  EXPECT_EQ(Refusal([&] { uc_->SaveMappings(ctx_, 1, 3, foreign.id, {{"1", "a"}}); }),
            "只能映射研发支出下的三级及以下费用科目");
  // The missing organisation is reported although the empty list would otherwise ask for a delete.
  EXPECT_EQ(Refusal([&] { uc_->SaveMappings(ctx_, 0, 3, expensed, {}); }), "缺少公司信息");
  EXPECT_EQ(Refusal([&] { uc_->SaveMappings(ctx_, 1, 3, expensed, {{"", ""}, {"6", ""}}); }),
            "第 2 条明细的科目编号与科目全路径都必须填写");

  // An item of blanks normalises to nothing, which deletes the stored row, as the count of 0
  // shows.
  EXPECT_TRUE(uc_->SaveMappings(ctx_, 1, 3, expensed, {{" ", ""}}).empty());
  EXPECT_EQ(orm::From<model::AccountSubjectMapping>(ctx_, *db_).Where("org_id = 1").Count(), 0);
  uc_->DeleteMappings(ctx_, 1, 424242);  // nothing to delete is no error
  EXPECT_EQ(Refusal([&] { uc_->DeleteMappings(ctx_, 0, expensed); }), "缺少公司信息");
}

INSTANTIATE_TEST_SUITE_P(Backends, MappingTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::accountsubjectmappingcrud

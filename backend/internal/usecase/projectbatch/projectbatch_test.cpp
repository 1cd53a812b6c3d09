/*
 * Tests the batch number rules first as plain functions and then through UseCase on the database
 * backends. The database test is one running story: numbers generated early decide which
 * sequences, clashes and lists are expected later, so its steps cannot be reordered freely.
 */
#include "internal/usecase/projectbatch/projectbatch.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"

namespace tamrel::projectbatch {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

TEST(BatchRulesTest, PrefixYearAndFreeRanges) {
  EXPECT_EQ(normalizePrefix(" sn "), "SN");
  EXPECT_EQ(normalizePrefix("Sc"), "SC");
  EXPECT_EQ(normalizeYear(" 07 "), "07");
  // Blanks are trimmed only at the ends, so "S N" stays invalid.
  for (const char* bad : {"SX", "", "S N"}) {
    EXPECT_EQ(Refusal([&] { normalizePrefix(bad); }), "批次号前缀仅支持 SN 或 SC") << bad;
  }
  // The third value is two full-width digits, which are several bytes each and not ASCII.
  for (const char* bad : {"2026", "6", "２６", "2a", ""}) {
    EXPECT_EQ(Refusal([&] { normalizeYear(bad); }), "年份必须是两位数字，例如 26") << bad;
  }
  using R = std::vector<SeqRange>;
  EXPECT_EQ(freeRanges({1, 2, 5}), (R{{3, 4}, {6, 999}}));
  EXPECT_EQ(freeRanges({}), (R{{1, 999}}));
  EXPECT_EQ(freeRanges({999}), (R{{1, 998}}));
  std::vector<int64_t> all;
  for (int64_t i = 1; i <= 999; ++i) all.push_back(i);
  EXPECT_TRUE(freeRanges(all).empty());
}

class ProjectBatchTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
  }
  // Generates as user 5, which the test expects back in created_by.
  model::ProjectBatch Gen(uint64_t org, uint64_t project, const std::string& prefix,
                          const std::string& year, int64_t seq) {
    return uc_->Generate(ctx_, {org, project, prefix, year, seq, 5});
  }
  std::unique_ptr<UseCase> uc_;
};

TEST_P(ProjectBatchTest, GenerateListAndAvailability) {
  model::ProjectBatch b = Gen(1, 10, " sn ", "26", 7);
  EXPECT_EQ((std::tuple{b.code, b.prefix, b.year, b.seq}),
            (std::tuple<std::string, std::string, std::string, int64_t>{"SN26007", "SN", "26", 7}));
  EXPECT_EQ(b.created_by, std::optional<uint64_t>(5));
  // Project 11 is refused a number held by project 10, as both belong to organisation 1.
  EXPECT_EQ(Refusal([&] { Gen(1, 11, "SN", "26", 7); }), "批次号 SN26007 已被使用，请换一个编号");
  EXPECT_EQ(Gen(2, 20, "SN", "26", 7).code, "SN26007");  // free in another organisation
  EXPECT_EQ(Refusal([&] { Gen(1, 10, "SN", "26", 0); }), "编号必须是 001-999 之间的三位数字");
  EXPECT_EQ(Refusal([&] { Gen(1, 10, "SN", "26", 1000); }), "编号必须是 001-999 之间的三位数字");
  EXPECT_EQ(Refusal([&] { Gen(0, 10, "SN", "26", 1); }), "未找到当前公司，无法生成批次号");
  EXPECT_EQ(Refusal([&] { Gen(1, 0, "SN", "26", 1); }), "未找到项目，无法生成批次号");
  // Prefix and year are both wrong here; the prefix is checked first and gives the message.
  EXPECT_EQ(Refusal([&] { Gen(1, 10, "SX", "2026", 1); }), "批次号前缀仅支持 SN 或 SC");

  Availability none = uc_->Availability(ctx_, 1, "SC", "26");
  EXPECT_TRUE(none.used.empty());
  EXPECT_EQ(none.available, (std::vector<SeqRange>{{1, 999}}));
  Gen(1, 10, "SN", "26", 1);
  Gen(1, 11, "SN", "26", 2);
  Gen(1, 10, "SN", "25", 3);
  // UseCase offers no deletion, so SQL removes sequence 7, in both organisations. That leaves 1, 2
  // and later 5 for SN 26 in organisation 1.
  db_->Exec(ctx_, "DELETE FROM project_batches WHERE code = 'SN26007'");
  Gen(1, 10, "SN", "26", 5);
  // The lower-case prefix finds the same rows, and SN25003 is left out because its year differs.
  Availability a = uc_->Availability(ctx_, 1, "sn", "26");
  EXPECT_EQ(a.used, (std::vector<int64_t>{1, 2, 5}));
  EXPECT_EQ(a.available, (std::vector<SeqRange>{{3, 4}, {6, 999}}));
  // 999 less the 3 used sequences is 996.
  EXPECT_EQ((std::pair{a.used_count, a.available_count}), (std::pair<int64_t, int64_t>{3, 996}));
  EXPECT_EQ(Refusal([&] { uc_->Availability(ctx_, 0, "SN", "26"); }), "未找到当前公司，无法查询批次号");

  std::vector<std::string> codes;
  for (const auto& r : uc_->List(ctx_, 10)) codes.push_back(r.code);
  // The list spans years in the order of creation; SN26002 is absent because project 11 holds it.
  EXPECT_EQ(codes, (std::vector<std::string>{"SN26001", "SN25003", "SN26005"}));
  EXPECT_TRUE(uc_->List(ctx_, 99).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectBatchTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectbatch

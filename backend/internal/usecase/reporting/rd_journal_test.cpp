#include "internal/usecase/reporting/rd_journal.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;

TEST(RDJournalClassify, ExpenseTypeAndBucketFromThePath) {
  struct Case {
    std::vector<std::string> path;
    std::string type, bucket;
  };
  const Case cases[] = {
      {{"研发支出", "资本化支出", "委托研发", "委托境内机构或个人"}, "资本化", "domestic"},
      {{"研发支出", "费用化支出", "委托研发", "委托境外机构"}, "费用化", "overseas"},
      // "委托" alone falls through to the later tests.
      {{"研发支出", "费用化支出", "委托研发", "设计费"}, "费用化", "design"},
      {{"研发支出", "费用化支出", "人员人工费用", "工资"}, "费用化", "labor"},
      {{"研发支出", "资本化支出", "直接投入费用", "材料"}, "资本化", "direct"},
      {{"研发支出", "资本化支出", "其他相关费用"}, "资本化", "other"},
      // Intangible assets are amortisation even beside "折旧".
      {{"研发支出", "费用化支出", "无形资产折旧"}, "费用化", "amortization"},
      {{"研发支出", "费用化支出", "无形资产摊销"}, "费用化", "amortization"},
      {{"研发支出", "费用化支出", "摊销"}, "费用化", "amortization"},
      {{"研发支出", "费用化支出", "折旧与摊销", "新产品"}, "费用化", "design"},
      {{"研发支出", "费用化支出", "折旧与摊销"}, "费用化", "depreciation"},
      // The first level naming a type decides it.
      {{"研发支出", "费用化支出", "资本化转入", "折旧费"}, "费用化", "depreciation"},
      // Carry-over and level-two subjects hold no category word.
      {{"研发支出", "资本化支出", "结转"}, "资本化", ""},
      {{"研发支出", "费用化支出"}, "费用化", ""},
      {{"研发支出", "人员人工费用"}, "", "labor"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    rdAuxSummaryClass got = classifyRDAuxSummarySubject(c.path);
    EXPECT_EQ(got.expense_type, c.type) << c.path.size();
    EXPECT_EQ(got.bucket, c.bucket) << (c.path.empty() ? "" : c.path.back());
    EXPECT_EQ(got.counted(), !c.type.empty() && !c.bucket.empty());
  }
}

TEST(RDJournalKeys, RowKeyAndSourceMeta) {
  EXPECT_EQ(buildRDAuxLedgerReportKey(12, " 资本化 "), "12\x1f资本化");
  EXPECT_EQ(buildRDAuxLedgerReportKey(std::nullopt, "费用化"), "0\x1f费用化");

  aggregateReportRowSourceInput s = buildJournalEntrySource(
      7, " 4301010101 ", " 2024-03-05 ", " 记-12 ", " 工资 ", Decimal::Parse("12.345"),
      {{"project_id", uint64_t{3}}, {"summary", std::string("覆盖")}, {"delta", int64_t{-1}}});
  EXPECT_EQ(s.SourceType, "journal_entry");
  EXPECT_EQ(s.SourceID, 7u);
  EXPECT_EQ(s.SourceSubID, "4301010101");
  EXPECT_EQ(s.SourceCode, "记-12");
  // The amount at 2 places; an extra key replaces the entry's own.
  EXPECT_EQ(s.Meta,
            R"({"account_code":"4301010101","amount":12.35,"delta":-1,"entry_date":"2024-03-05",)"
            R"("project_id":3,"summary":"覆盖","voucher_no":"记-12"})");
}

TEST(RDJournalAmounts, ColumnScaleBeforeTheDifference) {
  // 0.00005 is stored as 0.0001 by a decimal(18,4) column: the line is 0.0001 − 0 → 0.00,
  // and 1.00495 + 0 → 1.005 at the column, 1.01 at 2 places.
  EXPECT_EQ(journalLineAmount(Decimal::Parse("1.00495"), Decimal()).ToString(), "1.01");
  EXPECT_EQ(journalLineAmount(Decimal::Parse("-2.675"), Decimal::Parse("0.001")).ToString(), "-2.68");
  EXPECT_EQ(atColumnScale(Decimal::Parse("-0.00005")).ToString(), "-0.0001");
}

class RDJournalLookupTest : public MigratedTest {
 protected:
  uint64_t Subject(std::optional<uint64_t> org, const std::string& code, const std::string& name,
                   std::optional<uint64_t> parent) {
    model::AccountSubject s;
    s.org_id = org;
    s.code = code;
    s.name = name;
    s.parent_id = parent;
    orm::Create(ctx_, *db_, s);
    return s.id;
  }
};

TEST_P(RDJournalLookupTest, PathWalksUpFromTheCompanysSubject) {
  UseCase uc(*db_);
  const uint64_t sys_root = Subject(std::nullopt, "4301", "研发支出", std::nullopt);
  const uint64_t sys_cap = Subject(std::nullopt, "430101", "资本化支出", sys_root);
  Subject(std::nullopt, "43010101", "系统人工", sys_cap);
  // The company's own subject of the same code wins over the system's.
  const uint64_t org_cap = Subject(1, "430101", " 资本化支出 ", sys_root);
  Subject(1, "43010101", " 人员人工费用 ", org_cap);
  // A subject whose parent is not loaded ends its path; a cycle ends too.
  Subject(1, "43019", "孤立科目", 999999);
  const uint64_t a = Subject(1, "430188", "甲", std::nullopt);
  const uint64_t b = Subject(1, "43018801", "乙", a);
  db_->Exec(ctx_, "UPDATE account_subjects SET parent_id = ? WHERE id = ?", {sql::Value(b), sql::Value(a)});
  // Outside the R&D roots: not loaded.
  Subject(1, "6602", "管理费用", std::nullopt);
  // Another company's subjects are not seen.
  Subject(2, "43010102", "别家", org_cap);

  const rdAuxSummarySubjectLookup lk = findRDAuxSummarySubjectLookup(uc, ctx_, 1);
  using P = std::vector<std::string>;
  EXPECT_EQ(buildRDAuxSummarySubjectPath("43010101", lk), (P{"研发支出", "资本化支出", "人员人工费用"}));
  EXPECT_EQ(buildRDAuxSummarySubjectPath("43019", lk), (P{"孤立科目"}));
  EXPECT_EQ(buildRDAuxSummarySubjectPath("43018801", lk), (P{"甲", "乙"}));
  EXPECT_EQ(buildRDAuxSummarySubjectPath("6602", lk), P{});
  EXPECT_EQ(buildRDAuxSummarySubjectPath("43010102", lk), P{});
  EXPECT_EQ(buildRDAuxSummarySubjectPath(" 43010101", lk), P{});  // exactly as stored
  EXPECT_EQ(lk.byCode.at("430101").org_id, std::optional<uint64_t>(1));

  // Without a company only the system's subjects are read.
  const rdAuxSummarySubjectLookup sys = findRDAuxSummarySubjectLookup(uc, ctx_, std::nullopt);
  EXPECT_EQ(buildRDAuxSummarySubjectPath("43010101", sys), (P{"研发支出", "资本化支出", "系统人工"}));
  // A company without subjects of its own sees the system's tree.
  EXPECT_EQ(buildRDAuxSummarySubjectPath("43010101", findRDAuxSummarySubjectLookup(uc, ctx_, 3)),
            (P{"研发支出", "资本化支出", "系统人工"}));
}

TEST_P(RDJournalLookupTest, NoRootNoSubjects) {
  UseCase uc(*db_);
  Subject(1, "430101", "资本化支出", std::nullopt);
  EXPECT_TRUE(findRDAuxSummarySubjectLookup(uc, ctx_, 1).byID.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, RDJournalLookupTest,
                         ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

/*
 * Tests the row checks and the sheet type check without a database, then the saving and reading of
 * sheets on the database backends. Rows are built by a short helper and often sent out of seq
 * order, to show that neither validation nor storage depends on the order of the request. Amounts
 * are compared as decimals, so rounding is checked exactly.
 */
#include "internal/usecase/projectbudgetcrud/projectbudgetcrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectbudgetcrud {
namespace {

namespace ot = orm::testing;
using database::testing::Refusal;
using decimal::Decimal;
using model::ProjectBudgetItem;

// Parsing the amount from text keeps values such as 20.005 exact; leaving out parent makes a
// subject line.
BudgetRow R(int seq, std::string subject, const char* amount, int parent = 0) {
  return {seq, std::move(subject), Decimal::Parse(amount), parent};
}

// Each case expects the message of the first broken rule, and an empty message stands for accepted
// rows. The detail name made of a blank and U+3000 counts as empty, so trimming covers the
// ideographic space too.
TEST(ValidateRowsTest, EveryRuleNamesTheOffendingLine) {
  struct Case {
    std::vector<BudgetRow> rows;
    std::string want;
  } cases[] = {
      {{R(0, "直接投入费用", "1")}, "预算表行序号必须为正整数(第 0 行)"},
      {{R(1, "a", "1"), R(-3, "b", "1")}, "预算表行序号必须为正整数(第 -3 行)"},
      {{R(2, "a", "1"), R(2, "b", "1")}, "预算表行序号重复:2"},
      // the first pass ends before the details are looked at
      {{R(1, "直接投入费用", "1"), R(2, "差旅费", "1", 1), R(2, "x", "1")}, "预算表行序号重复:2"},
      {{R(1, "直接投入费用", "1"), R(2, "设备费", "1", 2)}, "第 2 行不能以自己为父级"},
      {{R(1, "直接投入费用", "1"), R(2, " \u3000", "1", 1)}, "第 2 行的二级明细名不能为空"},
      {{R(1, "直接投入费用", "1"), R(2, "设备费", "1", 9)}, "第 2 行引用的父级行(序号 9)不存在"},
      {{R(1, "直接投入费用", "1"), R(2, "设备费", "1", 1), R(3, "材料费", "1", 2)},
       "只支持一级二级明细:第 3 行的父级(序号 2)不是一级科目行"},
      {{R(1, "直接投入费用", "1"), R(2, "差旅/会议/国际合作与交流费", "1", 1)},
       "第 2 行的二级明细[差旅/会议/国际合作与交流费]不是[直接投入费用]的预置明细"},
      {{R(1, "人员人工费用", "1"), R(2, " 设备费 ", "1", 1)},
       "第 2 行的二级明细[设备费]不是[人员人工费用]的预置明细"},
      // the parent's subject is compared as sent
      {{R(1, " 直接投入费用", "1"), R(2, "设备费", "1", 1)},
       "第 2 行的二级明细[设备费]不是[ 直接投入费用]的预置明细"},
      // subject lines are not checked further
      {{R(1, "", "-5"), R(3, "任何科目", "1e3")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = Refusal([&] { ValidateRows(c.rows); });
    EXPECT_EQ(got, c.want);
    // Refusal gives only the text, so the rows are checked a second time to look at the type of
    // the exception.
    if (!c.want.empty()) {
      try {
        ValidateRows(c.rows);
      } catch (const std::exception& e) {
        EXPECT_TRUE(ucbase::IsValidationError(e));
      }
    }
  }
}

TEST(ValidateSheetTypeTest, OnlyTheTwoBudgetSheets) {
  EXPECT_NO_THROW(ProjectBudgetCrud::ValidateSheetType("budget"));
  EXPECT_NO_THROW(ProjectBudgetCrud::ValidateSheetType("final_budget"));
  EXPECT_EQ(Refusal([] { ProjectBudgetCrud::ValidateSheetType("goals"); }),
            R"(unsupported budget sheet type: "goals")");
  // The type is compared exactly, without trimming.
  EXPECT_EQ(Refusal([] { ProjectBudgetCrud::ValidateSheetType("budget "); }),
            R"(unsupported budget sheet type: "budget ")");
}

class ProjectBudgetCrudTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    uc_ = std::make_unique<ProjectBudgetCrud>(New(*db_));
  }
  std::unique_ptr<ProjectBudgetCrud> uc_;
};

TEST_P(ProjectBudgetCrudTest, SubjectsWithNonZeroDetailsAreStoredAtTheirSum) {
  // The first detail precedes its subject line. The subject's own 100 gives way to the sum of its
  // details, 20.005 rounded to 20.01 plus 30, which is 50.01.
  uc_->Replace(ctx_, 5, "budget",
               {R(3, "材料费", "20.005", 1), R(1, "直接投入费用", "100"), R(2, "设备费", "30", 1),
                R(4, "人员人工费用", "12.3456")});
  std::vector<ProjectBudgetItem> items = uc_->FindProjectBudgetItems(ctx_, 5, "budget");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].subject, "直接投入费用");
  EXPECT_EQ(items[0].amount, Decimal::Parse("50.01"));
  EXPECT_FALSE(items[0].parent_id);
  EXPECT_EQ(items[1].subject, "设备费");
  EXPECT_EQ(items[1].amount, Decimal::Parse("30"));
  EXPECT_EQ(items[1].parent_id, std::optional<uint64_t>(items[0].id));
  // Only the sum is rounded; the detail keeps its three decimals.
  EXPECT_EQ(items[2].amount, Decimal::Parse("20.005"));
  EXPECT_EQ(items[2].parent_id, std::optional<uint64_t>(items[0].id));
  // A subject without details is stored as sent, with no rounding.
  EXPECT_EQ(items[3].amount, Decimal::Parse("12.3456"));
  // The total counts subject lines only, or the details would be added twice: 50.01 + 12.3456 =
  // 62.3556, rounded to 62.36.
  EXPECT_EQ(sheetutil::NewBudgetSheet(items).Total(), Decimal::Parse("62.36"));

  // Zero details leave the subject's own amount.
  uc_->Replace(ctx_, 5, "budget",
               {R(1, "直接投入费用", "100"), R(2, "设备费", "0", 1), R(3, "材料费", "0", 1)});
  items = uc_->FindProjectBudgetItems(ctx_, 5, "budget");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].amount, Decimal::Parse("100"));
  EXPECT_EQ(sheetutil::NewBudgetSheet(items).SubjectTotal("直接投入费用"), Decimal::Parse("100"));
}

TEST_P(ProjectBudgetCrudTest, ReplaceTouchesOneSheetAndARefusalWritesNothing) {
  // The three sheets differ in project or in type, so a replace that reached too far would change
  // one of the others.
  uc_->Replace(ctx_, 5, "budget", {R(1, "折旧费用", "1")});
  uc_->Replace(ctx_, 5, "final_budget", {R(1, "折旧费用", "2")});
  uc_->Replace(ctx_, 6, "budget", {R(1, "折旧费用", "3")});

  EXPECT_EQ(Refusal([&] {
              uc_->Replace(ctx_, 5, "budget", {R(1, "直接投入费用", "1"), R(2, "差旅费", "1", 1)});
            }),
            "第 2 行的二级明细[差旅费]不是[直接投入费用]的预置明细");
  EXPECT_EQ(Refusal([&] { uc_->Replace(ctx_, 5, "goals", {}); }),
            R"(unsupported budget sheet type: "goals")");
  EXPECT_EQ(Refusal([&] { uc_->FindProjectBudgetItems(ctx_, 5, "Budget"); }),
            R"(unsupported budget sheet type: "Budget")");
  // The old line is still there after the refused replace.
  ASSERT_EQ(uc_->FindProjectBudgetItems(ctx_, 5, "budget").size(), 1u);

  // An empty list is a valid request and clears this sheet alone.
  uc_->Replace(ctx_, 5, "budget", {});
  EXPECT_TRUE(uc_->FindProjectBudgetItems(ctx_, 5, "budget").empty());
  EXPECT_EQ(uc_->FindProjectBudgetItems(ctx_, 5, "final_budget").at(0).amount, Decimal::Parse("2"));
  EXPECT_EQ(uc_->FindProjectBudgetItems(ctx_, 6, "budget").at(0).amount, Decimal::Parse("3"));
}

TEST_P(ProjectBudgetCrudTest, ListOrdersBySeqThenId) {
  // Many details go in batches; the list comes back by seq whatever the request order.
  std::vector<BudgetRow> rows = {R(500, "其他相关费用", "0")};
  // The subject is sent first but has the highest seq, so it must come back last. Its 300 details
  // of 0.01 add up to 3, which replaces the 0 it was sent with.
  for (int i = 1; i <= 300; ++i) rows.push_back(R(i, "其他费", "0.01", 500));
  uc_->Replace(ctx_, 9, "final_budget", rows);
  std::vector<ProjectBudgetItem> items = uc_->FindProjectBudgetItems(ctx_, 9, "final_budget");
  // Stops the test on a wrong count, as the loop below indexes the first 300 items.
  ASSERT_EQ(items.size(), 301u);
  for (size_t i = 0; i < 300; ++i) EXPECT_EQ(items[i].seq, static_cast<int>(i + 1));
  EXPECT_EQ(items.back().seq, 500);
  EXPECT_EQ(items.back().amount, Decimal::Parse("3"));
}

// Runs each database test once per backend, with the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, ProjectBudgetCrudTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectbudgetcrud

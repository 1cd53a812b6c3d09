/*
 * Checks the budget arithmetic on rows built in memory, and the replacement of a sheet's rows on
 * each database backend. The arithmetic tests need no database: Line builds rows with explicit ids
 * so that details can name their parents. The replacement tests store rows of several projects and
 * sheet types side by side, to show that only the addressed sheet changes.
 */
#include "internal/usecase/sheetutil/sheetutil.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"

namespace tamrel::sheetutil {
namespace {

namespace ot = orm::testing;
using model::ProjectBudgetItem;

Decimal D(const char* s) { return Decimal::Parse(s); }

// A line with an id; a detail names its parent's id.
ProjectBudgetItem Line(uint64_t id, std::string subject, const char* amount,
                       std::optional<uint64_t> parent = std::nullopt, uint64_t project = 1) {
  ProjectBudgetItem r;
  r.id = id;
  r.project_id = project;
  r.sheet_type = "budget";
  r.parent_id = parent;
  r.subject = std::move(subject);
  r.amount = D(amount);
  return r;
}

TEST(SheetTypeTest, OnlyTheSevenExactNames) {
  for (std::string_view t : kSheetTypes) EXPECT_NO_THROW(ValidateAll(t)) << t;
  // The names nearly match, differing by one space or one capital. The quotes in the message make
  // the leading space visible.
  EXPECT_EQ(database::testing::Refusal([] { ValidateAll(" budget"); }),
            R"(unsupported sheet type: " budget")");
  EXPECT_EQ(database::testing::Refusal([] { ValidateAll("Budget"); }),
            R"(unsupported sheet type: "Budget")");
  EXPECT_FALSE(IsSheetType(""));
}

TEST(BudgetSheetTest, DetailsDriveTheirSubjectOnceOneIsNonZero) {
  // In the first case the details grow from 30 to 50.005, rounded to 50.01, and replace the
  // subject's own 100. In the sixth, each detail fails for a different reason (blank parent, name
  // not preset, parent 99 not among the rows), so the own 4 stands. In the last, -0.125 and 0.125
  // become -0.13 and 0.13, which cancel to 0.
  struct Case {
    std::string name;
    std::vector<ProjectBudgetItem> rows;
    std::string subject;
    bool driven;
    const char* subject_total;
    const char* total;
  } cases[] = {
      {"details sum, rounded as they grow",
       {Line(1, "直接投入费用", "100"), Line(2, "设备费", "30", 1), Line(3, "材料费", "20.005", 1)},
       "直接投入费用", true, "50.01", "50.01"},
      {"zero details leave the own amount",
       {Line(1, "直接投入费用", "100"), Line(2, "设备费", "0", 1), Line(3, "材料费", "0", 1)},
       "直接投入费用", false, "100", "100"},
      {"one subject on two lines counts once with their sum",
       {Line(1, "其他相关费用", "10"), Line(2, "其他相关费用", "5")}, "其他相关费用", false, "15",
       "15"},
      {"a non-zero detail replaces what the subject lines say",
       {Line(1, "其他相关费用", "10"), Line(2, "其他相关费用", "5"),
        Line(3, "差旅/会议/国际合作与交流费", "3", 2)},
       "其他相关费用", true, "3", "3"},
      {"a subject without presets ignores detail lines",
       {Line(1, "人员人工费用", "7"), Line(2, "设备费", "30", 1)}, "人员人工费用", false, "7", "7"},
      {"details of an empty subject, of a missing parent or not preset are ignored",
       {Line(1, "  ", "1"), Line(2, "设备费", "30", 1), Line(3, "直接投入费用", "4"),
        Line(4, "差旅费", "9", 3), Line(5, "材料费", "8", 99)},
       "直接投入费用", false, "4", "4"},
      {"names are trimmed; halves round away from zero",
       {Line(1, " 折旧费用 ", "-0.125"), Line(2, "委托研发", "0.125")}, "折旧费用", false, "-0.13",
       "0"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as all cases share the same three checks.
    SCOPED_TRACE(c.name);
    BudgetSheet s = NewBudgetSheet(c.rows);
    EXPECT_EQ(s.DetailDriven(c.subject), c.driven);
    EXPECT_EQ(s.SubjectTotal(c.subject), D(c.subject_total));
    EXPECT_EQ(s.Total(), D(c.total));
  }
}

TEST(BudgetSheetTest, SubjectOrderDetailAmountsAndTotalsByProject) {
  std::vector<ProjectBudgetItem> rows = {
      Line(1, "直接投入费用", "0"),        Line(2, "人员人工费用", "12.5"),
      Line(3, "直接投入费用", "1"),        Line(4, " 材料费 ", "2.005", 1),
      Line(5, "材料费", "2.005", 3),       Line(6, "委托研发", "3", std::nullopt, 2),
      Line(7, "人员人工费用", "1", std::nullopt, 2)};
  // NewBudgetSheet does not look at the project, so project 2's subject appears in this sheet too.
  BudgetSheet s = NewBudgetSheet(rows);
  EXPECT_EQ(s.Subjects(), (std::vector<std::string>{"直接投入费用", "人员人工费用", "委托研发"}));
  EXPECT_EQ(s.DetailAmount("直接投入费用", "材料费"), D("4.02"));  // 2.01, then 4.015 rounded
  EXPECT_EQ(s.DetailAmount("直接投入费用", "设备费"), D("0"));
  // A subject that no line mentions is worth 0 and raises no error.
  EXPECT_EQ(s.SubjectTotal("无形资产摊销"), D("0"));

  auto totals = BudgetTotalsByProject(rows);
  // Checked before the lookups below, because operator[] would add a missing project with a zero
  // amount.
  EXPECT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[1], D("16.52"));  // 4.02 + 12.5
  // 3 + 1; the 12.5 that project 1 has under the same subject stays out.
  EXPECT_EQ(totals[2], D("4"));
}

class ReplaceRowsTest : public database::testing::MigratedTest {
 protected:
  std::vector<std::string> Subjects(uint64_t project, const std::string& sheet) {
    std::vector<std::string> out;
    for (const auto& r : orm::From<ProjectBudgetItem>(ctx_, *db_)
                             .Where("project_id = ? AND sheet_type = ?", project, sheet)
                             .Order("id asc")
                             .Find()) {
      out.push_back(r.subject);
    }
    return out;
  }
  // The project and sheet should match those given to ReplaceRows: the delete filters by the
  // arguments, while the insert stores what the row itself says.
  ProjectBudgetItem Row(uint64_t project, const std::string& sheet, const std::string& subject) {
    ProjectBudgetItem r;
    r.project_id = project;
    r.sheet_type = sheet;
    r.subject = subject;
    return r;
  }
};

TEST_P(ReplaceRowsTest, ReplacesOnlyTheOneSheetAndRollsBackOnFailure) {
  // The second and third sheets each differ from the first in just one of the two delete
  // conditions, so a delete that ignored either of them would remove too much.
  ReplaceRows<ProjectBudgetItem>(ctx_, *db_, 1, "budget", {Row(1, "budget", "a")});
  ReplaceRows<ProjectBudgetItem>(ctx_, *db_, 1, "final_budget", {Row(1, "final_budget", "f")});
  ReplaceRows<ProjectBudgetItem>(ctx_, *db_, 2, "budget", {Row(2, "budget", "other")});

  std::vector<ProjectBudgetItem> many;
  // With batches of 200 this takes three inserts, of 200, 200 and 50 rows.
  for (int i = 0; i < 450; ++i) many.push_back(Row(1, "budget", "n" + std::to_string(i)));
  ReplaceRows<ProjectBudgetItem>(ctx_, *db_, 1, "budget", many);
  // 450 and not 451: the earlier row "a" is gone.
  EXPECT_EQ(Subjects(1, "budget").size(), 450u);
  EXPECT_EQ(Subjects(1, "final_budget"), (std::vector<std::string>{"f"}));
  EXPECT_EQ(Subjects(2, "budget"), (std::vector<std::string>{"other"}));

  EXPECT_EQ(database::testing::Refusal([&] {
              ReplaceRowsTwoPhase<ProjectBudgetItem>(ctx_, *db_, 1, "final_budget", [&](sql::Tx& tx) {
                ProjectBudgetItem r = Row(1, "final_budget", "half");
                orm::Create(ctx_, tx, r);
                throw Error("insert failed");
              });
            }),
            "insert failed");
  // By the time of the throw "f" was deleted and "half" inserted; the rollback undoes both.
  EXPECT_EQ(Subjects(1, "final_budget"), (std::vector<std::string>{"f"}));

  // An empty list still runs the delete, so this is how a sheet is cleared.
  ReplaceRows<ProjectBudgetItem>(ctx_, *db_, 1, "final_budget", {});
  EXPECT_TRUE(Subjects(1, "final_budget").empty());
}

// Runs each TEST_P of the fixture once per backend and puts the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, ReplaceRowsTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::sheetutil

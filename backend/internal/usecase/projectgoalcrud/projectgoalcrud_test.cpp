/*
 * Covers the goal sheets together with the stage targets, which are also saved by replacing all
 * lines of a project. The type check runs without a database; the other tests run once per
 * backend, with both crud objects on the same database. They look at reading order, at what a
 * replacement removes and at what it must leave alone.
 */
#include "internal/usecase/projectgoalcrud/projectgoalcrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/usecase/stagetargetcrud/stagetargetcrud.hpp"

namespace tamrel::projectgoalcrud {
namespace {

namespace ot = orm::testing;
using database::testing::Refusal;
using stagetargetcrud::StageTargetCrud;
using stagetargetcrud::StageTargetRow;

TEST(GoalSheetTypeTest, OnlyTheTwoGoalSheets) {
  EXPECT_NO_THROW(ProjectGoalCrud::ValidateSheetType("goals"));
  EXPECT_NO_THROW(ProjectGoalCrud::ValidateSheetType("final_goals"));
  // Near misses: wrong case, a trailing space, another sheet's name and no name. The comparison
  // neither trims nor folds case.
  for (const char* bad : {"Goals", "goals ", "budget", ""}) {
    EXPECT_EQ(Refusal([&] { ProjectGoalCrud::ValidateSheetType(bad); }),
              std::string("unsupported goal sheet type: \"") + bad + "\"");
  }
}

class GoalAndStageSheetsTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base set-up does not end this function by itself, and both objects below need
    // the database.
    if (IsSkipped()) return;
    goals_ = std::make_unique<ProjectGoalCrud>(New(*db_));
    stages_ = std::make_unique<StageTargetCrud>(stagetargetcrud::New(*db_));
  }
  std::unique_ptr<ProjectGoalCrud> goals_;
  std::unique_ptr<StageTargetCrud> stages_;
};

TEST_P(GoalAndStageSheetsTest, OnlyFinalGoalsKeepTheActualResult) {
  // Seq 2 is sent first, so the order read back can come only from seq. Both sheets get the same
  // lines, which leaves the sheet type as the one cause of a differing actual result.
  const std::vector<GoalRow> rows = {{2, "降噪", "≤40dB", "38dB"}, {1, "节能", "10%", "12%"}};
  goals_->Replace(ctx_, 5, "goals", rows);
  goals_->Replace(ctx_, 5, "final_goals", rows);
  auto goals = goals_->FindProjectGoalItems(ctx_, 5, "goals");
  auto finals = goals_->FindProjectGoalItems(ctx_, 5, "final_goals");
  // The sizes are asserted because the lines below index into both lists.
  ASSERT_EQ(goals.size(), 2u);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(goals[0].goal, "节能");  // by seq
  EXPECT_EQ(goals[0].expected_effect, "10%");
  EXPECT_EQ(goals[0].actual_result, "");
  EXPECT_EQ(goals[1].actual_result, "");
  // Seq 1 comes first, so this is the "12%" that was sent second.
  EXPECT_EQ(finals[0].actual_result, "12%");
  EXPECT_EQ(finals[1].actual_result, "38dB");
  EXPECT_EQ(finals[1].sheet_type, "final_goals");

  // The type is refused on saving as well as on reading, where a single capital letter is enough.
  EXPECT_EQ(Refusal([&] { goals_->Replace(ctx_, 5, "budget", rows); }),
            R"(unsupported goal sheet type: "budget")");
  EXPECT_EQ(Refusal([&] { goals_->FindProjectGoalItems(ctx_, 5, "Final_goals"); }),
            R"(unsupported goal sheet type: "Final_goals")");
  // Emptying one sheet leaves the other.
  goals_->Replace(ctx_, 5, "goals", {});
  EXPECT_TRUE(goals_->FindProjectGoalItems(ctx_, 5, "goals").empty());
  EXPECT_EQ(goals_->FindProjectGoalItems(ctx_, 5, "final_goals").size(), 2u);
}

TEST_P(GoalAndStageSheetsTest, StageTargetsKeepRepeatedSeqsInOrder) {
  // The seqs 3, 1, 3, 0 are read back as 0, 1, 3, 3: a repeated seq is neither merged nor refused,
  // and 0 sorts before the numbered lines.
  stages_->Replace(ctx_, 5,
                   {{3, "2025-07-01", "2025-12-31", "验收"},
                    {1, "2025-01-01", "2025-03-31", "立项"},
                    {3, "", "", "试制"},
                    {0, "x", "y", "未编号"}});
  // A line of another project, there to show at the end that replacing the lines of project 5 does
  // not reach it.
  stages_->Replace(ctx_, 6, {{1, "", "", "别的项目"}});
  auto got = stages_->FindStageTargets(ctx_, 5);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].target, "未编号");
  EXPECT_EQ(got[1].target, "立项");
  EXPECT_EQ(got[1].start_time, "2025-01-01");
  EXPECT_EQ(got[2].seq, 3);
  EXPECT_EQ(got[3].seq, 3);
  EXPECT_EQ(got[0].sheet_type, "stage_targets");
  // A save replaces every line with new ones.
  const uint64_t old_first = got[0].id;
  stages_->Replace(ctx_, 5, {{1, "a", "b", "c"}});
  got = stages_->FindStageTargets(ctx_, 5);
  ASSERT_EQ(got.size(), 1u);
  // The new id shows that a save inserts lines afresh, even where one replaces another; an id
  // taken before a save is no handle on the sheet afterwards.
  EXPECT_NE(got[0].id, old_first);
  EXPECT_EQ(stages_->FindStageTargets(ctx_, 6).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, GoalAndStageSheetsTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectgoalcrud

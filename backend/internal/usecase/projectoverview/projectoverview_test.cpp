/*
 * Checks the project summary against real tables on each configured database backend. The fixture
 * builds the use cases on the test database and passes them to the summary use case, while small
 * helpers insert logs, signatures and budget rows for project 1. One test pins the JSON of an
 * empty project, the other the counts and event order of a filled one.
 */
#include "internal/usecase/projectoverview/projectoverview.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/sign_token.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectoverview {
namespace {

using database::testing::MigratedTest;

// Goes through the real writer, so the tests see the exact key order and number format.
std::string JSON(const OverviewDTO& o) {
  json::Writer w;
  WriteJSON(w, o);
  return w.str();
}

// The use cases sit in optionals because they need db_, which is ready only after the base set-up.
// uc_ refers to the objects inside the others, so it is filled last, and as it is declared after
// them it is destroyed before them.
class ProjectOverviewTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base set-up does not end this function, so it must return before db_ is used.
    if (IsSkipped()) return;
    members_.emplace(*db_);
    logs_.emplace(*db_);
    targets_.emplace(*db_);
    goals_.emplace(*db_);
    budgets_.emplace(*db_);
    materials_.emplace(*db_);
    inspections_.emplace(*db_);
    uc_.emplace(*members_, *logs_, *targets_, *goals_, *budgets_, DocumentsFromTable(*db_), *materials_,
                *inspections_);
  }
  // Gives each operator one task of 2 hours, the first as principal and the rest as collaborators.
  // The code is built from the date before the date is moved away.
  uint64_t Log(std::string status, std::string date, std::vector<std::string> operators) {
    model::WorkLog l;
    l.project_id = 1;
    l.code = "RZ-" + date;
    l.status = std::move(status);
    l.work_date = std::move(date);
    orm::Create(ctx_, *db_, l);
    int seq = 0;
    for (auto& op : operators) {
      model::WorkLogTask t;
      t.work_log_id = l.id;
      t.seq = ++seq;
      t.operator_name = op;
      t.duty_type = seq == 1 ? "principal" : "collaborator";
      t.hours = decimal::Decimal(2);
      orm::Create(ctx_, *db_, t);
    }
    return l.id;
  }
  // Records a used sign token for the signer on this log. The counter gives each token a different
  // text.
  void Signed(uint64_t log, std::string signer) {
    model::UserSignToken s;
    s.target_type = "worklog";
    s.target_id = log;
    s.signer_name = std::move(signer);
    s.token = "t" + std::to_string(++tokens_);
    s.used_at = orm::Now();
    orm::Create(ctx_, *db_, s);
  }
  // Without a parent the row is a top row. The running seq keeps rows in the order of the calls.
  uint64_t BudgetRow(std::string subject, std::optional<uint64_t> parent, int amount) {
    model::ProjectBudgetItem b;
    b.project_id = 1;
    b.sheet_type = "budget";
    b.subject = std::move(subject);
    b.parent_id = parent;
    b.seq = ++seq_;
    b.amount = decimal::Decimal(amount);
    orm::Create(ctx_, *db_, b);
    return b.id;
  }

  std::optional<projectmembercrud::ProjectMemberCrud> members_;
  std::optional<worklogcrud::WorkLogCrud> logs_;
  std::optional<stagetargetcrud::StageTargetCrud> targets_;
  std::optional<projectgoalcrud::ProjectGoalCrud> goals_;
  std::optional<projectbudgetcrud::ProjectBudgetCrud> budgets_;
  std::optional<materialdoccrud::MaterialDocCrud> materials_;
  std::optional<inspectiondoccrud::InspectionDocCrud> inspections_;
  std::optional<UseCase> uc_;
  int tokens_ = 0;
  int seq_ = 0;
};

TEST_P(ProjectOverviewTest, AnEmptyProject) {
  const std::string js = JSON(uc_->Summary(ctx_, 1));
  // Cuts the text just before over_issue, so the analysis itself is not compared here.
  EXPECT_EQ(js.substr(0, js.find(R"(,"over_issue")")),
            R"({"counts":{"members":0,"work_logs":{"total":0,"effective":0,"hours":0},)"
            R"("signing":{"total":0,"signed":0,"unsigned":[]},"stage_targets":0,"goals":0,"final_goals":0,)"
            R"("inspection_docs":0,"budget":{"rows":0,"total":0},"final_budget":{"rows":0,"total":0},)"
            R"("material_docs":{"inbound":0,"issue":0,"outbound":0,"receipt":0},"documents":{}},"events":[])");
}

TEST_P(ProjectOverviewTest, SigningDraftsBudgetRowsDocumentsAndEventOrder) {
  // Three operators and one signature: 3 signers, 1 signed, 甲 and 丙 still open.
  const uint64_t effective = Log("effective", "2024-03-01", {"甲", "乙", "丙"});
  Signed(effective, "乙");
  // The draft adds to the total, the hours and the events, but 丁 must not show up among the
  // signers.
  Log("draft", "2024-04-01", {"丁"});
  const uint64_t subject = BudgetRow("设备费", std::nullopt, 0);
  BudgetRow("材料费", std::nullopt, 3);
  for (int i = 0; i < 3; ++i) BudgetRow("明细", subject, 1);
  for (const char* category : {"立项资料", "项目成果", "项目成果"}) {
    model::ProjectDocument d;
    d.project_id = 1;
    d.category = category;
    orm::Create(ctx_, *db_, d);
  }
  // A document of project 2 in a category used above: if the project filter failed, 立项资料 would
  // count 2.
  model::ProjectDocument elsewhere;
  elsewhere.project_id = 2;
  elsewhere.category = "立项资料";
  orm::Create(ctx_, *db_, elsewhere);

  const OverviewDTO o = uc_->Summary(ctx_, 1);
  const Counts& c = o.counts;
  EXPECT_EQ(c.work_logs.total, 2);
  EXPECT_EQ(c.work_logs.effective, 1);
  // Four tasks of 2 hours, the draft's included.
  EXPECT_EQ(c.work_logs.hours, decimal::Decimal(8));
  EXPECT_EQ(c.signing.total, 3);
  EXPECT_EQ(c.signing.signed_count, 1);
  ASSERT_EQ(c.signing.unsigned_signers.size(), 2u);
  EXPECT_EQ(c.signing.unsigned_signers[0].signer_name, "甲");
  EXPECT_EQ(c.signing.unsigned_signers[1].signer_name, "丙");
  EXPECT_EQ(c.signing.unsigned_signers[1].log_id, effective);
  EXPECT_EQ(c.signing.unsigned_signers[1].code, "RZ-2024-03-01");
  EXPECT_EQ(c.budget.rows, 5);
  // The five amounts add up to 6. The expected 3 is the sum of the two top rows, 0 + 3, without
  // the three details.
  EXPECT_EQ(c.budget.total, decimal::Decimal(3));
  EXPECT_EQ(c.documents, (std::map<std::string, int64_t>{{"立项资料", 1}, {"项目成果", 2}}));

  std::vector<std::string> kinds;
  for (const Event& e : o.events) kinds.push_back(e.kind + (e.category.empty() ? "" : ":" + e.category));
  // Two budget events for five rows, as details give none. Documents come newest first, the
  // reverse of their creation above.
  EXPECT_EQ(kinds, (std::vector<std::string>{"work_log", "work_log", "budget", "budget", "document:项目成果",
                                             "document:项目成果", "document:立项资料"}));
  EXPECT_EQ(o.events[0].date, "2024-04-01");  // newest work date first
  // A budget event carries a full time with a "T", unlike the plain work date.
  EXPECT_NE(o.events[2].date.find('T'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectOverviewTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectoverview

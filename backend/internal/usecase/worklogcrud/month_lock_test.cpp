/*
 * Checks the month lock from the parsing of a date up to the guarded change of a log. The parsing
 * tests need no database; the others store reports, projects and logs through the fixture's
 * helpers and run once per back end. One covers which report stands for a locked month, both in
 * the lookups of reportlock and in the lock reply. The other follows a single refusal through each
 * of the checks and compares its full text.
 */
#include "internal/usecase/worklogcrud/month_lock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/database/testing.hpp"
#include "internal/model/report.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/reportlock/reportlock.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

namespace ot = orm::testing;
using database::testing::Refusal;

// Spelled out instead of read from kErrMonthLocked, so a change of that wording makes the tests
// fail.
const std::string kLocked =
    "当月研发人工成本报表已生成，不能新增、删除、调整工时或变更生效状态；已有单据的非工时内容可用「完善」";

TEST(WorkLogMonthOfTest, OnlyAYearAndAValidMonth) {
  EXPECT_EQ(workLogMonthOf(" 2025-03-05 "), "2025-03");
  EXPECT_EQ(workLogMonthOf("2025-03"), "2025-03");
  EXPECT_EQ(workLogMonthOf("2025-12-1"), "2025-12");
  // The first seven characters are "2025-3-", which end in a dash where a digit is needed.
  EXPECT_EQ(workLogMonthOf("2025-3-5"), "");
  EXPECT_EQ(workLogMonthOf("2025-13-01"), "");
  EXPECT_EQ(workLogMonthOf("2025-00-01"), "");
  EXPECT_EQ(workLogMonthOf(""), "");
  // With a two-digit year the fifth character is "3", not the dash.
  EXPECT_EQ(workLogMonthOf("25-03-05"), "");
}

class MonthLockTest : public database::testing::MigratedTest {
 protected:
  // Stored reports get increasing creation times, in call order.
  void AddReport(std::optional<uint64_t> org, const std::string& type, const std::string& month,
                 const std::string& no) {
    model::AggregateReport r;
    r.org_id = org;
    r.report_type = type;
    r.report_no = no;
    r.period_value = month;
    r.generated_by = "王会计";
    // The growing offset keeps the times distinct even when reports are created within the same
    // instant; "the earliest report" would otherwise be undecided.
    r.created_at = orm::Now() + std::chrono::seconds(++seq_);
    orm::Create(ctx_, *db_, r);
  }

  uint64_t AddProject(std::optional<uint64_t> org) {
    model::Project p;
    // Shares the counter with AddReport, which still gives each project of a test its own code.
    p.code = "PRJ-L-" + std::to_string(++seq_);
    p.name = p.code;
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }

  uint64_t AddLog(uint64_t project, const std::string& date) {
    model::WorkLog log;
    log.project_id = project;
    log.work_date = date;
    orm::Create(ctx_, *db_, log);
    return log.id;
  }

  int seq_ = 0;
};

// CC-1 is the oldest report of 2025-03, yet SA-1 must win: the type ranks before the time, and the
// time only decides between SA-1 and SA-2.
TEST_P(MonthLockTest, TheStrongestTypeThenTheEarliestReportNamesTheLock) {
  AddReport(1, "rd_cost_center_allocation", "2025-03", "CC-1");
  AddReport(1, "rd_salary_allocation", "2025-03", "SA-1");
  AddReport(1, "rd_salary_allocation", "2025-03", "SA-2");
  AddReport(1, "rd_labor_cost_summary", "2025-04", "LC-1");
  AddReport(1, "rd_project_summary", "2025-05", "X-1");  // not a locking type
  AddReport(2, "rd_labor_cost_summary", "2025-05", "LC-2");
  AddReport(1, "rd_cost_center_allocation", " ", "CC-2");

  auto one = reportlock::FindLaborCostReport(ctx_, *db_, 1, " 2025-03 ");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->report_no, "SA-1");
  // Organisation 1 has only a report of a non-locking type in 2025-05; the locking one of that
  // month belongs to organisation 2.
  EXPECT_FALSE(reportlock::FindLaborCostReport(ctx_, *db_, 1, "2025-05"));
  EXPECT_FALSE(reportlock::FindLaborCostReport(ctx_, *db_, std::nullopt, "2025-03"));
  // A report with a blank month is stored as CC-2, and an empty month must still not find it.
  EXPECT_FALSE(reportlock::FindLaborCostReport(ctx_, *db_, 1, ""));

  // Five entries give two results: the padded month is found under its trimmed key, the repeated
  // one appears once, and the open and empty ones are absent.
  auto many = reportlock::FindLaborCostReports(ctx_, *db_, 1, {"2025-04", " 2025-03", "2025-05", "", "2025-04"});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.at("2025-03").report_no, "SA-1");
  EXPECT_EQ(many.at("2025-04").report_no, "LC-1");
  EXPECT_TRUE(reportlock::FindLaborCostReports(ctx_, *db_, 0, {"2025-03"}).empty());

  WorkLogMonthLock lock = GetWorkLogMonthLock(ctx_, *db_, 1, "2025-03");
  EXPECT_TRUE(lock.locked);
  EXPECT_EQ(lock.report_name, "研发月度人工成本分配统计");
  EXPECT_EQ(lock.generated_by, "王会计");
  json::Writer w;
  // In an open month the reply shrinks to the month and the flag.
  WriteJSON(w, GetWorkLogMonthLock(ctx_, *db_, 1, "2025-06"));
  EXPECT_EQ(w.Take(), R"({"month":"2025-06","locked":false})");
  EXPECT_EQ(Refusal([&] { GetWorkLogMonthLock(ctx_, *db_, 1, "2025-3"); }), "月份格式错误");
  EXPECT_EQ(Refusal([&] { GetWorkLogMonthLock(ctx_, *db_, 1, ""); }), "月份格式错误");
}

TEST_P(MonthLockTest, ChecksRefuseTheFirstLockedMonthOfTheOwnOrganisation) {
  AddReport(1, "rd_labor_cost_summary", "2025-03", "LC-1");
  AddReport(2, "rd_labor_cost_summary", "2025-04", "LC-2");
  const std::string refusal =
      kLocked + "（2025-03 已生成「月度研发人工成本汇总」；如需调整工时，请先在报表页面删除该月报表）";

  // Caught by hand because both the kind and the message are checked. 2025-04 is locked for
  // organisation 2 only, so the refusal for organisation 1 must pass over it and name 2025-03.
  try {
    assertMonthsUnlocked(ctx_, *db_, 1, {"", "2025-04", "2025-03"});
    ADD_FAILURE() << "not refused";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrMonthLocked));
    EXPECT_EQ(e.message(), refusal);
  }
  EXPECT_NO_THROW(assertMonthsUnlocked(ctx_, *db_, std::nullopt, {"2025-03"}));
  EXPECT_NO_THROW(assertMonthsUnlocked(ctx_, *db_, 2, {"2025-03"}));

  const uint64_t mine = AddProject(1), theirs = AddProject(2);
  EXPECT_EQ(Refusal([&] { assertProjectMonthsUnlocked(ctx_, *db_, mine, {"2025-04-01", "2025-03-31"}); }),
            refusal);
  // "2025-3-31" has no readable month and is skipped like the empty date, so nothing locked
  // remains.
  EXPECT_NO_THROW(assertProjectMonthsUnlocked(ctx_, *db_, mine, {"2025-04-01", "2025-3-31", ""}));
  EXPECT_NO_THROW(assertProjectMonthsUnlocked(ctx_, *db_, theirs, {"2025-03-31"}));
  EXPECT_EQ(Refusal([&] { assertProjectMonthsUnlocked(ctx_, *db_, 999999, {"2025-03-01"}); }),
            "record not found");

  // The open log is created first and so comes first by id; the check has to go on past it to
  // reach the locked one.
  const uint64_t open_log = AddLog(mine, "2025-04-02"), locked_log = AddLog(mine, "2025-03-02");
  std::vector<model::WorkLog> logs = orm::From<model::WorkLog>(ctx_, *db_).Order("id").Find();
  EXPECT_EQ(Refusal([&] { assertWorkLogsUnlocked(ctx_, *db_, logs); }), refusal);
  // Never stored, and its project does not exist, so no organisation is found and the log is
  // passed over.
  model::WorkLog orphan;
  orphan.project_id = 999999;
  orphan.work_date = "2025-03-01";
  EXPECT_NO_THROW(assertWorkLogsUnlocked(ctx_, *db_, {orphan}));

  model::WorkLog changed = mutateWorkLogWithLock(ctx_, *db_, open_log, [](model::WorkLog& l) { l.plan = "试制"; });
  EXPECT_EQ(changed.plan, "试制");
  EXPECT_EQ(Refusal([&] {
              mutateWorkLogWithLock(ctx_, *db_, locked_log, [](model::WorkLog& l) { l.plan = "x"; });
            }),
            refusal);
  // Read back from the database to show that the refused change left the stored row alone.
  EXPECT_EQ(orm::From<model::WorkLog>(ctx_, *db_).Where("id = ?", locked_log).First().plan, "");
}

// Applies to the TEST_P cases only; WorkLogMonthOfTest is a plain test and runs once.
INSTANTIATE_TEST_SUITE_P(Backends, MonthLockTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::worklogcrud

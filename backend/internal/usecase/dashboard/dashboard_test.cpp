/*
 * Checks the dashboard's figures at two levels: the rules for alerts, budget comparison, years and
 * day bands are called directly with literal values, and the use case runs against a migrated
 * database. The database tests share a fixture that seeds the standard account subjects and offers
 * small insert helpers, so a test reads as a list of rows followed by the figures they must give.
 * Rows that must be ignored, such as another company's, are mixed in with those that count.
 * Results are compared as decimals or JSON text, so rounding and key order are checked too.
 */
#include "internal/usecase/dashboard/dashboard.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/seed/seed.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::dashboard {
namespace {

using database::testing::MigratedTest;

// Amounts are written as strings so that a value such as 70.0001 reaches Decimal exactly, without
// passing through a binary double.
Decimal D(const char* s) { return Decimal::Parse(s); }

// The unqualified WriteJSON call picks the overload for the type of v, so one helper serves each
// of the DTOs.
template <typename T>
std::string JSON(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  return w.str();
}

// ---- pure rules ----------------------------------------------------------------------------

TEST(DashboardAlerts, OverrunPercentRatioOrderAndTheEmptyAlert) {
  struct Case {
    const char* budget;
    const char* spend;
    std::string want;  // the JSON of the alerts
  };
  // Budgets are in units of 10000 and spends in single units. For the first row 612.5 / 10000 =
  // 0.06125, which is 1.225 times 0.05: an overrun of 22.5%, shown as 23%, while the actual is
  // shown as 0.06. Spending exactly the budget is no overrun, but one hundredth more already gives
  // an alert of 1%. A zero or negative budget has no meaningful ratio and raises none. Where
  // nothing overruns, one placeholder without a project_id is expected.
  const Case cases[] = {
      {"0.05", "612.5", R"([{"project_id":1,"text":"甲 项目花费已超预算 23%","budget":0.05,"actual":0.06}])"},
      {"1", "10000", R"([{"text":"暂无超预算项目","budget":0,"actual":0}])"},
      {"1", "10000.01", R"([{"project_id":1,"text":"甲 项目花费已超预算 1%","budget":1,"actual":1}])"},
      {"0", "500", R"([{"text":"暂无超预算项目","budget":0,"actual":0}])"},
      {"-1", "500", R"([{"text":"暂无超预算项目","budget":0,"actual":0}])"},
  };
  for (const Case& c : cases) {
    DashboardDTO d;
    d.alerts = fillAlerts({{1, "P-1", "甲", D(c.budget), D(c.spend)}});
    // The whole DTO is written, because the alerts have to be found under their own key; the other
    // members do not matter here.
    const std::string js = JSON(d);
    EXPECT_NE(js.find(std::string("\"alerts\":") + c.want), std::string::npos) << c.budget << " " << js;
  }

  // Largest ratio first; equal ratios keep project order.
  const std::vector<Alert> alerts = fillAlerts({{1, "A", "a", D("1"), D("20000")},
                                                {2, "B", "b", D("1"), D("30000")},
                                                {3, "C", "c", D("2"), D("40000")}});
  // ASSERT stops the test here if the size is wrong, since the lines below index into the vector.
  ASSERT_EQ(alerts.size(), 3u);
  // The ratios are 2/1, 3/1 and 4/2, so project 2 leads and projects 1 and 3 tie at 2, although 3
  // spent more in absolute terms. The text shows the excess over the budget, (3 - 1) / 1 = 200%,
  // and not the ratio itself.
  EXPECT_EQ(alerts[0].project_id, 2u);
  EXPECT_EQ(alerts[1].project_id, 1u);
  EXPECT_EQ(alerts[2].project_id, 3u);
  EXPECT_EQ(alerts[0].text, "b 项目花费已超预算 200%");
}

// A row stays if either side is nonzero: B has only a (negative) budget and C only a spend. Both
// sides are rounded to two places, -3.456 to -3.46 and 12345 / 10000 = 1.2345 to 1.23.
TEST(DashboardAlerts, BudgetCompareSkipsOnlyRowsWithNeitherBudgetNorSpend) {
  const auto items = fillBudgetCompare({{1, "A", "a", D("0"), D("0")},
                                        {2, "B", "b", D("-3.456"), D("0")},
                                        {3, "C", "c", D("0"), D("12345")}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].budget, D("-3.46"));
  EXPECT_EQ(items[1].actual, D("1.23"));
}

TEST(DashboardYear, PickYearAndBands) {
  const std::string now = dashboardCurrentYear();
  // Surrounding blanks are trimmed, and whatever is not exactly four ASCII digits falls back to
  // the current year. The full-width digits look like a year but take three bytes each in UTF-8,
  // so they fail as well.
  const std::pair<const char*, std::string> years[] = {
      {"2024", "2024"}, {" 2023 ", "2023"}, {"", now}, {"24", now}, {"20x4", now},
      {"2024a", now},   {"２０２４", now},  {"12345", now}};
  for (const auto& [in, want] : years) EXPECT_EQ(dashboardPickYear(in), want) << in;

  // A lower bound belongs to its band and an upper bound to the next one: 30 is in band 1 and 183
  // in band 6. 182.9875 is 1463.9 hours at 8 hours a day, the case that rounding to whole days
  // would push over the target. Negative days land in the first band.
  const std::pair<const char*, size_t> bands[] = {
      {"0", 0}, {"29.99", 0}, {"30", 1}, {"182.9875", 5}, {"183", 6}, {"400", 6}, {"-1", 0}};
  for (const auto& [days, want] : bands) EXPECT_EQ(rdWorktimeBucketIndex(D(days)), want) << days;

  const auto b = rdWorktimeBuckets();
  ASSERT_EQ(b.size(), 7u);
  EXPECT_EQ(b[0].label, "0\u201330 天");
  EXPECT_EQ(b[6].label, "\u2265183 天");
  EXPECT_TRUE(b[6].reached);
  // A to_days of 0 marks the last band as having no upper end.
  EXPECT_EQ(b[6].to_days, 0);
}

// ---- over a database ---------------------------------------------------------------------------

class DashboardTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so it is checked here before db_
    // is used.
    if (IsSkipped()) return;
    seed::EnsureStandardSubjects(ctx_, *db_);
  }

  // Creates a project and returns its new id. The name is built from the code, which is why code
  // is copied into the model and not moved. The budget is in units of 10000, unlike the journal
  // amounts.
  uint64_t Project(uint64_t org, std::string code, std::string status = "implementing",
                   const char* budget = "0") {
    model::Project p;
    p.org_id = org;
    p.code = code;
    p.name = "项目" + code;
    p.status = std::move(status);
    p.budget = D(budget);
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  // Books one journal line. Without a project it counts towards the company's figures but towards
  // no project's spend. The element is the cost element name, which decides whether a direct input
  // line is treated as equipment.
  void Entry(uint64_t org, std::optional<uint64_t> project, std::string code, const char* debit,
             const char* credit = "0", std::string date = "2024-03-05", std::string element = "") {
    model::JournalEntry e;
    e.org_id = org;
    e.project_id = project;
    e.account_code = std::move(code);
    e.entry_date = std::move(date);
    e.debit = D(debit);
    e.credit = D(credit);
    e.cost_element_name = std::move(element);
    orm::Create(ctx_, *db_, e);
  }
  // Creates a work log to which Task attaches hours. The creator and creator_user are the
  // fallbacks that name a person when the task has no operator.
  uint64_t Log(uint64_t project, std::string status, std::string date, std::string creator = "",
               std::optional<uint64_t> creator_user = std::nullopt) {
    model::WorkLog l;
    l.project_id = project;
    l.status = std::move(status);
    l.work_date = std::move(date);
    l.creator = std::move(creator);
    l.creator_user_id = creator_user;
    orm::Create(ctx_, *db_, l);
    return l.id;
  }
  void Task(uint64_t log, std::string op, const char* hours) {
    model::WorkLogTask t;
    t.work_log_id = log;
    t.operator_name = std::move(op);
    t.hours = D(hours);
    orm::Create(ctx_, *db_, t);
  }
  // Adds a budget sheet row. Once a project has such rows their sum stands in for the project's
  // own budget, even if it is 0; SummaryOfOneCompany relies on this.
  void Budget(uint64_t project, std::string subject, const char* amount, std::string sheet = "budget") {
    model::ProjectBudgetItem b;
    b.project_id = project;
    b.sheet_type = std::move(sheet);
    b.subject = std::move(subject);
    b.amount = D(amount);
    orm::Create(ctx_, *db_, b);
  }
  // A member with an empty leave date is still employed. The codes come from a counter shared by
  // the organisations, so they differ although the names are all the same.
  void Staff(uint64_t org, std::string category, std::string leave = "") {
    model::Member m;
    m.org_id = org;
    m.name = "员工";
    m.code = "M-" + std::to_string(++members_);
    m.category = std::move(category);
    m.leave_date = std::move(leave);
    orm::Create(ctx_, *db_, m);
  }
  void Doc(uint64_t project, std::string category, std::string cert) {
    model::ProjectDocument d;
    d.project_id = project;
    d.category = std::move(category);
    d.cert_type = std::move(cert);
    orm::Create(ctx_, *db_, d);
  }
  int members_ = 0;
};

// The project and the journal line belong to company 1, so a query that forgot to handle the
// absent organisation would pick them up and show nonzero figures.
TEST_P(DashboardTest, WithoutOrganisationEverythingIsZero) {
  Project(1, "P-1", "applying", "5");
  Entry(1, std::nullopt, "43010201", "100");
  UseCase uc(*db_);
  EXPECT_EQ(JSON(uc.Summary(ctx_, std::nullopt)),
            R"({"stage_counts":{"approving":0,"implementing":0,"accepting":0,"completed":0},)"
            R"("metrics":{"rd_expense":0,"direct_input_expense":0,"staff_count":0,"project_count":0},)"
            R"("rd_cost":{"rd_expense":0,"labor_cost":0,"labor_hours":0},)"
            R"("achievements":{"software_copyright":0,"patent":0,"paper":0,"new_product":0},)"
            R"("alerts":[{"text":"暂无超预算项目","budget":0,"actual":0}],"budget_compare":[]})");
  // The ratio still returns the chosen year as its one selectable year, and the progress still
  // returns its seven bands, so a client has something to draw.
  const auto ratio = uc.ProjectRDRatio(ctx_, std::nullopt, "2024");
  EXPECT_EQ(ratio.years, std::vector<std::string>{"2024"});
  EXPECT_TRUE(ratio.items.empty());
  const auto progress = uc.RDWorktimeProgress(ctx_, std::nullopt, "2024");
  EXPECT_EQ(progress.buckets.size(), 7u);
  EXPECT_EQ(progress.log_person_count, 0);
}

// One company with rows on both sides of each filter. R&D expense is 600 + 12.5 + 100 + 0 + 50 +
// 1000 = 1762.5, direct input is 100 + 0 + 50 = 150 and labour is 600 + 1000 = 1600.
TEST_P(DashboardTest, SummaryOfOneCompany) {
  const uint64_t a = Project(1, "P-A", "implementing", "0.05");
  // The budget of 20 would put P-B in the comparison; the sheet below replaces it with 0, and
  // without any spend the project drops out.
  const uint64_t b = Project(1, "P-B", "applying", "20");  // its sheet sums to 0
  const uint64_t c = Project(1, "P-C", "accepted", "0");
  Project(1, "P-D", "accepting", "0");                      // neither budget nor spend
  const uint64_t other = Project(2, "X-1", "applying", "1");
  Budget(b, "设备费", "0");

  Entry(1, a, "43010201", "600");                          // labour cost
  Entry(1, a, "43010205", "12.5", "0");                    // another R&D subject
  Entry(1, a, "43010208", "999");                          // carry-over: left out
  // In a project's spend an equipment line counts its debit on top of its net. P-C therefore has
  // 200 + 100 + 50 = 350, or 0.035, shown as 0.04, while the company's expense takes the plain
  // nets, 150.
  Entry(1, c, "43010202", "100", "0", "2023-01-01", "研发设备");    // equipment: 200
  Entry(1, c, "43010202", "100", "100", "2023-01-02", "研发设备");  // net 0 + debit 100
  Entry(1, c, "43010202", "50", "0", "2023-01-03", "材料");         // 50
  Entry(1, std::nullopt, "43010201", "1000");              // no project: company figures only
  Entry(1, a, "5001", "7777");                             // not R&D
  Entry(2, other, "43010201", "5000");                     // another company

  // Only the first of these counts: the second has left, the third is external and the last works
  // for another company.
  Staff(1, "employee");
  Staff(1, "employee", "2024-01-01");
  Staff(1, "external");
  Staff(2, "employee");

  // Labour hours include drafts, 7.5 + 2.25 = 9.75, whereas the worktime progress takes effective
  // logs only.
  Task(Log(a, "draft", "2024-01-01"), "张三", "7.5");
  Task(Log(c, "effective", "2023-05-01"), "李四", "2.25");
  Task(Log(other, "effective", "2024-05-01"), "王五", "100");

  // A document counts as an achievement by both its category and its certificate type, so the
  // paper filed under another category and the unlisted type add nothing.
  Doc(a, "项目成果", "软著");
  Doc(a, "项目成果", "专利");
  Doc(c, "项目成果", "专利");
  Doc(c, "项目成果", "其他");
  Doc(c, "立项资料", "论文");
  Doc(other, "项目成果", "论文");

  UseCase uc(*db_);
  const std::string js = JSON(uc.Summary(ctx_, 1));
  EXPECT_EQ(js,
            R"({"stage_counts":{"approving":1,"implementing":1,"accepting":1,"completed":1},)"
            R"("metrics":{"rd_expense":1762.5,"direct_input_expense":150,"staff_count":1,"project_count":4},)"
            R"("rd_cost":{"rd_expense":1762.5,"labor_cost":1600,"labor_hours":9.75},)"
            R"("achievements":{"software_copyright":1,"patent":2,"paper":0,"new_product":0},)"
            R"("alerts":[{"project_id":1,"text":"项目P-A 项目花费已超预算 23%","budget":0.05,"actual":0.06}],)"
            R"("budget_compare":[{"project_id":1,"project_code":"P-A","project_name":"项目P-A","budget":0.05,"actual":0.06},)"
            R"({"project_id":3,"project_code":"P-C","project_name":"项目P-C","budget":0,"actual":0.04}]})");
}

// The four journal figures where the subject sets overlap: a carry-over subject under
// direct input and one under labour cost (org 1's own), four places, negative nets, a
// line without a project, and each set in turn missing.
TEST_P(DashboardTest, JournalFiguresWhereTheSubjectSetsOverlap) {
  struct Case {
    const char* name;
    const char* change;  // SQL run on the subjects before the summary; "" for none
    const char* rd;
    const char* direct;
    const char* labour;
    const char* spend_a;
    const char* spend_c;
    std::string budget_compare;  // the JSON of the actual column, a then c
  };
  // As seeded, R&D expense is 599.75 + 70.0001 + 30 - 7.5 = 692.2501: carry-over is left out there
  // and in the spends, but direct input and labour keep their own, giving 100.0001 + 40 and 599.75
  // + 100. P-C's spend is 2 * 70.0001 + 10 = 150.0002. Renaming a set also strips the carry-over
  // wording from its subject, so 40 or 100 moves into the R&D expense. Without direct input no
  // line counts as equipment, leaving P-C at 70.0001 + 40.
  const Case cases[] = {
      {"as seeded", "", "692.2501", "140.0001", "699.75", "592.25", "150.0002", "0.06,0.02"},
      {"no carry-over", "DELETE FROM account_subjects WHERE name LIKE '%结转%'", "1831.2501",
       "140.0001", "699.75", "1691.25", "230.0002", "0.17,0.02"},
      {"no direct input", "UPDATE account_subjects SET name = '直接费用' WHERE name LIKE '%直接投入%'",
       "732.2501", "0", "699.75", "592.25", "110.0001", "0.06,0.01"},
      {"no labour cost", "UPDATE account_subjects SET name = '人工' WHERE name LIKE '%人员人工费用%'",
       "792.2501", "140.0001", "0", "692.25", "150.0002", "0.07,0.02"},
      {"no root", "DELETE FROM account_subjects", "0", "0", "0", "0", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each starts from empty tables and freshly seeded subjects;
    // otherwise the renames and deletions of one case would leak into the next.
    db_->Exec(ctx_, "DELETE FROM journal_entries");
    db_->Exec(ctx_, "DELETE FROM projects");
    db_->Exec(ctx_, "DELETE FROM account_subjects");
    seed::EnsureStandardSubjects(ctx_, *db_);
    // Both subjects sit below a seeded one, so their codes match the direct input or labour prefix
    // and the carry-over prefix at once.
    for (auto [code, name] : {std::pair{"4301020201", "直接投入结转"}, {"4301020101", "人员人工费用结转"}}) {
      model::AccountSubject s;
      s.org_id = 1;
      s.code = code;
      s.name = name;
      s.level = 4;
      orm::Create(ctx_, *db_, s);
    }
    if (*c.change) db_->Exec(ctx_, c.change);
    const uint64_t a = Project(1, "P-A");
    const uint64_t pc = Project(1, "P-C");
    Entry(1, a, "43010201", "600.25", "0.5");                           // labour
    Entry(1, a, "4301020101", "100");                                   // labour, carry-over
    Entry(1, pc, "4301020201", "40", "0", "2024-01-01", "研发设备");     // direct, carry-over
    Entry(1, pc, "43010202", "70.0001", "0", "2024-01-02", "设备A");     // direct, equipment
    Entry(1, std::nullopt, "43010202", "30", "0", "2024-01-03", "研发设备");  // no project
    Entry(1, a, "43010205", "5", "12.5");                                // negative net
    Entry(1, a, "43010208", "999");                                      // carry-over
    Entry(1, a, "5001", "7777");                                         // not R&D
    Entry(2, std::nullopt, "43010201", "5000");                          // another company
    Entry(1, pc, "43010102", "10", "10", "2024-01-04", "设备");          // net 0, debit 10

    UseCase uc(*db_);
    const DashboardDTO d = uc.Summary(ctx_, 1);
    EXPECT_EQ(d.metrics.rd_expense, D(c.rd).ToDouble());
    EXPECT_EQ(d.rd_cost.rd_expense, D(c.rd).ToDouble());
    EXPECT_EQ(d.metrics.direct_input_expense, D(c.direct).ToDouble());
    EXPECT_EQ(d.rd_cost.labor_cost, D(c.labour).ToDouble());
    std::string actuals;
    for (const BudgetCompareItem& b : d.budget_compare) {
      // The separator is added only after the first value. With no root the projects have neither
      // budget nor spend, so the list and this text stay empty.
      actuals += (actuals.empty() ? "" : ",") + b.actual.ToString();
    }
    EXPECT_EQ(actuals, c.budget_compare);

    // The same figures as decimals, to the last place.
    rdJournalSums j = uc.sumRDJournal(ctx_, 1);
    EXPECT_EQ(j.rd_expense, D(c.rd));
    EXPECT_EQ(j.direct_input, D(c.direct));
    EXPECT_EQ(j.labor_cost, D(c.labour));
    EXPECT_EQ(j.spends[a], D(c.spend_a));
    EXPECT_EQ(j.spends[pc], D(c.spend_c));
  }
}

// The journal is the largest table the summary reads: its four figures come from one
// pass over the organisation's lines, and the subjects are looked up once each.
TEST_P(DashboardTest, SummaryReadsTheJournalOnce) {
  const uint64_t a = Project(1, "P-A", "implementing", "0.01");
  Entry(1, a, "43010201", "600");
  Entry(1, a, "43010202", "100", "0", "2024-01-01", "研发设备");
  UseCase uc(*db_);
  DashboardDTO d;
  // The callback keeps the result, so the labour figure below shows that the counted run did real
  // work.
  EXPECT_EQ(database::testing::SelectsRunBy(*db_, "journal_entries", [&] { d = uc.Summary(ctx_, 1); }), 1);
  EXPECT_EQ(d.rd_cost.labor_cost, 600);
  EXPECT_EQ(database::testing::SelectsRunBy(*db_, "account_subjects", [&] { uc.Summary(ctx_, 1); }), 4);
}

TEST_P(DashboardTest, WithoutAnRDRootNoExpenseAndNoAlert) {
  db_->Exec(ctx_, "DELETE FROM account_subjects");
  const uint64_t a = Project(1, "P-A", "implementing", "0.01");
  Entry(1, a, "43010201", "600");
  UseCase uc(*db_);
  const DashboardDTO d = uc.Summary(ctx_, 1);
  EXPECT_EQ(d.metrics.rd_expense, 0);
  EXPECT_EQ(d.rd_cost.labor_cost, 0);
  ASSERT_EQ(d.alerts.size(), 1u);
  EXPECT_EQ(d.alerts[0].project_id, 0u);
  // The project is listed for its budget of 0.01 alone, and its actual is zero because no line can
  // be recognised as R&D.
  ASSERT_EQ(d.budget_compare.size(), 1u);
  EXPECT_EQ(d.budget_compare[0].actual, Decimal());
  EXPECT_TRUE(uc.ProjectRDRatio(ctx_, 1, "2024").items.empty());
}

TEST_P(DashboardTest, ProjectRDRatioOfAYear) {
  // P-010 is created before P-002, so that equal amounts sorted by id instead of code would come
  // out in the wrong order.
  const uint64_t p10 = Project(1, "P-010");
  const uint64_t p2 = Project(1, "P-002");
  const uint64_t small = Project(1, "P-S");
  const uint64_t big = Project(1, "P-B");
  Project(1, "P-E");
  Entry(1, small, "43010201", "49", "0", "2024-02-01");
  Entry(1, big, "43010201", "10000", "0", "2024-02-01");
  Entry(1, p10, "43010205", "30000", "0", "2024-06-01");
  Entry(1, p2, "43010205", "30000", "0", "2024-07-01");
  Entry(1, p2, "43010208", "90000", "0", "2019-07-01");  // carry-over: no year, no amount
  Entry(1, p2, "43010201", "500", "0", "2022-01-01");    // another year
  Entry(1, p2, "43010201", "500", "0", "20x1-01-01");    // no year
  Entry(2, p2, "43010201", "500", "0", "2024-01-01");    // another company's line

  UseCase uc(*db_);
  const ProjectRDRatioDTO r = uc.ProjectRDRatio(ctx_, 1, " 2024");
  EXPECT_EQ(r.year, "2024");
  // The current year is offered even without lines, and the list runs from newest to oldest.
  std::vector<std::string> years{"2024", "2022"};
  if (dashboardCurrentYear() != "2024") years.insert(years.begin(), dashboardCurrentYear());
  EXPECT_EQ(r.years, years);
  // The raw sum is 49 + 10000 + 30000 + 30000 = 70049, or 7.0049, which rounds to 7.00. P-S alone
  // is 0.0049, rounds to zero and gets no item.
  EXPECT_EQ(r.total, D("7.0049").Round(2));
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].project_code, "P-002");
  EXPECT_EQ(r.items[1].project_code, "P-010");
  EXPECT_EQ(r.items[2].project_code, "P-B");
  EXPECT_EQ(r.items[2].amount, Decimal(1));

  // The two small-project case on its own: the 49 still counts in the total.
  db_->Exec(ctx_, "DELETE FROM journal_entries WHERE project_id IN ?", {std::vector<uint64_t>{p10, p2}});
  const ProjectRDRatioDTO only = uc.ProjectRDRatio(ctx_, 1, "2024");
  EXPECT_EQ(JSON(only).substr(JSON(only).find("\"total\"")),
            R"("total":1,"items":[{"project_id":4,"project_code":"P-B","project_name":"项目P-B","amount":1}]})");
}

// Each row aims at one rule for naming a person, filtering a log or choosing a band. The two logs
// that name nobody merge into a single person with 8 hours.
TEST_P(DashboardTest, WorktimeProgressPeopleAndBands) {
  model::User u;
  u.account = "zl";
  u.name = " 赵六 ";
  orm::Create(ctx_, *db_, u);
  const uint64_t a = Project(1, "P-A");
  const uint64_t b = Project(1, "P-B");
  const uint64_t other = Project(2, "X");
  Task(Log(a, "effective", "2024-01-02"), "甲", "240");        // 30 days
  Task(Log(a, "effective", "2024-01-03"), "乙", "1000");
  Task(Log(b, "effective", "2024-02-03"), " 乙 ", "464");      // same person: 1464 h
  Task(Log(a, "effective", "2024-01-04"), "丙", "1463.9");     // just below 183 days
  Task(Log(a, "draft", "2024-01-05"), "丁", "8");              // draft: nobody
  Task(Log(a, "effective", "2023-12-31"), "戊", "8");          // another year
  Task(Log(a, "effective", "2024-03-01", "  ", u.id), "", "8");  // the creator user's name
  Task(Log(a, "effective", "2024-03-02", "记录人"), " ", "8");    // the log's creator
  Task(Log(a, "effective", "2024-03-03"), "", "4");             // nobody named
  Task(Log(a, "effective", "2024-03-04"), "", "4");
  Task(Log(other, "effective", "2024-03-04"), "甲", "4000");     // another company
  Staff(1, "employee");
  Staff(1, "employee");

  UseCase uc(*db_);
  const RDWorktimeProgressDTO p = uc.RDWorktimeProgress(ctx_, 1, "2024");
  EXPECT_EQ(p.staff_count, 2);
  // This exceeds the staff count of 2, because people are told apart by name in the logs and are
  // not matched to members.
  EXPECT_EQ(p.log_person_count, 6);  // 甲 乙 丙 赵六 记录人 未填写
  EXPECT_EQ(p.reached_count, 1);
  std::vector<int64_t> counts;
  for (const auto& bucket : p.buckets) counts.push_back(bucket.count);
  // Band 0 holds the three people with 8 hours, 丙 with 182.9875 days is in band 5, and 乙 reaches
  // band 6 with (1000 + 464) / 8 = 183.
  EXPECT_EQ(counts, (std::vector<int64_t>{3, 1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(JSON(p).substr(0, 100).find(R"({"year":"2024","target_days":183,"hours_per_day":8,)"), 0u);
}

// Runs each TEST_P of the fixture against each listed backend and puts the backend's name in the
// test name, so a failure shows which one is affected.
INSTANTIATE_TEST_SUITE_P(Backends, DashboardTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::dashboard

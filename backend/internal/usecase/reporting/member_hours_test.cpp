/*
 * Drives the hour, pay and worktime code against a migrated database on each back end, with small
 * sets of rows whose results can be worked out by hand. The fixture's helpers insert projects,
 * users, logs with tasks and HR records; the tests then call the report functions and compare
 * names, rounded decimals written as text, row order and refusal messages. Projects must exist
 * before their logs, and users before anything that refers to their ids. The last test covers two
 * plain text functions and needs no database.
 */
#include "internal/usecase/reporting/member_hours.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

// Parameterised by back end, so one expected order or rounding has to hold on all of them.
class MemberHoursTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base set-up can skip the test, and returning from it does not end this method; without
    // this check db_ would be used after a skip.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
  }
  // The name is stored as given, blanks included, so that the trimming is left to the code under
  // test.
  uint64_t Project(uint64_t org, const std::string& name) {
    model::Project p;
    p.code = "P-" + std::to_string(++n_);
    p.name = name;
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  uint64_t User(const std::string& name) {
    model::User u;
    u.code = "U-" + std::to_string(++n_);
    // Account and code share one number, so an account always begins with "acct" unless a test
    // rewrites it.
    u.account = "acct" + std::to_string(n_);
    u.name = name;
    orm::Create(ctx_, *db_, u);
    return u.id;
  }
  // A log with one task per (operator, hours).
  uint64_t Log(uint64_t project, const std::string& date, const std::string& order,
               std::vector<std::pair<std::string, std::string>> tasks,
               const std::string& status = "effective", const std::string& creator = "",
               std::optional<uint64_t> creator_user = std::nullopt) {
    model::WorkLog l;
    l.project_id = project;
    l.code = "RZ-" + std::to_string(++n_);
    l.work_date = date;
    l.order_numbers = order;
    l.status = status;
    l.creator = creator;
    l.creator_user_id = creator_user;
    orm::Create(ctx_, *db_, l);
    // Tasks are numbered from 1 in the order the caller lists them.
    int seq = 0;
    for (auto& [op, hours] : tasks) {
      model::WorkLogTask t;
      t.work_log_id = l.id;
      t.seq = ++seq;
      t.operator_name = op;
      t.hours = Decimal::Parse(hours);
      orm::Create(ctx_, *db_, t);
    }
    return l.id;
  }
  void HR(uint64_t org, const std::string& type, const std::string& name, const std::string& month,
          const std::string& hours, const std::string& salary = "0") {
    model::HRMonthlyRecord r;
    r.org_id = org;
    r.record_type = type;
    r.name = name;
    r.month = month;
    // A record is dated the first day of its month: "2025-03" gives "2025-03-01".
    r.work_date = month + "-01";
    r.work_hours = Decimal::Parse(hours);
    r.salary = Decimal::Parse(salary);
    orm::Create(ctx_, *db_, r);
  }

  std::unique_ptr<UseCase> uc_;
  // Shared by projects, users and logs, so no two codes in a test are alike.
  int n_ = 0;
};

TEST_P(MemberHoursTest, HoursCountForTheTaskMemberName) {
  const uint64_t p = Project(1, " 乙 "), q = Project(1, "甲"), foreign = Project(2, "外");
  const uint64_t named = User(" 用户名 "), blank = User(" ");
  Log(p, "2025-03-01", "", {{"A", "1.5"}, {" B ", "2"}});
  // The blank operator hands the hour to the log's creator text, trimmed to "记录人".
  Log(p, "2025-03-02", "", {{"", "1"}}, "effective", " 记录人 ");
  // Operator and creator text are both blank, so the creating user's name counts.
  Log(q, "2025-03-03", "", {{" ", "0.25"}}, "effective", "", named);
  // Operator, creator and user name are all blank, which leaves "未填写"; the 2024 date keeps it out
  // of the first query.
  Log(q, "2024-12-31", "", {{"", "4"}}, "effective", "", blank);
  // This draft and the next log, of another organisation, must add nothing: A stays at 1.5 hours.
  Log(q, "2025-03-04", "", {{"A", "9"}}, "draft");
  Log(foreign, "2025-03-04", "", {{"A", "9"}});

  auto rows = sumWorkLogHoursByMemberAndProject(*uc_, ctx_, 1, "2025");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (auto& r : rows) got.emplace_back(r.MemberName, r.ProjectName, r.Hours.ToString());
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"A", "乙", "1.5"}, {"B", "乙", "2"}, {"用户名", "甲", "0.25"}, {"记录人", "乙", "1"}}));
  // An empty year lets the 2024 log in, so the four rows become five.
  auto all = sumWorkLogHoursByMemberAndProject(*uc_, ctx_, 1, "");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().MemberName, "记录人");
  EXPECT_EQ(all[2].MemberName, "未填写");  // byte order: 未 (E6) before 用 (E7)

  // A has 1 + 2 + 1 = 4 hours. "甲" comes under two project ids but is listed once, and B's blank
  // project name is not listed.
  auto groups = groupMemberProjectHours({{"A", 1, "甲", 1}, {"A", 2, "乙", 2}, {"A", 3, "甲", 1}, {"B", 1, "", 1}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Hours, Decimal(4));
  EXPECT_EQ(groups[0].Projects, (std::vector<std::string>{"甲", "乙"}));
  EXPECT_TRUE(groups[1].Projects.empty());
}

TEST_P(MemberHoursTest, AttendanceAndPayAddUpUnderTrimmedNames) {
  HR(1, "attendance", " 张三", "2025-03", "7.5");
  // 7.5 + 0.00005 = 7.50005, which rounds up at the fourth place to 7.5001; with April's 8 hours
  // it is 15.5001.
  HR(1, "attendance", "张三", "2025-03", "0.00005");
  HR(1, "attendance", "张三", "2025-04", "8");
  // A name of blanks only gets no entry, hence the single key expected below.
  HR(1, "attendance", " ", "2025-03", "8");
  HR(2, "attendance", "张三", "2025-03", "8");
  HR(1, "social_security", "张三 ", "2025-03", "0", "1000.005");
  auto att = sumAttendanceHoursByMember(*uc_, ctx_, 1, "2025-03");
  // Checked before the lookup, because operator[] would itself add a missing name.
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(att["张三"].ToString(), "7.5001");
  EXPECT_EQ(sumAttendanceHoursByMember(*uc_, ctx_, 1, "")["张三"].ToString(), "15.5001");
  auto pay = sumSocialAmountsByMember(*uc_, ctx_, 1, "2025-03");
  EXPECT_EQ(pay["张三"].TotalSalary.ToString(), "1000.01");
  EXPECT_TRUE(sumSocialAmountsByMember(*uc_, ctx_, 1, "2025-05").empty());
}

TEST_P(MemberHoursTest, AllocationSplitsOrderNumbersAndFlagsOverTheLimit) {
  const uint64_t p = Project(1, "甲");
  // The full-width comma separates two orders, so 3 hours become 1.5 each. Against 8 attended
  // hours that is 0.1875, and 0.1875 of 8000 is 1500.
  Log(p, "2025-03-05", "A，B", {{"张三", "3"}});
  // One hour over three orders gives 0.3333 each; 李四 has no attendance or pay, so ratio and salary
  // are 0.
  Log(p, "2025-03-06", "X1、X2；X3", {{"李四", "1"}});
  // The same order named twice counts once and keeps the full 2 hours.
  Log(p, "2025-03-07", "A,\n A", {{"王五", "2"}});
  Log(p, "2025-03-08", "", {{"王五", "1"}});
  // 王五 logs 2 + 1 hours against 2.5 attended. The ratios 0.8 and 0.4 add up to 1.2, and both rows
  // are flagged with a salary of 0.
  HR(1, "attendance", "王五", "2025-03", "2.5");
  HR(1, "social_security", "王五", "2025-03", "0", "1000");
  HR(1, "attendance", "张三", "2025-03", "8");
  HR(1, "social_security", "张三", "2025-03", "0", "8000");
  auto comp = computeRDSalaryAllocationItems(*uc_, ctx_, 1, "2025-03");
  std::vector<std::tuple<std::string, std::string, std::string, std::string, bool, std::string>> got;
  for (auto& i : comp.items) {
    got.emplace_back(i.member_name, i.order_number, i.rd_hours.ToString(), i.ratio.ToString(),
                     i.ratio_over_limit, i.rd_salary.ToString());
  }
  using T = std::tuple<std::string, std::string, std::string, std::string, bool, std::string>;
  // Rows go by order number with the empty one last, and within an order by the bytes of the name.
  EXPECT_EQ(got, (std::vector<T>{{"张三", "A", "1.5", "0.1875", false, "1500"},
                                 {"王五", "A", "2", "0.8", true, "0"},
                                 {"张三", "B", "1.5", "0.1875", false, "1500"},
                                 {"李四", "X1", "0.3333", "0", false, "0"},
                                 {"李四", "X2", "0.3333", "0", false, "0"},
                                 {"李四", "X3", "0.3333", "0", false, "0"},
                                 {"王五", "", "1", "0.4", true, "0"}}));
  // The key trims the name, and an empty order number still leaves its dash at the end.
  EXPECT_EQ(buildRDSalaryAllocationItemKey(" 王五 ", p, ""), "王五-" + std::to_string(p) + "-");
  EXPECT_EQ(Refusal([&] { computeRDSalaryAllocationItems(*uc_, ctx_, 1, "2025-04"); }),
            "所选月份暂无已生效的研发日志");
}

TEST_P(MemberHoursTest, WorktimeCountsEveryStatusAndNeedsTheGrant) {
  const uint64_t p = Project(1, "甲"), other = Project(2, "乙");
  const uint64_t user = User(" "), creator = User("");
  // A distinct account shows that the item's name comes from this user and not from the one
  // generating the report.
  db_->Exec(ctx_, "UPDATE users SET account = 'acct-only' WHERE id = ?", {creator});
  Log(p, "2025-03-02", "", {{"", "1.25"}}, "draft", "", creator);
  Log(p, "2025-03-01", "", {{" A ", "2"}}, "effective");
  Log(p, "2025-04-01", "", {{"A", "9"}}, "effective");
  auto refusal = [&](uint64_t project, const char* month) {
    return Refusal([&] { GenerateWorktime(*uc_, ctx_, user, 1, project, month); });
  };
  // Asked before the grant exists; the same project passes this check once the row below is
  // stored.
  EXPECT_EQ(refusal(p, "2025-03"), "无访问权限");
  model::UserProjectPermission g;
  g.user_id = user;
  g.project_id = p;
  g.authorized = true;
  orm::Create(ctx_, *db_, g);
  // The user has no grant for this project either, so the organisation is checked before the
  // grant.
  EXPECT_EQ(refusal(other, "2025-03"), "项目不存在");
  EXPECT_EQ(refusal(other + 100, "2025-03"), "record not found");
  EXPECT_EQ(refusal(p, "2025-05"), "所选项目在该月份暂无工作日志");
  // The month is accepted with blanks around it.
  WorktimeReport first = GenerateWorktime(*uc_, ctx_, user, 1, p, " 2025-03 ");
  WorktimeReport second = GenerateWorktime(*uc_, ctx_, user, 1, p, "2025-03");
  EXPECT_EQ(first.report_no.substr(0, 3), "WT-");
  // Only the last characters are compared, so the two reports have to be generated one right after
  // the other.
  EXPECT_EQ(second.report_no.back() - first.report_no.back(), 1);
  WorktimeReportDetail d = GetWorktime(*uc_, ctx_, 1, first.id);
  // 1.25 draft hours + 2 effective hours; the April log is left out.
  EXPECT_EQ(d.report.total_hours.ToString(), "3.25");
  EXPECT_EQ(d.report.generated_by.rfind("acct", 0), 0u);  // a blank name: the account
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].member_name, "A");
  EXPECT_EQ(d.items[1].member_name, "acct-only");  // the creating user's account
  // The list starts with the newest report.
  EXPECT_EQ(ListWorktime(*uc_, ctx_, 1).front().id, second.id);
}

TEST(OrderNumberNatureTest, Cases) {
  // The leading "12" or "14" decides, a capitalized number outweighs an expensed one in the same
  // text, and numbers with other beginnings are passed over.
  const std::pair<const char*, const char*> cases[] = {
      {"1200-01", "capitalized"}, {"1400-07", "expensed"},   {"1400-07，1200-01", "capitalized"},
      {"A-1\n14", "expensed"},    {"1", ""},                 {"", ""},
      {" 12", "capitalized"},     {"2100", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rdOrderNumberNature(text), want) << text;
  // The month needs four year digits, a dash and 01 to 12, with nothing after it.
  for (const char* m : {"2025-1", "2025-13", "2025-00", "2025-03x", "25-03", "2025/03"}) {
    EXPECT_FALSE(validReportMonth(m)) << m;
  }
  EXPECT_TRUE(validReportMonth("2025-12"));
}

INSTANTIATE_TEST_SUITE_P(Backends, MemberHoursTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

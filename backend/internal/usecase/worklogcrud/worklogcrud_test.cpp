/*
 * Checks the work-log use case in two layers: plain tests of the text, signer and people-matching
 * helpers, then database tests that run once per backend. The database tests share a fixture that
 * migrates a database and prepares two organisations and one user, and its small builders store
 * projects, attendance and closing reports directly. Most writes of logs go through the use case,
 * but some logs and tokens are inserted as bare records to set up codes, statuses or overbooked
 * days that the normal path would not produce. Refusals are compared by their full message text,
 * so a change of wording in the use case breaks these tests.
 */
#include "internal/usecase/worklogcrud/worklogcrud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/database/statements_testing.hpp"
#include "internal/database/testing.hpp"
#include "internal/model/hr_record.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/model/report.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/worklog.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

namespace ot = orm::testing;
using database::testing::Refusal;
using orm::Decimal;

Decimal D(const char* s) { return Decimal::Parse(s); }

// Leaves `seq` at 0, so refusals name such a row by its place in the list, counted from 1. A
// nonzero `seq` is named instead, as the operator test shows with 7.
WorkLogTaskInput Row(std::string op, const char* hours, std::optional<uint64_t> member = std::nullopt) {
  WorkLogTaskInput t;
  t.operator_name = std::move(op);
  t.hours = D(hours);
  t.operator_member_id = member;
  return t;
}

TEST(WorkLogTextTest, ClocksOrderNumbersYearsAndWeeks) {
  struct {
    const char* clock;
    int minutes;
  } clocks[] = {{"8:30", 510}, {" 08:05 ", 485}, {"8 : 5", 485}, {"23:59", 1439}, {"0:00", 0},
                {"24:00", -1}, {"8:30:00", -1}, {"8", -1},       {"8:60", -1},    {"", -1},
                {"a:b", -1},   {"-1:30", -1}};
  // "8:30" gives 8 * 60 + 30 = 510, and blanks around either part are dropped, so "8 : 5" gives
  // 485. The last valid minute of a day is 1439; "24:00" is refused, not read as the end of the
  // day.
  for (const auto& c : clocks) EXPECT_EQ(clockMinutes(c.clock), c.minutes) << c.clock;
  EXPECT_EQ(earlierClock("09:00", " 08:00 "), "08:00");
  EXPECT_EQ(earlierClock("", "08:00"), "08:00");
  EXPECT_EQ(earlierClock("08:00", "junk"), "08:00");
  EXPECT_EQ(laterClock("17:00", "16:00"), "17:00");
  // An unreadable current text gives way to a valid candidate, the reverse of the "junk" case
  // above, where the valid current text stays.
  EXPECT_EQ(laterClock("bad", "16:00"), "16:00");
  // With an empty current text and an invalid candidate the result stays empty, so a person
  // without usable clocks gets no made-up time.
  EXPECT_EQ(laterClock("", "25:00"), "");

  EXPECT_EQ(normalizeOrderNumber("\n A-1 \nB-2"), "A-1");
  // Lines holding only blanks are skipped along with empty ones, and the CR of a CR LF ending does
  // not stay in the result.
  EXPECT_EQ(normalizeOrderNumber("\r\n  \r\nC-3\r\n"), "C-3");
  EXPECT_EQ(normalizeOrderNumber(" \n "), "");

  EXPECT_EQ(workLogCodeYear("2024-12-31"), 2024);
  // Only the leading four digits matter after trimming, so a text that is not a full date still
  // gives its year.
  EXPECT_EQ(workLogCodeYear(" 2031"), 2031);
  EXPECT_EQ(workLogCodeYear(""), ucbase::CurrentYear());
  // 1999 is below the accepted range of 2000 to 9999, so the current year is used just as for a
  // blank date.
  EXPECT_EQ(workLogCodeYear("1999-01-01"), ucbase::CurrentYear());
  EXPECT_EQ(workLogCodeYear("20x5-01-01"), ucbase::CurrentYear());

  // A week begins on Monday, so Sunday the 12th belongs to the week that began six days earlier.
  EXPECT_EQ(normalizeWeekStart("2025-01-12"), "2025-01-06");  // Sunday
  EXPECT_EQ(normalizeWeekStart(" 2025-01-06 "), "2025-01-06");
  // 1 January 2025 is a Wednesday; going back two days crosses the year and gives 30 December
  // 2024.
  EXPECT_EQ(normalizeWeekStart("2025-01-01"), "2024-12-30");
  EXPECT_EQ(Refusal([] { normalizeWeekStart("2025-1-6"); }), "周起始日期格式不正确，请使用 YYYY-MM-DD");
  // The shape is right but February 2025 has 28 days, so the date must exist in the calendar as
  // well as match the pattern.
  EXPECT_EQ(Refusal([] { normalizeWeekStart("2025-02-30"); }), "周起始日期格式不正确，请使用 YYYY-MM-DD");
}

TEST(WorkLogTextTest, SignersArePrincipalsFirstEachOnce) {
  auto t = [](std::string op, std::string duty) {
    model::WorkLogTask r;
    r.operator_name = std::move(op);
    r.duty_type = std::move(duty);
    return r;
  };
  // Principals are taken in row order, B then A; the collaborators follow. A's collaborator row
  // adds nothing because A is already listed, C is added, and the blank operator is no signer,
  // which leaves B, A, C.
  EXPECT_EQ(ucbase::WorkLogSigners({t("A", "collaborator"), t("B", "principal"), t("A", "principal"),
                                    t("C", "collaborator"), t(" ", "collaborator")}),
            (std::vector<std::string>{"B", "A", "C"}));
}

TEST(WorkLogBudgetTest, PeopleMatchByMemberThenName) {
  std::vector<personHours> people;
  EXPECT_EQ(mergePerson(people, 7, " 张三 "), 0u);
  EXPECT_EQ(mergePerson(people, std::nullopt, "张三"), 0u);  // same name
  EXPECT_EQ(mergePerson(people, std::nullopt, "李四"), 1u);
  // The person at index 1 has no member id yet, so the name decides the match and 9 is filled in.
  // Later lookups can then find that person by id alone.
  EXPECT_EQ(mergePerson(people, 9, "李四"), 1u);  // takes the member id
  EXPECT_EQ(people[1].memberID, 9u);
  EXPECT_EQ(mergePerson(people, 7, "别名"), 0u);  // the member id wins
  // A row with neither id nor name is appended as a new person each time. Matching on empty names
  // would pour the hours of unrelated rows into one person.
  EXPECT_EQ(mergePerson(people, std::nullopt, ""), 2u);
  EXPECT_EQ(mergePerson(people, std::nullopt, ""), 3u);  // nameless entries never match
  EXPECT_EQ(findPersonHours(people, std::nullopt, ""), nullptr);
  // The id match is enough even though the name "x" differs. The result points into the vector, so
  // it must not be kept across a later `mergePerson`, which may reallocate.
  EXPECT_EQ(findPersonHours(people, 9, "x"), &people[1]);

  // Without a list (no organisation or no date) nothing is checked.
  EXPECT_NO_THROW(assertDailyHourBudgets(std::nullopt, "", {Row("张三", "99")}));
}

// The fixture for the tests that need a database. Its builders write records directly and return
// the new ids, while `Create` goes through the use case and so meets its rules.
class WorkLogCrudTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base set-up only returns from that function, so without this check the code
    // would go on and use `db_` although the test is already skipped.
    if (IsSkipped()) return;
    logs_.emplace(*db_);
    org_a_ = AddOrg("公司A");
    org_b_ = AddOrg("公司B");
    user_ = AddUser("马工", "ma");
  }

  uint64_t AddOrg(const std::string& name) {
    model::Organization o;
    o.code = "ORG-T-" + std::to_string(++seq_);
    o.name = name;
    orm::Create(ctx_, *db_, o);
    return o.id;
  }
  uint64_t AddUser(const std::string& name, const std::string& account) {
    model::User u;
    u.code = "USR-T-" + std::to_string(++seq_);
    u.account = account;
    u.name = name;
    orm::Create(ctx_, *db_, u);
    return u.id;
  }
  uint64_t AddProject(uint64_t org, const std::string& name = "项目") {
    model::Project p;
    p.code = "PRJ-T-" + std::to_string(++seq_);
    p.name = name;
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  uint64_t AddMember(uint64_t org, const std::string& name) {
    model::Member m;
    m.code = "MBR-T-" + std::to_string(++seq_);
    m.org_id = org;
    m.name = name;
    orm::Create(ctx_, *db_, m);
    return m.id;
  }
  // Stores one attendance row of a person's day. Calling it twice for the same person and date
  // adds a second row, which the day's figures sum. A missing `member` leaves only the name to
  // match on.
  void Attend(uint64_t org, std::optional<uint64_t> member, const std::string& name,
              const std::string& date, const char* hours, std::string start = "08:00",
              std::string end = "17:00") {
    model::HRMonthlyRecord r;
    r.org_id = org;
    r.member_id = member;
    r.record_type = "attendance";
    r.name = name;
    r.work_date = date;
    // The first seven characters of YYYY-MM-DD are the month, so `date` must be in that form here.
    r.month = date.substr(0, 7);
    r.work_hours = D(hours);
    r.start_time = std::move(start);
    r.end_time = std::move(end);
    orm::Create(ctx_, *db_, r);
  }
  // Closes a month for one organisation by storing a report of the type the month lock looks for.
  // The month is written as YYYY-MM.
  void Lock(uint64_t org, const std::string& month) {
    model::AggregateReport r;
    r.org_id = org;
    r.report_type = "rd_labor_cost_summary";
    r.report_no = "LC-" + std::to_string(++seq_);
    r.period_value = month;
    orm::Create(ctx_, *db_, r);
  }
  // The smallest input the tests need: a template key, a date, one order number and the rows.
  // Without rows no attendance is needed for the create to pass.
  WorkLogInput Input(std::string date, std::vector<WorkLogTaskInput> tasks = {}) {
    WorkLogInput in;
    in.template_key = "work_log_v1";
    in.work_date = std::move(date);
    in.order_numbers = "A-1";
    in.tasks = std::move(tasks);
    return in;
  }
  // Books as the fixture's user. The parallel test calls this from several threads, so it must not
  // change fixture state such as `seq_`.
  model::WorkLog Create(uint64_t project, std::optional<uint64_t> org, WorkLogInput in) {
    return logs_->CreateWorkLog(ctx_, project, org, user_, in);
  }

  // Optional because the use case holds a reference to the database, which is ready only after the
  // base set-up has run.
  std::optional<WorkLogCrud> logs_;
  uint64_t org_a_ = 0, org_b_ = 0, user_ = 0;
  // Keeps the codes, report numbers and token texts made within one test distinct. It is a plain
  // int, so it may be raised only while no other thread uses it.
  int seq_ = 0;
};

TEST_P(WorkLogCrudTest, CreateNumbersOverAllOrganisationsAndNormalisesRows) {
  const uint64_t pa = AddProject(org_a_), pb = AddProject(org_b_);
  // Rows of zero hours pass without attendance, which lets this test look at numbering and duties
  // alone.
  WorkLogInput in = Input("2025-01-10", {Row("甲", "0"), Row("乙", "0")});
  in.order_numbers = "\n A-1 \nB-2";
  // The duties are given the wrong way round on purpose: the saved rows must follow their
  // position, not these values.
  in.tasks[0].duty_type = "collaborator";
  in.tasks[1].duty_type = "principal";
  model::WorkLog first = Create(pa, org_a_, in);
  EXPECT_EQ(first.code, "RZ-2025-01");
  EXPECT_EQ(first.order_numbers, "A-1");
  EXPECT_EQ(first.creator, "马工");
  EXPECT_EQ(first.creator_user_id, user_);
  EXPECT_EQ(first.template_key, "work_log_v1");
  ASSERT_EQ(first.tasks.size(), 2u);
  EXPECT_EQ(first.tasks[0].duty_type, "principal");
  EXPECT_EQ(first.tasks[1].duty_type, "collaborator");

  // Stored directly so that the codes have a gap between 01 and 07.
  model::WorkLog seventh;
  seventh.project_id = pa;
  seventh.code = "RZ-2025-07";
  orm::Create(ctx_, *db_, seventh);
  // The next number follows the highest stored one, 07, and not the count of logs, which would
  // give 03. The log with 07 belongs to the other organisation's project, so numbering crosses
  // organisations.
  EXPECT_EQ(Create(pb, org_b_, Input("2025-02-01")).code, "RZ-2025-08");
  model::WorkLog last;
  last.project_id = pa;
  last.code = "RZ-2025-99";
  orm::Create(ctx_, *db_, last);
  // Two digits are a minimum width. The highest code must be found by number, since as plain text
  // "100" sorts before "99".
  EXPECT_EQ(Create(pb, org_b_, Input("2025-02-01")).code, "RZ-2025-100");
  // Each year counts from 01 by itself, and the year comes from the work date, not from the day of
  // entry.
  EXPECT_EQ(Create(pb, org_b_, Input("2024-12-31")).code, "RZ-2024-01");
  // A blank day escapes nothing at this level: the routes refuse it.
  EXPECT_EQ(Create(pb, org_b_, Input("")).code.rfind("RZ-" + std::to_string(ucbase::CurrentYear()) + "-", 0), 0u);

  // Without a session user there is no creator.
  model::WorkLog anonymous = logs_->CreateWorkLog(ctx_, pa, org_a_, 0, Input("2025-03-01"));
  EXPECT_FALSE(anonymous.creator_user_id);
  EXPECT_EQ(anonymous.creator, "");
  // Only user id 0 means "no user". A nonzero id without a user record refuses the create.
  EXPECT_EQ(Refusal([&] { logs_->CreateWorkLog(ctx_, pa, org_a_, 987654, Input("2025-03-01")); }),
            "record not found");
}

// The lock on an organisation's row does not keep two organisations apart, so distinct codes here
// need more than that lock. Twenty threads alternate between both organisations to force such
// overlaps.
TEST_P(WorkLogCrudTest, ParallelCreatesOfTwoOrganisationsGetDistinctCodes) {
  const uint64_t pa = AddProject(org_a_), pb = AddProject(org_b_);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // `i` is captured by value because the loop changes it while the thread may not have started
    // yet.
    threads.emplace_back([&, i] {
      try {
        Create(i % 2 ? pa : pb, i % 2 ? org_a_ : org_b_, Input("2025-05-05"));
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole process, so it is caught here
        // and counted as a test failure.
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> codes;
  for (const auto& l : orm::From<model::WorkLog>(ctx_, *db_).Find()) codes.insert(l.code);
  EXPECT_EQ(codes.size(), 20u);
  // Twenty creates counting up from 01 arrive at 20.
  EXPECT_TRUE(codes.count("RZ-2025-20"));
}

TEST_P(WorkLogCrudTest, OperatorRuleNamesTheRow) {
  const uint64_t pa = AddProject(org_a_);
  // The blanks around the register name matter: the saved row below must hold the trimmed name.
  const uint64_t zhang = AddMember(org_a_, " 张三 "), foreign = AddMember(org_b_, "外人");
  // Needed only by the accepted create at the end, whose 2 hours must fit into an attendance of 8.
  Attend(org_a_, zhang, "张三", "2025-01-10", "8");
  // Three ways to break the rule: hours without any operator, a member id belonging to another
  // organisation, and negative hours. In the first case the two rows of zero hours need no
  // operator, so the third row is the one named.
  struct {
    std::vector<WorkLogTaskInput> rows;
    std::string refusal;
  } cases[] = {
      {{Row("", "0"), Row("", "0"), Row("", "2.5")},
       "有工时的派工行必须填写操作人员（第 3 行 2.50h 没有填写操作人员）"},
      {{Row("", "1", foreign)},
       "有工时的派工行必须填写操作人员（第 1 行 1.00h 关联的研发人员不存在或不属于当前公司）"},
      {{Row("张三", "1"), Row("张三", "-0.5")}, "第 2 行工时不能小于 0"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Refusal([&] { Create(pa, org_a_, Input("2025-01-10", c.rows)); }), c.refusal);
  }
  cases[0].rows[2].seq = 7;
  EXPECT_EQ(Refusal([&] { Create(pa, org_a_, Input("2025-01-10", cases[0].rows)); }),
            "有工时的派工行必须填写操作人员（第 7 行 2.50h 没有填写操作人员）");
  model::WorkLog ok = Create(pa, org_a_, Input("2025-01-10", {Row("", "2", zhang)}));
  EXPECT_EQ(ok.tasks[0].operator_name, "张三");
  // One log in total shows that none of the refused creates left a header behind.
  EXPECT_EQ(orm::From<model::WorkLog>(ctx_, *db_).Count(), 1);
}

// The operator's name copied from the register is kept as far as the task's column
// holds it, when an earlier build stored it longer (SQLite and PostgreSQL keep such
// names; MariaDB never took them): the log is saved.
TEST_P(WorkLogCrudTest, AnOperatorNameStoredTooLongIsCopiedAsFarAsItFits) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kMysql) GTEST_SKIP() << "holds no such name";
  const uint64_t pa = AddProject(org_a_);
  const uint64_t member = AddMember(org_a_, "张三");
  std::string name;
  // This character takes three bytes in UTF-8, so the name is 300 characters and 900 bytes long.
  for (int i = 0; i < 300; ++i) name += "员";
  db_->Exec(ctx_, "UPDATE members SET name = ? WHERE id = ?", {name, member});
  // The attendance name differs from the long register name, so the budget check has to find this
  // person through the member id.
  Attend(org_a_, member, "张三", "2025-01-10", "8");
  model::WorkLog ok = Create(pa, org_a_, Input("2025-01-10", {Row("", "2", member)}));
  ASSERT_EQ(ok.tasks.size(), 1u);
  // The limit counts characters: 255 of them at three bytes each are 765 bytes, and the cut falls
  // between two characters.
  EXPECT_EQ(ok.tasks[0].operator_name, name.substr(0, 255 * 3));
}

TEST_P(WorkLogCrudTest, HourBudgetOfTheDay) {
  const uint64_t pa = AddProject(org_a_), other = AddProject(org_a_);
  const uint64_t zhang = AddMember(org_a_, "张三");
  Attend(org_a_, zhang, "张三", "2025-01-10", "4", "08:30", "12:00");
  // This row has no member id and joins the one above by name. Together they give 4 + 4 = 8 hours,
  // from the earlier start 07:50 to the later end 17:10.
  Attend(org_a_, std::nullopt, "张三", "2025-01-10", "4", "07:50", "17:10");
  Attend(org_a_, std::nullopt, "王五", "2025-01-10", "0");
  Attend(org_b_, std::nullopt, "李四", "2025-01-10", "8");
  // Booked in another project, yet it counts against the same day and leaves 8 - 5.5 = 2.5 hours.
  model::WorkLog booked = Create(other, org_a_, Input("2025-01-10", {Row("张三", "5.5")}));

  const std::string over =
      "当天研发工时合计超过考勤工时（张三 工作日期 2025-01-10：考勤工时 8.00h，当天已填 5.50h，本次 2.51h）";
  // The rows of one person are summed before the check: 2 + 0.51 = 2.51, and 5.50 + 2.51 = 8.01
  // exceeds 8.00. Either row alone would fit. The blanks around the date are gone in the message.
  EXPECT_EQ(Refusal([&] { Create(pa, org_a_, Input(" 2025-01-10 ", {Row("张三", "2"), Row("张三", "0.51")})); }),
            over);
  // 李四 has attendance that day, but in the other organisation, which does not count here.
  EXPECT_EQ(Refusal([&] { Create(pa, org_a_, Input("2025-01-10", {Row("李四", "1")})); }),
            "工作日期当天缺少考勤记录（李四 工作日期 2025-01-10，请先在人事管理导入当日考勤）");
  // An attendance record of zero hours gives the same kind of error as a missing one, with a
  // different hint: correct the record instead of importing it.
  EXPECT_EQ(Refusal([&] { Create(pa, org_a_, Input("2025-01-10", {Row("王五", "1")})); }),
            "工作日期当天缺少考勤记录（王五 工作日期 2025-01-10 的考勤工作时间为 0，请先改正考勤）");
  EXPECT_EQ(Refusal([&] { Create(pa, org_a_, Input("2025-01-11", {Row("张三", "1")})); }),
            "工作日期当天缺少考勤记录（张三 工作日期 2025-01-11，请先在人事管理导入当日考勤）");
  // Rows of zero hours, another organisation's day and a request without one pass.
  EXPECT_NO_THROW(Create(pa, org_a_, Input("2025-01-10", {Row("李四", "0")})));
  // Without an organisation there is no list of people, so the 3 hours are stored unchecked.
  EXPECT_NO_THROW(Create(pa, std::nullopt, Input("2025-01-10", {Row("李四", "3")})));
  // 5.5 + 2.5 = 8 uses the day up exactly, which is allowed. The row has no operator text, so the
  // name comes from the member id.
  model::WorkLog full = Create(pa, org_a_, Input("2025-01-10", {Row("", "2.5", zhang)}));

  std::vector<DailyHoursItem> day = logs_->DailyHours(ctx_, org_a_, "2025-01-10", 0);
  // People with attendance come first, so the first two entries are fixed; people known only from
  // task rows may follow them.
  ASSERT_GE(day.size(), 2u);
  EXPECT_EQ(day[0].name, "张三");
  EXPECT_EQ(day[0].member_id, zhang);
  EXPECT_EQ((std::vector<std::string>{day[0].start_time, day[0].end_time}),
            (std::vector<std::string>{"07:50", "17:10"}));
  EXPECT_EQ(day[0].work_hours, D("8"));
  EXPECT_EQ(day[0].used_hours, D("8"));
  EXPECT_EQ(day[1].name, "王五");
  // Leaving out the log of 5.5 hours leaves the 2.5 of the other one.
  EXPECT_EQ(logs_->DailyHours(ctx_, org_a_, "2025-01-10", booked.id)[0].used_hours, D("2.5"));
  EXPECT_TRUE(logs_->DailyHours(ctx_, std::nullopt, "2025-01-10", 0).empty());
  EXPECT_TRUE(logs_->DailyHours(ctx_, org_a_, "", 0).empty());

  // Saving the full log again leaves its own rows out of the day's figure.
  EXPECT_NO_THROW(logs_->UpdateWorkLog(ctx_, full.id, org_a_, user_, Input("2025-01-10", {Row("张三", "2.5")})));
  // The log's own stored 2.5 hours are left out, so 5.50 counts as booked, and 5.5 + 2.6 = 8.1 is
  // over the limit.
  EXPECT_EQ(Refusal([&] {
              logs_->UpdateWorkLog(ctx_, full.id, org_a_, user_, Input("2025-01-10", {Row("张三", "2.6")}));
            }),
            "当天研发工时合计超过考勤工时（张三 工作日期 2025-01-10：考勤工时 8.00h，当天已填 5.50h，本次 2.60h）");
}

TEST_P(WorkLogCrudTest, UpdateDeleteEffectAndTheLock) {
  const uint64_t pa = AddProject(org_a_);
  model::WorkLog march = Create(pa, org_a_, Input("2025-03-05"));
  model::WorkLog april = Create(pa, org_a_, Input("2025-04-05"));
  model::WorkLog may = Create(pa, org_a_, Input("2025-05-05"));

  WorkLogInput edit = Input("2025-04-06");
  edit.plan = "中试";
  // The edit comes from a user with an empty name, and the stored creator stays. The code stays as
  // well, though the date has moved.
  model::WorkLog saved = logs_->UpdateWorkLog(ctx_, april.id, org_a_, AddUser("", "acct"), edit);
  EXPECT_EQ((std::vector<std::string>{saved.code, saved.plan, saved.work_date, saved.creator}),
            (std::vector<std::string>{april.code, "中试", "2025-04-06", "马工"}));

  EXPECT_EQ(logs_->EffectWorkLog(ctx_, may.id).status, "effective");
  EXPECT_EQ(logs_->SaveSnapshot(ctx_, may.id, "/uploads/a.png").snapshot_url, "/uploads/a.png");
  EXPECT_EQ(Refusal([&] { logs_->SaveSnapshot(ctx_, april.id, "/uploads/b.png"); }), "单据未生效，不能保存底图");
  EXPECT_EQ(Refusal([&] { logs_->UpdateWorkLog(ctx_, may.id, org_a_, user_, Input("2025-05-05")); }),
            "已生效单据不能修改");
  // One effective log refuses the whole deletion; the count below shows that the April draft named
  // before it survived.
  EXPECT_EQ(Refusal([&] { logs_->DeleteWorkLog(ctx_, {april.id, may.id}); }), "已生效单据不能修改");
  EXPECT_EQ(orm::From<model::WorkLog>(ctx_, *db_).Count(), 3);
  model::WorkLog draft = logs_->UneffectWorkLog(ctx_, may.id);
  EXPECT_EQ(draft.snapshot_url, "");
  // Making the log effective again does not bring the old picture back, because the return to
  // draft emptied the address.
  EXPECT_EQ(logs_->EffectWorkLog(ctx_, may.id).snapshot_url, "");

  Lock(org_a_, "2025-03");
  const std::string locked = std::string(kErrMonthLocked.text) +
                             "（2025-03 已生成「月度研发人工成本汇总」；如需调整工时，请先在报表页面删除该月报表）";
  // The log lies in open April, but its new date falls in closed March. The target month is
  // checked too, or hours could be moved into a closed month.
  EXPECT_EQ(Refusal([&] { logs_->UpdateWorkLog(ctx_, april.id, org_a_, user_, Input("2025-03-31")); }), locked);
  EXPECT_EQ(Refusal([&] { logs_->DeleteWorkLog(ctx_, {april.id, march.id}); }), locked);
  EXPECT_EQ(Refusal([&] { logs_->EffectWorkLog(ctx_, march.id); }), locked);
  EXPECT_EQ(Refusal([&] { Create(pa, org_a_, Input("2025-03-06")); }), locked);

  logs_->DeleteWorkLog(ctx_, {april.id, 999999});
  EXPECT_EQ(Refusal([&] { logs_->findWorkLog(ctx_, april.id, false); }), "record not found");
  EXPECT_EQ(orm::From<model::WorkLogTask>(ctx_, *db_).Where("work_log_id = ?", april.id).Count(), 0);
  EXPECT_EQ(logs_->CreatorUserID(ctx_, march.id), user_);
}

TEST_P(WorkLogCrudTest, ReadingInPagesGivesTheLogsOfOneRead) {
  const uint64_t pa = AddProject(org_a_);
  const uint64_t pb = AddProject(org_a_);
  // Equal dates stored apart and later dates stored first, so that pages split ties and
  // the id order differs from the list's order.
  std::vector<model::WorkLog> made;
  // By date and then id, both descending, the positions 0 to 4 made here are listed as 2, 0, 4, 1,
  // 3.
  for (const char* date : {"2025-07-02", "2025-07-01", "2025-07-02", "2025-06-30", "2025-07-01"}) {
    made.push_back(Create(pa, org_a_, Input(date, {Row("甲", "0"), Row("乙", "0")})));
  }
  // A log of another project with a matching date, which must not show up in the list.
  Create(pb, org_a_, Input("2025-07-01"));
  model::UserSignToken t;
  t.target_type = "worklog";
  t.target_id = made[1].id;
  t.signer_name = "甲";
  t.token = std::string(64, 'b');
  t.signature = "data:image/png;base64,AA==";
  // The time of use is what marks 甲 as having signed; 乙 has no token and stays unsigned.
  t.used_at = orm::Now();
  orm::Create(ctx_, *db_, t);

  // Writes the list as one JSON text, so that any difference in order, rows or signer counts
  // between page sizes shows up in a single comparison.
  auto encode = [&](std::string_view month, size_t page_rows) {
    json::Writer w;
    w.BeginArray();
    logs_->EachWorkLog(ctx_, pa, month, [&](const model::WorkLog& l) { WriteJSON(w, l); }, page_rows);
    w.EndArray();
    return w.Take();
  };
  for (std::string_view month : {"", "2025-07"}) {
    const std::string whole = encode(month, 0);
    for (size_t page_rows : {1, 2, 3}) EXPECT_EQ(encode(month, page_rows), whole) << month << page_rows;
  }
  // Every statement of the list reads at most one batch: nothing holds the whole list.
  EXPECT_EQ(database::testing::LargestReadBy(*db_, "work_date", [&] { encode("", 2); }), 2);
  const std::string all = encode("", 2);
  EXPECT_NE(all.find(R"("signer_total":2,"signer_signed":1,"unsigned_signers":["乙"])"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("operator":"乙")"), std::string::npos) << all;

  std::vector<uint64_t> order;
  logs_->EachWorkLog(ctx_, pa, "", [&](const model::WorkLog& l) { order.push_back(l.id); }, 2);
  EXPECT_EQ(order, (std::vector<uint64_t>{made[2].id, made[0].id, made[4].id, made[1].id, made[3].id}));
}

// The list is the logs of the moment it began: a log whose date its creator changes while
// the list is read comes once, in its place of that moment, and a log written meanwhile
// does not come.
TEST_P(WorkLogCrudTest, LogsMovedWhileTheListIsReadComeOnceInTheirPlace) {
  // Each round makes its own project, so the logs of the first round do not reach the second. All
  // dates, old and new, lie in July 2025, so the prefix never drops a moved log.
  for (std::string_view month : {"", "2025-07"}) {
    const uint64_t pa = AddProject(org_a_);
    for (const char* date : {"2025-07-12", "2025-07-14", "2025-07-10", "2025-07-13", "2025-07-11"}) {
      Create(pa, org_a_, Input(date));
    }
    std::vector<uint64_t> listed;
    for (const model::WorkLog& l : logs_->ListWorkLogs(ctx_, pa, month)) listed.push_back(l.id);
    ASSERT_EQ(listed.size(), 5u);
    std::vector<uint64_t> seen;
    logs_->EachWorkLog(
        ctx_, pa, month,
        [&](const model::WorkLog& l) {
          // The changes happen inside the callback of the first log, with later pages still
          // unread. Paging by the current date would list the newest log twice, since it moves to
          // the end, and miss the oldest, since it moves to the front.
          if (seen.empty()) {  // the newest goes last, the oldest first, and one is added
            logs_->UpdateWorkLog(ctx_, listed.front(), org_a_, user_, Input("2025-07-01"));
            logs_->UpdateWorkLog(ctx_, listed.back(), org_a_, user_, Input("2025-07-20"));
            Create(pa, org_a_, Input("2025-07-12"));
          }
          seen.push_back(l.id);
        },
        2);
    EXPECT_EQ(seen, listed) << month;
  }
}

TEST_P(WorkLogCrudTest, SignerStateComesFromTheNewestLiveToken) {
  const uint64_t pa = AddProject(org_a_);
  model::WorkLog log = Create(pa, org_a_, Input("2025-06-01", {Row("甲", "0"), Row("乙", "0")}));
  // Stores a signing token directly. Each one carries a signature text, used or not, so the text
  // alone cannot be what counts as signed.
  auto token = [&](const std::string& name, bool used, bool revoked) {
    model::UserSignToken t;
    t.target_type = "worklog";
    t.target_id = log.id;
    t.signer_name = name;
    t.token = std::to_string(++seq_) + std::string(60, 'a');
    t.signature = "data:image/png;base64,AA==";
    if (used) t.used_at = orm::Now();
    if (revoked) t.revoked_at = orm::Now();
    orm::Create(ctx_, *db_, t);
  };
  token("甲", true, false);
  // The order of these calls matters, because the newest token that is not revoked decides: 乙's
  // unused one outweighs the signed one before it, while 甲's revoked one is passed over.
  token("乙", true, false);
  token("乙", false, false);  // re-issued: unsigned again
  token("甲", false, true);   // revoked rows do not count
  model::WorkLog one = logs_->FindWorkLog(ctx_, log.id);
  EXPECT_EQ(one.signer_total, 2);
  EXPECT_EQ(one.signer_signed, 1);
  EXPECT_EQ(one.unsigned_signers, std::vector<std::string>{"乙"});
  ASSERT_EQ(one.signatures.size(), 1u);
  EXPECT_EQ(one.signatures[0].signer_name, "甲");
  std::vector<model::WorkLog> listed = logs_->ListWorkLogs(ctx_, pa, "2025");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].signatures.empty());
  EXPECT_TRUE(logs_->ListWorkLogs(ctx_, pa, "2024").empty());

  json::Writer w;
  model::WorkLog bare = Create(pa, org_a_, Input("2025-06-02"));
  WriteJSON(w, bare);
  const std::string text = w.Take();
  // Without signers the list of unsigned names is left out of the JSON altogether, not written as
  // an empty list; the closing brace in the expected text proves it.
  EXPECT_NE(text.find(R"("tasks":[],"signer_total":0,"signer_signed":0})"), std::string::npos) << text;
}

TEST_P(WorkLogCrudTest, ImproveWritesOnlyTheNonHourFields) {
  const uint64_t pa = AddProject(org_a_);
  WorkLogInput in = Input("2025-07-01", {Row("甲", "0"), Row("乙", "0")});
  in.dev_qty = D("10");
  model::WorkLog log = Create(pa, org_a_, in);
  EXPECT_EQ(Refusal([&] { logs_->ImproveWorkLog(ctx_, log.id, in); }), "该月尚未结账，不能使用「完善」");
  Lock(org_a_, "2025-07");
  // Improve reads the row ids of the input, which an ordinary create ignores, so the stored ids
  // are copied in first.
  for (size_t i = 0; i < in.tasks.size(); ++i) in.tasks[i].id = log.tasks[i].id;
  // 10 and 10.00 are the same number, so this must not count as a change that would empty the
  // snapshot.
  in.dev_qty = D("10.00");
  // Hours in the input are ignored: they neither count as a change nor reach the stored row, which
  // still holds 0 at the end.
  in.tasks[0].hours = D("5");
  // Set on the record directly because the log is a draft, and `SaveSnapshot` accepts only
  // effective logs.
  ucbase::MutateByID<model::WorkLog>(ctx_, *db_, log.id, [](model::WorkLog& l) { l.snapshot_url = "/x.png"; });
  EXPECT_EQ(logs_->ImproveWorkLog(ctx_, log.id, in).snapshot_url, "/x.png");  // no change
  in.tasks[1].process = "焊接";
  model::WorkLog improved = logs_->ImproveWorkLog(ctx_, log.id, in);
  EXPECT_EQ(improved.snapshot_url, "");
  EXPECT_EQ(improved.tasks[1].process, "焊接");
  EXPECT_EQ(improved.tasks[0].hours, D("0"));
  EXPECT_EQ(Refusal([&] { logs_->ImproveWorkLog(ctx_, 999999, in); }), "record not found");
}

TEST_P(WorkLogCrudTest, WeekOfTheMembersSheet) {
  const uint64_t pa = AddProject(org_a_, "本项目"), other = AddProject(org_a_, "");
  const uint64_t zhang = AddMember(org_a_, "张三"), outsider = AddMember(org_a_, "外部");
  auto sheet_row = [&](uint64_t member, std::string name) {
    model::ProjectMember m;
    m.project_id = pa;
    m.member_id = member;
    m.name = std::move(name);
    orm::Create(ctx_, *db_, m);
  };
  EXPECT_TRUE(logs_->EffectiveWeekHours(ctx_, org_a_, pa, "2025-01-08").members.empty());
  // The sheet row has no name, yet the week shows 张三 for this member.
  sheet_row(zhang, "");
  sheet_row(zhang, "又一个");  // the same person once
  // Member id 0 stands for "no member", so this person is matched by name and shown without an id.
  sheet_row(0, "李四");
  // Same name but a real member id, so this is a separate person, who must not receive the hours
  // booked under the name alone.
  sheet_row(outsider, "李四");
  Attend(org_a_, zhang, "张三", "2025-01-06", "8", "08:00", "17:00");
  Attend(org_a_, std::nullopt, "李四", "2025-01-07", "4");
  // Stores a log and its row past the budget check, so a day can hold 10 booked hours against 8 of
  // attendance.
  auto book = [&](uint64_t project, const std::string& date, std::optional<uint64_t> member,
                  const std::string& op, const char* hours, const char* start, const char* end,
                  const char* status) {
    model::WorkLog l;
    l.project_id = project;
    l.work_date = date;
    l.status = status;
    orm::Create(ctx_, *db_, l);
    model::WorkLogTask t;
    t.work_log_id = l.id;
    t.operator_member_id = member;
    t.operator_name = op;
    t.hours = D(hours);
    t.start_time = start;
    t.end_time = end;
    orm::Create(ctx_, *db_, t);
  };
  book(pa, "2025-01-06", zhang, "张三", "3", "08:00", "11:00", "effective");
  book(pa, "2025-01-06", zhang, "张三", "2", "08:00", "11:00", "draft");
  book(other, "2025-01-06", zhang, "张三", "5", "x", "y", "draft");
  book(pa, "2025-01-07", std::nullopt, "李四", "1", "09:00", "10:00", "draft");
  // The id belongs to nobody on the sheet. The shared name must not pull these 6 hours into 李四's
  // figure, which stays at 1.
  book(pa, "2025-01-07", 424242, "李四", "6", "09:00", "10:00", "draft");  // not on the sheet

  EffectiveWeek week = logs_->EffectiveWeekHours(ctx_, org_a_, pa, "2025-01-12");
  ASSERT_EQ(week.members.size(), 3u);
  const EffectiveWeekMember& z = week.members[0];
  EXPECT_EQ(z.name, "张三");
  EXPECT_EQ(z.used_hours, D("10"));
  // 3 + 2 + 5 = 10 hours booked against 8 available gives -2; an overbooked week shows as negative
  // and is not cut off at zero.
  EXPECT_EQ(z.remaining_hours, D("-2"));
  EXPECT_EQ(z.other_project_hours, D("5"));
  ASSERT_EQ(z.projects.size(), 2u);
  // Equal hours: the requested project first.
  EXPECT_TRUE(z.projects[0].is_current);
  EXPECT_EQ(z.projects[1].project_name, "未命名项目");
  EXPECT_FALSE(z.projects[1].is_current);
  ASSERT_EQ(z.days[0].work_periods.size(), 2u);
  // The effective 3 and the draft 2 share project and clocks, so they become one period of 5
  // hours.
  EXPECT_EQ(z.days[0].work_periods[0].hours, D("5"));  // one project and clocks merge
  EXPECT_EQ(z.days[0].work_periods[1].start_time, "x");  // unreadable clocks last
  EXPECT_EQ(week.members[1].name, "李四");
  EXPECT_FALSE(week.members[1].member_id);
  EXPECT_EQ(week.members[1].available_hours, D("4"));
  EXPECT_EQ(week.members[1].used_hours, D("1"));
  EXPECT_EQ(week.members[2].used_hours, D("0"));
  // The members' remaining hours add up, negative ones included: -2 for 张三, 4 - 1 = 3 for the
  // first 李四 and 0 for the second give 1.
  EXPECT_EQ(week.total_remaining_hours, D("1"));

  EXPECT_EQ(Refusal([&] { logs_->EffectiveWeekHours(ctx_, std::nullopt, pa, "2025-01-06"); }), "缺少组织信息");
  EXPECT_EQ(Refusal([&] { logs_->EffectiveWeekHours(ctx_, org_a_, 0, "2025-01-06"); }), "缺少项目信息");
  // A project of another organisation is refused as not existing.
  EXPECT_EQ(Refusal([&] { logs_->EffectiveWeekHours(ctx_, org_b_, pa, "2025-01-06"); }), "项目不存在");
}

// Runs the database tests once for each backend the helper offers and puts the backend's name into
// the test name.
INSTANTIATE_TEST_SUITE_P(Backends, WorkLogCrudTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::worklogcrud

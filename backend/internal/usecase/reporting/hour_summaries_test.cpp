/*
 * Seeds a migrated database with a small organisation and checks what the hour computations make
 * of it: which logs count, how names are joined, how rows are ordered, how ratios are derived and
 * when a request is refused. The fixture's helpers write records through the ORM and hand back
 * ids, so a project, member or piece of equipment has to be created before the log that needs its
 * id. The computations run through the fixture's use case, and results are compared as decimals
 * and exact text. The suite is instantiated over the database backends, so each one is held to the
 * same values and sort orders.
 */
#include "internal/usecase/reporting/hour_summaries.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/hr_record.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/work_log.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

Decimal D(const char* s) { return Decimal::Parse(s); }

// A small organisation: projects, work logs with their task rows, HR records, members
// and equipment, written straight into the tables.
class HourReportsTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp ends only that function and control comes back here, so the
    // skip has to be checked before db_ is dereferenced.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
  }

  // Create puts the new key into the record, which is why the id can be read straight after it.
  // Passing organisation 2 makes a project whose logs must stay out of the reports of organisation
  // 1.
  uint64_t Project(const std::string& code, const std::string& name, uint64_t org = 1) {
    model::Project p;
    p.code = code;
    p.name = name;
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }

  // Tests fill this by position, so the order of the fields matters: a name, hours, an equipment
  // id and an equipment text come first. A task known only by its member id has to spell out the
  // empty equipment fields before it.
  struct Task {
    std::string op;
    const char* hours;
    std::optional<uint64_t> equipment_id = std::nullopt;
    std::string equipment = "";
    std::optional<uint64_t> member_id = std::nullopt;
  };
  // Writes the log first because each task row stores its id. The date goes in as given, with no
  // check, which lets tests plant 2025-02-30 or the word bad.
  uint64_t Log(uint64_t project, const std::string& date, const std::vector<Task>& tasks,
               const std::string& status = "effective", const std::string& orders = "") {
    model::WorkLog w;
    w.project_id = project;
    w.code = "RZ-" + std::to_string(++log_no_);
    w.work_date = date;
    w.status = status;
    w.order_numbers = orders;
    orm::Create(ctx_, *db_, w);
    int seq = 0;
    for (const Task& t : tasks) {
      model::WorkLogTask row;
      row.work_log_id = w.id;
      row.seq = ++seq;
      row.operator_name = t.op;
      row.hours = D(t.hours);
      row.equipment_id = t.equipment_id;
      row.equipment = t.equipment;
      row.operator_member_id = t.member_id;
      orm::Create(ctx_, *db_, row);
    }
    return w.id;
  }

  void Attendance(const std::string& name, const std::string& month, const char* hours, uint64_t org = 1) {
    model::HRMonthlyRecord r;
    r.org_id = org;
    r.record_type = "attendance";
    r.name = name;
    r.month = month;
    r.work_date = month + "-01";
    r.work_hours = D(hours);
    orm::Create(ctx_, *db_, r);
  }

  // One record holds all three amounts, and a person's cost adds them up over the months: 10000 +
  // 3000 + 1000 for March and 1500 + 400 + 100 for April give 16000.
  void Pay(const std::string& name, const std::string& month, const char* salary, const char* social,
           const char* housing) {
    model::HRMonthlyRecord r;
    r.org_id = 1;
    r.record_type = "social_security";
    r.name = name;
    r.month = month;
    r.salary = D(salary);
    r.social_insurance = D(social);
    r.housing_fund = D(housing);
    orm::Create(ctx_, *db_, r);
  }

  uint64_t Member(const std::string& name, const std::string& code, const std::string& position,
                  uint64_t org = 1) {
    model::Member m;
    m.org_id = org;
    m.name = name;
    m.code = code;
    m.position = position;
    orm::Create(ctx_, *db_, m);
    return m.id;
  }

  uint64_t Equipment(const std::string& code, const std::string& name) {
    model::Equipment e;
    e.org_id = 1;
    e.code = code;
    e.name = name;
    orm::Create(ctx_, *db_, e);
    return e.id;
  }

  std::unique_ptr<UseCase> uc_;
  // GoogleTest makes a new fixture object for each test, so log codes start again at RZ-1.
  int log_no_ = 0;
};

// Hours and attendance are added up over all months before the division, not month by month: (120
// + 80) / (100 + 60) = 1.25.
TEST_P(HourReportsTest, PersonRatioSetsAllHoursAgainstAllAttendanceAndPay) {
  const uint64_t a = Project("P-A", "甲项目"), b = Project("P-B", "乙项目");
  const uint64_t foreign = Project("P-X", "外部项目", 2);
  Log(b, "2025-03-02", {{"张三", "120"}});
  Log(a, "2025-04-01", {{" 张三 ", "80"}, {"李四", "10"}});
  Log(a, "2025-04-02", {{"张三", "500"}}, "draft");  // drafts never count
  Log(foreign, "2025-04-02", {{"张三", "500"}});
  Attendance("张三", "2025-03", "100");
  Attendance(" 张三", "2025-04", "60");  // trimmed name adds up
  Pay("张三", "2025-03", "10000", "3000", "1000");
  Pay("张三", "2025-04", "1500", "400", "100");
  Member("张三", "MBR-1", "研发部");

  auto items = ComputeRDProjectPersonRatioItems(*uc_, ctx_, 1);
  ASSERT_EQ(items.size(), 2u);
  const auto& z = items[0];
  EXPECT_EQ(z.member_name, "张三");
  EXPECT_EQ(z.department, "研发部");
  EXPECT_EQ(z.member_code, "MBR-1");
  EXPECT_TRUE(z.member_id.has_value());
  EXPECT_EQ(z.projects, "乙项目、甲项目");  // byte order of the names
  EXPECT_EQ(z.rd_hours, D("200"));
  EXPECT_EQ(z.attendance_hours, D("160"));
  EXPECT_EQ(z.cost, D("16000"));
  EXPECT_EQ(z.ratio, D("1.25"));
  // Cost times ratio, 16000 × 1.25. The result is not capped at the cost when the ratio passes 1;
  // the flag marks the row instead.
  EXPECT_EQ(z.allocated, D("20000"));
  EXPECT_TRUE(z.ratio_over_limit);
  // Without member record and attendance: last (empty department), ratio 0, not flagged.
  const auto& l = items[1];
  EXPECT_EQ(l.member_name, "李四");
  EXPECT_FALSE(l.member_id.has_value());
  EXPECT_EQ(l.ratio, D("0"));
  EXPECT_EQ(l.allocated, D("0"));
  EXPECT_EQ(l.cost, D("0"));
  EXPECT_FALSE(l.ratio_over_limit);

  // An organisation without countable hours is refused with a message rather than given an empty
  // report.
  EXPECT_EQ(Refusal([&] { ComputeRDProjectPersonRatioItems(*uc_, ctx_, 3); }),
            "当前公司的研发日志尚无已生效的试制派工工时，无法统计");
}

// The two Ann tasks merge into 2 hours while ann keeps its own row, so the six tasks of 2025
// become five rows.
TEST_P(HourReportsTest, AnnualWorktimeCountsOneYearOrderedByMemberCode) {
  const uint64_t a = Project("P-A", "甲项目");
  Log(a, "2025-01-05", {{"王五", "3.5"}, {"赵六", "2"}, {"孙七", "1"}, {"Ann", "1"}, {"ann", "2"}, {"Ann", "1"}});
  Log(a, "2024-12-31", {{"王五", "100"}});
  Member("王五", "M-2", "");
  Member("赵六", "M-1", "");
  auto items = ComputeRDAnnualWorktimeItems(*uc_, ctx_, 1, "2025");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].member_name, "赵六");
  EXPECT_EQ(items[1].member_name, "王五");
  EXPECT_EQ(items[1].annual_hours, D("3.5"));
  EXPECT_EQ(items[1].projects, "甲项目");
  // No code: last, by name bytes; names differing in letter case stay apart.
  EXPECT_EQ(items[2].member_name, "Ann");
  EXPECT_EQ(items[2].annual_hours, D("2"));
  EXPECT_EQ(items[3].member_name, "ann");
  EXPECT_EQ(items[4].member_name, "孙七");
  EXPECT_EQ(Refusal([&] { ComputeRDAnnualWorktimeItems(*uc_, ctx_, 1, "2023"); }),
            "2023 年暂无已生效的研发日志试制派工工时，无法统计");
}

// A log's hours are shared evenly among its order numbers and each share is rounded to four
// places: 3 hours over A and B give 1.5 each, 1 hour over X, Y and Z gives 0.3333 each.
TEST_P(HourReportsTest, MonthlySummarySplitsOrderNumbersAndCountsEachPersonOnce) {
  const uint64_t a = Project("P-A", "甲项目"), b = Project("P-B", "乙项目"), unnamed = Project("P-0", "");
  Log(a, "2025-03-03", {{"张三", "3"}}, "effective", "A，B");
  Log(b, "2025-03-04", {{"张三", "1"}}, "effective", "X,Y;Z");
  Log(unnamed, "2025-03-05", {{"李四", "2"}});
  Log(a, "2025-04-01", {{"张三", "9"}});
  Log(a, "2025-03-06", {{"张三", "9"}}, "draft");
  Attendance("张三", "2025-03", "8");

  RDMonthlyWorktimeSummaryReport header;
  auto items = ComputeRDMonthlyWorktimeSummary(*uc_, ctx_, 1, "2025-03", header);
  ASSERT_EQ(items.size(), 6u);
  // Project names ascending with the unnamed project last; order numbers within.
  EXPECT_EQ(items[0].project_name, "乙项目");
  EXPECT_EQ(items[0].order_number, "X");
  EXPECT_EQ(items[0].rd_hours, D("0.3333"));
  EXPECT_EQ(items[3].project_name, "甲项目");
  EXPECT_EQ(items[3].order_number, "A");
  EXPECT_EQ(items[3].rd_hours, D("1.5"));
  EXPECT_EQ(items[3].attendance_hours, D("8"));
  EXPECT_EQ(items[3].ratio, D("0.1875"));
  EXPECT_EQ(items[5].project_name, "");
  EXPECT_EQ(items[5].member_name, "李四");
  EXPECT_EQ(items[5].ratio, D("0"));
  EXPECT_EQ(header.member_count, 2);
  EXPECT_EQ(header.total_attendance_hours, D("8"));  // 张三 once, 李四 without attendance
  // Summed from the rounded shares: 3 × 0.3333 + 2 × 1.5 + 2 = 5.9999, not the 6 hours logged.
  // Divided by 8 attendance hours that is 0.7499875, kept as 0.749988.
  EXPECT_EQ(header.total_rd_hours, D("5.9999"));
  EXPECT_EQ(header.ratio, D("0.749988"));
  // The expected literal is split because a hex escape takes in every hex digit after it: written
  // in one piece, the 12 would be read as part of the escape instead of as the project id.
  EXPECT_EQ(RDMonthlyWorktimeSummaryItemKey(" 张三 ", 12, ""), "张三\x1f" "12\x1f");
  EXPECT_EQ(Refusal([&] { ComputeRDMonthlyWorktimeSummary(*uc_, ctx_, 1, "2025-05", header); }),
            "2025-05 暂无已生效的研发日志试制派工工时，无法统计");
}

TEST_P(HourReportsTest, EquipmentHoursMeetInOneCatalogueEntryByIdOrName) {
  const uint64_t a = Project("P-A", "甲项目");
  const uint64_t oven = Equipment("SB-02", "烘箱");
  Equipment("SB-01", "冷柜");
  // Two routes lead to one entry: by id, where the catalogue name wins over the old text, and by
  // trimmed text. Together they give 2 + 1.5 = 3.5 hours.
  Log(a, "2025-01-01", {{"张三", "2", oven, "烘箱旧名"}, {"张三", "1.5", std::nullopt, " 烘箱 "}});
  Log(a, "2025-03-31", {{"张三", "1", std::nullopt, "冷柜"}, {"张三", "4", 999, "报废设备"}});
  Log(a, "2025-04-01", {{"张三", "8", oven}});                       // after the range
  Log(a, "2025-02-30", {{"张三", "8", oven}});                       // no such day
  Log(a, "2025-02-01", {{"张三", "8", oven}}, "draft");             // not effective
  Log(a, "2025-02-01", {{"张三", "8", std::nullopt, "自制夹具"}});

  // Compared as plain text, 2025-02-30 would lie between these bounds, so a log's date must also
  // be a real day to count.
  auto items = ComputeEquipmentUsageTimeItems(*uc_, ctx_, 1, "2025-01-01", "2025-03-31");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].equipment_code, "SB-01");
  EXPECT_EQ(items[1].equipment_code, "SB-02");
  EXPECT_EQ(items[1].equipment_name, "烘箱");
  EXPECT_EQ(items[1].equipment_id, oven);
  EXPECT_EQ(items[1].used_hours, D("3.5"));
  // Unmatched entries follow, by name: an id no longer in the catalogue keeps its text.
  EXPECT_EQ(items[2].equipment_name, "报废设备");
  EXPECT_FALSE(items[2].equipment_id.has_value());
  EXPECT_EQ(items[3].equipment_name, "自制夹具");
  // A row is identified by its code if it has one, otherwise by its name; the prefix keeps a code
  // and a name with the same text apart.
  EXPECT_EQ(EquipmentUsageTimeRowKey(items[1]), "code:SB-02");
  EXPECT_EQ(EquipmentUsageTimeRowKey(items[3]), "name:自制夹具");

  // A one-day range counts that day only.
  auto day = ComputeEquipmentUsageTimeItems(*uc_, ctx_, 1, "2025-03-31", "2025-03-31");
  EXPECT_EQ(day.size(), 2u);
  EXPECT_EQ(Refusal([&] { ComputeEquipmentUsageTimeItems(*uc_, ctx_, 1, "2024-01-01", "2024-03-31"); }),
            "2024-01-01 至 2024-03-31 期间暂无已生效且填写了设备的研发日志，无法统计");
}

TEST_P(HourReportsTest, HeadcountCountsMembersPerProjectAndPosition) {
  // Member ids decide the column order: the position of the smaller id first.
  const uint64_t m1 = Member("甲", "M1", "技术员");
  const uint64_t m2 = Member("乙", "M2", "工程师");
  const uint64_t m3 = Member("丙", "M3", "  ");
  const uint64_t other = Member("丁", "M4", "工程师", 2);
  const uint64_t a = Project("P-2", "二号"), b = Project("P-1", "一号"), c = Project("P-3", "三号");
  Log(a, "2025-01-01", {{"", "1", std::nullopt, "", m2}, {"", "1", std::nullopt, "", m2}, {"", "1", std::nullopt, "", m1}});
  // Unlike the hour totals, the headcount takes in drafts and zero hours: this member is the third
  // person in the total of P-2.
  Log(a, "2025-01-02", {{"", "0", std::nullopt, "", m3}}, "draft");
  Log(b, "2025-01-01", {{"", "1", std::nullopt, "", m2}});
  Log(c, "2025-01-01", {{"外来", "1"}, {"", "1", std::nullopt, "", other}});

  std::vector<std::string> positions;
  auto items = ComputeProjectHeadcount(*uc_, ctx_, 1, positions);
  EXPECT_EQ(positions, (std::vector<std::string>{"技术员", "工程师", "未填写"}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].project_code, "P-1");
  EXPECT_EQ(items[0].counts, (std::map<std::string, int64_t>{{"工程师", 1}}));
  EXPECT_EQ(items[1].project_code, "P-2");
  EXPECT_EQ(items[1].counts, (std::map<std::string, int64_t>{{"工程师", 1}, {"技术员", 1}, {"未填写", 1}}));
  EXPECT_EQ(items[1].total, 3);
  // Only tasks without a member of the organisation: a row with 0 people.
  EXPECT_EQ(items[2].counts, (std::map<std::string, int64_t>{{"未填写", 0}}));
  EXPECT_EQ(items[2].total, 0);
  EXPECT_EQ(Refusal([&] { ComputeProjectHeadcount(*uc_, ctx_, 3, positions); }),
            "当前公司的研发日志尚无关联研发人员的试制派工记录，无法统计");
}

// Months come from the project's own valid log dates, and cells line up with them by index, so a
// month without hours still needs its cell.
TEST_P(HourReportsTest, LiveRatioGivesEveryPersonACellPerMonth) {
  const uint64_t a = Project("P-A", "  甲项目 "), b = Project("P-B", "乙项目");
  const uint64_t foreign = Project("P-X", "外部", 2);
  Log(a, "2025-01-10", {{"李四", "4"}});
  Log(a, "2025-03-10", {{"张三", "6"}, {"张三", "2"}});
  Log(a, "bad", {{"张三", "6"}});
  // Hours on another project stay out of the ratio: March is 6 + 2 = 8 hours of 160, which is
  // 0.05.
  Log(b, "2025-03-11", {{"张三", "50"}});
  Attendance("张三", "2025-03", "160");
  Attendance("李四", "2025-01", "0");
  // A name stored with blanks around is the same person's.
  Attendance("\t张三 ", "2025-01", "100");

  UseCase& uc = *uc_;
  auto r = ProjectRDWorktimeRatio(uc, ctx_, 1, a);
  EXPECT_EQ(r.project_name, "甲项目");
  EXPECT_EQ(r.months, (std::vector<std::string>{"2025-01", "2025-03"}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].member_name, "张三");
  ASSERT_EQ(r.rows[0].cells.size(), 2u);
  EXPECT_EQ(r.rows[0].cells[0].rd_hours, D("0"));  // hours only in March
  EXPECT_EQ(r.rows[0].cells[0].ratio, D("0"));
  EXPECT_EQ(r.rows[0].cells[0].attendance_hours, D("100"));
  EXPECT_EQ(r.rows[0].cells[1].rd_hours, D("8"));
  EXPECT_EQ(r.rows[0].cells[1].attendance_hours, D("160"));  // the whole month, not a share
  EXPECT_EQ(r.rows[0].cells[1].ratio, D("0.05"));
  EXPECT_EQ(r.rows[1].cells[0].ratio, D("0"));  // attendance 0

  // A project without logs gives empty arrays here, neither null nor a refusal.
  json::Writer w;
  WriteJson(w, ProjectRDWorktimeRatio(uc, ctx_, 1, Project("P-E", "空")));
  EXPECT_EQ(w.Take().find("\"months\":[],\"rows\":[]") != std::string::npos, true);

  // A missing organisation and organisation 0 are refused alike, and a project of another
  // organisation gets the same answer as an id that does not exist.
  for (auto [org, project, text] : std::vector<std::tuple<std::optional<uint64_t>, uint64_t, std::string>>{
           {std::nullopt, a, "缺少组织信息"}, {0, a, "缺少组织信息"}, {1, 0, "项目不能为空"},
           {1, foreign, "项目不存在"}, {1, 99999, "项目不存在"}}) {
    EXPECT_EQ(Refusal([&] { ProjectRDWorktimeRatio(uc, ctx_, org, project); }), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, HourReportsTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

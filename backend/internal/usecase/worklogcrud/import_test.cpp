/*
 * Runs whole imports against a migrated database, from workbook bytes to stored logs and tasks, on
 * each backend of the suite. The fixture creates an organisation, a project, people and master
 * data; a test builds a sheet in memory, imports it and then either reads the stored rows back or
 * compares the refusal text. Covered are the grouping of rows into logs, refusals that must leave
 * nothing behind, duplicates and months closed by a report, and the numbering of logs when several
 * writers run at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>

#include "internal/database/testing.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/report.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

namespace ot = orm::testing;
using database::testing::Refusal;
using ucbase::XLSXCell;

// The rows below depend on these positions: 0 date, 1 owner, 2 operator, 5 hours, 9 order number,
// 10 研发数量, 11 报废数量. The order differs from the importer's own table, which works because columns
// are found by their header.
const std::vector<std::string> kHeader = {"工作日期", "责任人", "操作人员", "工序",   "燃动设备",
                                          "工时",     "工作时间起", "工作时间止", "工作内容", "订单号",
                                          "研发数量", "报废数量"};

// The sheet of the header and the rows, every cell a text.
std::string Sheet(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<std::string>& header = kHeader) {
  std::vector<std::vector<XLSXCell>> cells;
  cells.emplace_back();
  // The header takes sheet row 1, so the first entry of `rows` is row 2, the number the refusal
  // messages quote.
  for (const std::string& h : header) cells.back().push_back({h, std::nullopt});
  for (const auto& r : rows) {
    cells.emplace_back();
    for (const std::string& v : r) cells.back().push_back({v, std::nullopt});
  }
  return ucbase::BuildXLSXSingleSheet("Sheet1", cells);
}

// Holds the ids that the tests compare stored logs and tasks with. SetUp fills them anew for each
// test, so no test depends on another's data.
class WorkLogImportTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base class only returns from its own SetUp, so this one has to stop as well
    // before it uses the database.
    if (IsSkipped()) return;
    model::Organization org;
    org.code = "ORG-WL";
    org.name = "衡川";
    orm::Create(ctx_, *db_, org);
    org_ = org.id;
    model::Project p;
    p.code = "PRJ-WL";
    p.name = "试制项目";
    p.org_id = org_;
    orm::Create(ctx_, *db_, p);
    project_ = p.id;
    // 张三 is linked to his account; 李四's account is found by name; 王五 has none.
    zhang_user_ = AddUser("zhang", "张三");
    // The blanks belong to the stored name, so the owner 李四 gets this account only if they are
    // ignored in the comparison.
    li_user_ = AddUser("li", " 李四 ");
    zhang_ = AddMember("张三", zhang_user_);
    li_ = AddMember("李四", std::nullopt);
    wang_ = AddMember("王五", std::nullopt);
    zhao_ = AddMember("赵六", std::nullopt);
    AddMaster<model::Process>("GX-01", "切割");
    // Two processes share the name 焊接 and a third has it as its code. By name the cell would be
    // ambiguous; the code settles it.
    AddMaster<model::Process>("GX-02", "焊接");
    AddMaster<model::Process>("GX-03", "焊接");
    AddMaster<model::Process>("焊接", "打磨");  // a code that is another process's name
    AddMaster<model::Equipment>("SB-01", "激光机");
  }

  // Creates the account and its link to an organisation, because an owner needs an account that
  // belongs to the importing organisation. An `org` of 0 stands for the fixture's own.
  uint64_t AddUser(const std::string& account, const std::string& name, uint64_t org = 0) {
    model::User u;
    u.account = account;
    u.code = "USR-" + account;
    u.name = name;
    orm::Create(ctx_, *db_, u);
    model::OrganizationUser ou{org ? org : org_, u.id};
    orm::Create(ctx_, *db_, ou);
    return u.id;
  }
  uint64_t AddMember(const std::string& name, std::optional<uint64_t> user, uint64_t org = 0) {
    model::Member m;
    // The running number keeps the codes apart across both organisations.
    m.code = "MBR-" + std::to_string(++seq_);
    m.org_id = org ? org : org_;
    m.name = name;
    m.user_id = user;
    orm::Create(ctx_, *db_, m);
    return m.id;
  }
  // Serves processes and equipment alike, as both have the three fields set here.
  template <typename T>
  void AddMaster(const std::string& code, const std::string& name) {
    T r;
    r.org_id = org_;
    r.code = code;
    r.name = name;
    orm::Create(ctx_, *db_, r);
  }

  // A second organisation with a project of its own.
  std::pair<model::Organization, model::Project> AddOtherOrganisation() {
    model::Organization other;
    other.code = "ORG-WL-B";
    other.name = "乙公司";
    orm::Create(ctx_, *db_, other);
    model::Project p;
    p.code = "PRJ-WL-B";
    p.name = "乙项目";
    p.org_id = other.id;
    orm::Create(ctx_, *db_, p);
    return {other, p};
  }

  // The template key passed here is the one the stored logs are expected to carry.
  ImportWorkLogsResult Import(const std::string& file) {
    return WorkLogCrud(*db_).ImportWorkLogs(ctx_, {org_, project_, 99, "work_log_v2", "x.xlsx", file});
  }
  // Gives the text of the refusal. It is empty when the import went through, which the parallel
  // test relies on.
  std::string Refused(const std::string& file) { return Refusal([&] { Import(file); }); }
  std::vector<model::WorkLog> Logs() {
    // Order by id is the order of creation, which lets tests address logs by index. Logs of
    // another organisation's project do not show up here.
    return orm::From<model::WorkLog>(ctx_, *db_).Where("project_id = ?", project_).Order("id asc").Find();
  }
  std::vector<model::WorkLogTask> Tasks(uint64_t log) {
    return orm::From<model::WorkLogTask>(ctx_, *db_).Where("work_log_id = ?", log).Order("seq asc").Find();
  }

  uint64_t org_ = 0, project_ = 0, zhang_user_ = 0, li_user_ = 0;
  uint64_t zhang_ = 0, li_ = 0, wang_ = 0, zhao_ = 0;
  int seq_ = 0;
};

// Follows five sheet rows into four logs. Rows 2 and 3 belong to 李四 on January 5, row 4 to 张三 on
// the same day through the carried date, row 5 to 张三 on January 6 and row 6 to 李四 on that day.
TEST_P(WorkLogImportTest, RowsBecomeOneLogPerDateAndOwner) {
  ImportWorkLogsResult r = Import(Sheet({
      // date and owner carried down; 李四 with blanks around him is the same owner
      {"2024-01-05", " 李四 ", "张三", "焊接", "SB-01", "2", "8:00", "10:00", "a<b\r\nc", "\n A-1 \nB-2", "0", ""},
      {"", "", "", "GX-01", "", "1.5", "0.4375", "", "", "", "5", "1,234.5"},
      {"", "张三", "王五", "", "激光机", "3", "", "", "", "", "", ""},
      {"2024/1/6", "张三", "张三", "", "", "1", "", "", "", "", "", ""},
      {"", "李四", "王五", "", "", "1", "", "", "", "", "", ""},
  }));
  // Two of the logs have 王五 as their only operator, so each gets an added row for its owner; that
  // makes seven tasks out of five sheet rows.
  EXPECT_EQ(r.imported_count, 4);
  // the third log gets an hour-less principal row for 张三
  EXPECT_EQ(r.task_count, 2 + 2 + 1 + 2);
  EXPECT_EQ(r.work_dates, (std::vector<std::string>{"2024-01-05", "2024-01-06"}));

  std::vector<model::WorkLog> logs = Logs();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].code, "RZ-2024-01");
  // The counter runs on through the whole file and does not restart for a new date or owner.
  EXPECT_EQ(logs[3].code, "RZ-2024-04");
  EXPECT_EQ(logs[0].creator, "李四");
  EXPECT_EQ(logs[0].creator_user_id, std::optional<uint64_t>(li_user_));  // by the account's name
  EXPECT_EQ(logs[1].creator_user_id, std::optional<uint64_t>(zhang_user_));  // by the member's link
  // The cell holds two numbers on separate lines after an empty one; the first that is not blank
  // is stored, trimmed.
  EXPECT_EQ(logs[0].order_numbers, "A-1");
  // The log's first row says 0 and its second says 5. The 0 counts as not given, so the two do not
  // conflict.
  EXPECT_EQ(logs[0].dev_qty.ToString(), "5");
  EXPECT_EQ(logs[0].template_key, "work_log_v2");
  EXPECT_EQ(logs[0].status, "draft");

  std::vector<model::WorkLogTask> first = Tasks(logs[0].id);
  ASSERT_EQ(first.size(), 2u);
  // the empty operator cell is the owner's row and comes first
  EXPECT_EQ(first[0].operator_name, "李四");
  EXPECT_EQ(first[0].operator_member_id, std::optional<uint64_t>(li_));
  EXPECT_EQ(first[0].duty_type, "principal");
  // The cell held the code GX-01; the task stores the name that belongs to it.
  EXPECT_EQ(first[0].process, "切割");
  // 0.4375 of a day is 630 minutes, hence 10:30.
  EXPECT_EQ(first[0].start_time, "10:30");
  EXPECT_EQ(first[0].done_qty.ToString(), "1234.5");
  EXPECT_EQ(first[1].operator_name, "张三");
  EXPECT_EQ(first[1].duty_type, "collaborator");
  EXPECT_EQ(first[1].seq, 2);
  // a code wins over another process's name
  EXPECT_EQ(first[1].process, "打磨");
  EXPECT_EQ(first[1].equipment, "激光机");
  // The reader leaves this column as typed, so the escaping seen here happens in the import and
  // exactly once.
  EXPECT_EQ(first[1].content, "a&lt;b<br>c");
  EXPECT_EQ(first[1].hours.ToString(), "2");
  EXPECT_EQ(first[1].end_time, "10:00");

  std::vector<model::WorkLogTask> third = Tasks(logs[1].id);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].operator_name, "张三");
  // Zero hours are accepted only on the added owner row; a sheet row without hours is refused, as
  // the next test shows.
  EXPECT_EQ(third[0].hours.ToString(), "0");
  EXPECT_EQ(third[1].operator_name, "王五");
  // This row names the machine 激光机 where the first row gave its code SB-01; both ways find the
  // record.
  EXPECT_EQ(third[1].equipment_id.has_value(), true);
}

TEST_P(WorkLogImportTest, TheFirstFaultyRowStopsTheImportAndNothingIsWritten) {
  // A row that passes every check. Most cases change a single cell of it, so the refusal can only
  // come from that cell.
  const std::vector<std::string> ok = {"2024-01-05", "张三", "张三", "", "", "1", "", "", "", "", "", ""};
  auto with = [&](size_t col, const std::string& v) {
    std::vector<std::string> r = ok;
    r[col] = v;
    return r;
  };
  // In the order number case the blank in row 3 neither conflicts nor becomes the value to compare
  // with, so row 4 is held against row 2. Quantities are compared as numbers: 5 and 5.0 agree, 6
  // does not. 1999-12-31 is a date to the parser, so its refusal shows a later lower limit in the
  // import itself.
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string want;
  } cases[] = {
      {{with(0, "")}, "第2行工作日期为空，不能导入"},
      {{with(1, "")}, "第2行责任人为空，不能导入"},
      {{with(0, "1999-12-31")}, "第2行工作日期[1999-12-31]不是有效日期，请使用 YYYY-MM-DD"},
      {{with(0, "2024-02-30")}, "第2行工作日期[2024-02-30]不是有效日期，请使用 YYYY-MM-DD"},
      {{with(5, "2h")}, "第2行工时[2h]不是有效数字"},
      {{with(5, "")}, "第2行工时必须大于 0，不能导入"},
      {{with(5, "-1")}, "第2行工时必须大于 0，不能导入"},
      {{with(6, "24:00")}, "第2行工作时间起[24:00]格式不正确，请使用 HH:mm"},
      {{with(7, "8 点")}, "第2行工作时间止[8 点]格式不正确，请使用 HH:mm"},
      {{with(11, "-1")}, "第2行报废数量[-1]不是有效的非负数字"},
      {{with(10, "x")}, "第2行研发数量[x]不是有效的非负数字"},
      {{with(9, "A-1"), with(9, ""), with(9, "B-1")},
       "第4行订单号[B-1]与第2行[A-1]不一致：同一「工作日期 + 责任人」的多行会合并成一张日志，单据头信息必须一致"},
      {{with(10, "5"), with(10, "5.0"), with(10, "6")},
       "第4行研发数量[6]与第2行[5]不一致：同一「工作日期 + 责任人」的多行会合并成一张日志，单据头信息必须一致"},
      {{with(2, ""), with(2, "王五"), with(2, "")},
       "第2行与第4行操作人员为空：同一张日志最多只能有一行不填操作人员（责任人行），请补全其余行的操作人员"},
      {{with(2, "王五"), with(2, ""), ok},
       "第3行操作人员为空：同一张日志里已有责任人[张三]的派工行，请补全该行的操作人员"},
      {{with(1, "钱七")}, "第2行责任人[钱七]不在本公司研发人员档案中，请先在「基础资料-研发人员」中添加"},
      {{ok, with(2, "钱七")}, "第3行操作人员[钱七]不在本公司研发人员档案中，请先在「基础资料-研发人员」中添加"},
      {{with(3, "喷涂")}, "第2行工序[喷涂]不存在，请先在「基础资料-工序」中添加"},
      {{with(3, "焊")}, "第2行工序[焊]不存在，请先在「基础资料-工序」中添加"},
      {{with(4, "SB-09")}, "第2行燃动设备[SB-09]不存在，请先在「基础资料-设备」中添加"},
      {{with(1, "王五"), with(1, "赵六"), with(1, "王五")},
       "责任人[王五、赵六]没有本公司可用的登录账号，不能导入；请先在「系统管理-用户管理」中创建账号并加入本公司（账号的「姓名」与研发人员一致）后再导入"},
  };
  // The last case gathers the owners without an account over the whole file and names each once,
  // though 王五 has two rows. The case with 焊 shows that part of a name finds nothing.
  for (const Case& k : cases) EXPECT_EQ(Refused(Sheet(k.rows)), k.want) << k.want;
  // two processes of one name that is nobody's code: the code is asked for
  AddMaster<model::Process>("GX-04", "切割");
  EXPECT_EQ(Refused(Sheet({with(3, "切割")})), "第2行工序[切割]有多条同名记录，请改填工序编号");
  EXPECT_EQ(Refused(Sheet({ok}, {"工作日期", "责任人", "工时"})), "导入模板缺少表头[操作人员]");
  // A sheet with only its header row is a refusal of its own, not an import of zero logs.
  EXPECT_EQ(Refused(Sheet({})), "表格中没有可导入的数据");
  // The file "x" is no workbook, yet the missing project is reported, so that check comes before
  // the file is read.
  EXPECT_EQ(Refusal([&] { WorkLogCrud(*db_).ImportWorkLogs(ctx_, {org_, 0, 1, "", "", "x"}); }),
            "未指定项目，无法导入");
  EXPECT_EQ(Refusal([&] { WorkLogCrud(*db_).ImportWorkLogs(ctx_, {org_, project_, 1, "", "", ""}); }),
            "导入文件不能为空");
  // One check at the end covers every refusal above, since a log written by any of them would
  // still be there.
  EXPECT_TRUE(Logs().empty());
}

TEST_P(WorkLogImportTest, DuplicatesAndLockedMonthsRefuseTheWholeFile) {
  const std::string file = Sheet({{"2024-01-05", "张三", "张三", "", "", "1", "", "", "", "", "", ""}});
  // Has to succeed, as its log is what the second import of the same file collides with.
  Import(file);
  EXPECT_EQ(Refused(file),
            "第2行 工作日期 2024-01-05 责任人 张三 在该项目已有研发日志[RZ-2024-01]，不能重复导入；该单据在 2024 "
            "年，把列表年份切到该年份或「全部年份」即可看到，如需调整请直接打开原单据");
  // a log stored with another date form and only a creator name is found as well
  model::WorkLog old;
  old.project_id = project_;
  old.code = "RZ-2024-77";
  // Stored as 2024/1/8 while the sheet says 20240108. No creator account is set either, so the
  // match has to work on the normalised date and the name.
  old.work_date = "2024/1/8";
  old.creator = "李四";
  orm::Create(ctx_, *db_, old);
  EXPECT_NE(Refused(Sheet({{"20240108", "李四", "李四", "", "", "1", "", "", "", "", "", ""}}))
                .find("已有研发日志[RZ-2024-77]"),
            std::string::npos);

  model::AggregateReport rep;
  rep.org_id = org_;
  rep.report_type = "rd_labor_cost_summary";
  // The report closes February 2024 for this organisation, and the refusal below names that month.
  rep.period_value = "2024-02";
  orm::Create(ctx_, *db_, rep);
  // The January row would pass alone. It shares the file with a February row, so it must not be
  // stored either.
  const std::string feb = Sheet({{"2024-01-31", "张三", "张三", "", "", "1", "", "", "", "", "", ""},
                                 {"2024-02-01", "张三", "张三", "", "", "1", "", "", "", "", "", ""}});
  EXPECT_EQ(Refused(feb),
            "当月研发人工成本报表已生成，不能新增、删除、调整工时或变更生效状态；已有单据的非工时内容可用「完善」"
            "（2024-02 已生成「月度研发人工成本汇总」；如需调整工时，请先在报表页面删除该月报表）");
  EXPECT_EQ(Logs().size(), 2u);  // the first import and the hand-made log only
}

TEST_P(WorkLogImportTest, ParallelImportsOfTwoOrganisationsNumberApart) {
  // the RZ numbers are one sequence over all organisations while each import holds only
  // its own organisation: a clash retries the whole file
  const auto [other, p] = AddOtherOrganisation();
  // The second organisation needs a member and an account of its own, because owners are looked up
  // within the importing organisation.
  AddMember("孙八", AddUser("sun", "孙八", other.id), other.id);
  // ten days of one owner in a month
  auto sheet = [](const std::string& owner, const std::string& month) {
    std::vector<std::vector<std::string>> rows;
    for (int d = 1; d <= 10; ++d) {
      // Ten different dates make ten logs a file. The day is written without a leading zero, which
      // the date parser accepts.
      rows.push_back({month + "-" + std::to_string(d), owner, owner, "", "", "1", "", "", "", "", "", ""});
    }
    return Sheet(rows);
  };
  // two files a side, running at once
  const std::vector<ImportWorkLogsInput> inputs = {
      {org_, project_, 1, "", "", sheet("张三", "2024-03")},
      {other.id, p.id, 1, "", "", sheet("孙八", "2024-03")},
      {org_, project_, 1, "", "", sheet("张三", "2024-04")},
      {other.id, p.id, 1, "", "", sheet("孙八", "2024-04")},
  };
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves.
  std::vector<std::string> errors(inputs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { errors[i] = Refusal([&] { WorkLogCrud(*db_).ImportWorkLogs(ctx_, inputs[i]); }); });
  }
  // All threads must have ended before the errors and the stored codes are read.
  for (std::thread& t : threads) t.join();
  // Four empty texts: a clash of numbers has to be solved inside the import and must not reach the
  // user as a refusal.
  EXPECT_EQ(errors, std::vector<std::string>(inputs.size()));
  // Reads the codes of both organisations, which Logs() would not do.
  std::vector<std::string> codes = orm::From<model::WorkLog>(ctx_, *db_).Pluck<std::string>("code");
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(codes.size(), 40u);
  EXPECT_EQ(distinct.size(), 40u);
  // Four files of ten logs end at number 40, so the counter restarts neither for an organisation
  // nor for a month.
  EXPECT_TRUE(distinct.contains("RZ-2024-40"));
}

// The RZ numbers of an import are drawn ahead: a log of another organisation created while
// the import's logs go in is not held back and numbers after them. (On SQLite the one writing connection runs the two one after
// the other.)
TEST_P(WorkLogImportTest, ALogCreatedBesideAnImportNumbersAfterItsLogs) {
  // The codes expected below are exact, so counting has to start with no log in the tables.
  database::testing::TruncateTables(*db_, {"work_logs", "work_log_tasks"});
  const auto [other, p] = AddOtherOrganisation();
  const std::string file = Sheet({{"2024-03-01", "张三", "张三", "", "", "1", "", "", "", "", "", ""},
                                  {"2024-03-02", "张三", "张三", "", "", "1", "", "", "", "", "", ""},
                                  {"2024-03-03", "张三", "张三", "", "", "1", "", "", "", "", "", ""}});
  // Creates a log for the other organisation, which shares the RZ sequence with the import but not
  // its organisation.
  auto create = [&] {
    WorkLogInput in;
    in.work_date = "2024-03-20";
    return WorkLogCrud(*db_).CreateWorkLog(ctx_, p.id, other.id, 0, in).code;
  };
  std::string beside;
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) {
    Import(file);
    beside = create();
  } else {
    // Expects the creation to end while the import is still inserting its logs. `beside` is set
    // inside the call and may be read only after it.
    EXPECT_TRUE(database::testing::EndsBesideTheInserts(
        *db_, "work_logs", std::chrono::seconds(30), [&] { Import(file); },
        [&] { beside = create(); }))
        << "the creation waited for the import";
  }
  // The import takes 01 to 03 for its three days before its logs go in, so the creation beside it
  // gets 04.
  EXPECT_EQ(beside, "RZ-2024-04");
  std::vector<std::string> imported;
  for (const model::WorkLog& l : Logs()) imported.push_back(l.code);
  EXPECT_EQ(imported, (std::vector<std::string>{"RZ-2024-01", "RZ-2024-02", "RZ-2024-03"}));
  // A later creation carries on from 04, so no number is used twice or skipped.
  EXPECT_EQ(create(), "RZ-2024-05");
  // No code lock with an @ in its name may remain once the import and both creations are done.
  EXPECT_EQ(orm::From<model::CodeLock>(ctx_, *db_).Where("name LIKE ?", "%@%").Count(), 0);
}

// Runs every test above once for each backend and puts the backend's name into the test name.
INSTANTIATE_TEST_SUITE_P(Backends, WorkLogImportTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::worklogcrud

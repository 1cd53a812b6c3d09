/*
 * Exercises HR record import, listing, deletion and lookup against a migrated database, once per
 * backend. A test writes its rows as JSON, Python turns them into a real xlsx file, and the bytes
 * go through HRRecordCrud::Import, so header matching, cell normalising, member creation and
 * storing are tested together. Results are then read back straight from the tables through the
 * fixture's helpers, or through the listing and delete calls under test. Refusals are compared by
 * message text, and a refused call is expected to leave the tables as they were. The concurrent
 * tests rest on the organisation lock, which has to be taken before the duplicate and delete
 * checks read anything.
 */
#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "internal/database/statements_testing.hpp"
#include "internal/database/testing.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/report.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_testing.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::hrrecordcrud {
namespace {

namespace ot = orm::testing;
using database::testing::Refusal;
using decimal::Decimal;
using model::HRMonthlyRecord;

// Writes the rows as the first sheet with openpyxl. A row is a JSON array of cells
// (strings, or numbers stored as number cells; null leaves a cell out), or
// {"row": n, "cells": [...]} to place it at sheet row n (rows never written are absent
// from the file, as openpyxl writes them).
constexpr const char* kWriteSheet = R"(
import sys, json, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
r = 0
for row in json.loads(sys.argv[2]):
    if isinstance(row, dict):
        r, row = row["row"], row["cells"]
    else:
        r += 1
    for c, v in enumerate(row):
        if v is not None:
            ws.cell(row=r, column=c + 1, value=v)
wb.save(sys.argv[1])
)";

// A header is one JSON row without the outer bracket: tests put "[" before it, then a comma, the
// data rows and "]". The first data row is therefore sheet row 2, the number the refusal messages
// give.
const char* kAttendanceHeader = R"(["姓名","日期","上班时间","下班时间","工作时长","备注"])";
const char* kSalaryHeader = R"(["姓名","月份","应付工资","社保金额","公积金"])";

class HRRecordCrudTest : public database::testing::MigratedTest {
 protected:
  // The base must run first because it provides db_. A skip raised there ends only the base's own
  // function, so IsSkipped has to be asked here before db_ is used. Two organisations are stored
  // so that tests can show that one never sees or blocks the other's data.
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    if (!ucbase::testing::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    uc_ = std::make_unique<HRRecordCrud>(New(*db_));
    db_->Exec(ctx_, "INSERT INTO organizations (id, name, code) VALUES (1, 'A', 'ORG-A'), (2, 'B', 'ORG-B')");
  }

  // A workbook of the JSON rows (header first).
  std::string Workbook(const std::string& rows_json) {
    // The script gets the path as argv[1] and the rows as argv[2]. Each call overwrites the same
    // hr.xlsx, so the bytes are read back at once and calls must not run in parallel. The status
    // check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    auto r = ucbase::testing::RunPython(kWriteSheet, {dir_.File("hr.xlsx"), rows_json});
    EXPECT_EQ(r.status, 0) << r.out;
    return dir_.Read("hr.xlsx");
  }

  ImportResult Import(std::string_view type, const std::string& rows_json, uint64_t org = 1) {
    return uc_->Import(ctx_, {org, 7, std::string(type), "hr.xlsx", Workbook(rows_json)});
  }

  // The message of the refusal, or an empty string when the import goes through, which the tests
  // of two parallel imports also rely on.
  std::string ImportRefusal(std::string_view type, const std::string& rows_json, uint64_t org = 1) {
    return Refusal([&] { Import(type, rows_json, org); });
  }

  // Reads the table directly rather than through the listing under test. Ordering by id gives the
  // order of insertion, so rows[i] is the i-th data row of the imported sheet.
  std::vector<HRMonthlyRecord> Rows(std::string_view type) {
    return orm::From<HRMonthlyRecord>(ctx_, *db_)
        .Where("record_type = ?", std::string(type))
        .Order("id")
        .Find();
  }

  std::vector<model::Member> Members() {
    return orm::From<model::Member>(ctx_, *db_).Order("id").Find();
  }

  // The "MBR-T-" codes lie outside the year-numbered series, so members added here do not move the
  // numbers an import draws: after one AddMember the first imported member still gets number 1.
  model::Member AddMember(uint64_t org, const std::string& name, const std::string& position = "") {
    model::Member m;
    m.code = "MBR-T-" + std::to_string(++member_seq_);
    m.org_id = org;
    m.name = name;
    m.position = position;
    orm::Create(ctx_, *db_, m);
    return m;
  }

  uint64_t AddProject(uint64_t org) {
    model::Project p;
    p.code = "PRJ-T-" + std::to_string(++project_seq_);
    p.name = "项目" + std::to_string(project_seq_);
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }

  // A work log of the project on the date with one task row of the operator (through the
  // transaction when one is given).
  uint64_t AddWorkLog(uint64_t project, const std::string& date, std::optional<uint64_t> member,
                      const std::string& operator_name, sql::Executor* ex = nullptr) {
    // With a transaction given, both the log and its task go through it and stay invisible to
    // other connections until the caller commits.
    sql::Executor& to = ex ? *ex : *db_;
    model::WorkLog log;
    log.project_id = project;
    log.work_date = date;
    orm::Create(ctx_, to, log);
    model::WorkLogTask t;
    t.work_log_id = log.id;
    t.seq = 1;
    t.operator_member_id = member;
    t.operator_name = operator_name;
    orm::Create(ctx_, to, t);
    return log.id;
  }

  // A stored report is what blocks deleting salary rows of its organisation and month; the guard
  // reads the type, number and period set here.
  void AddReport(uint64_t org, const std::string& type, const std::string& month,
                 const std::string& no) {
    model::AggregateReport r;
    r.org_id = org;
    r.report_type = type;
    r.report_no = no;
    r.period_value = month;
    orm::Create(ctx_, *db_, r);
  }

  ucbase::testing::TempDir dir_;
  std::unique_ptr<HRRecordCrud> uc_;
  int member_seq_ = 0, project_seq_ = 0;
};

// Mixes the cell forms an attendance sheet may hold: slashed, Chinese and serial dates, 12-hour
// clocks, a clock as a fraction of a day, and hours as text or number. 李四 is registered
// beforehand, 张三 is not, so both the found and the created member are covered.
TEST_P(HRRecordCrudTest, AttendanceReadsDatesClocksAndCreatesOneMemberPerUnknownName) {
  AddMember(1, "李四", "工程师");
  ImportResult r = Import(kTypeAttendance, std::string("[") + kAttendanceHeader + R"(,
      ["张三", "2024/3/5 8:00", "8:30 PM", "12:05 AM", "1,234.5", " 加班 "],
      ["张三", "2024年3月6日", 0.375, "", "", ""],
      ["张三", 45352, "8点30分", "18:00", 8, ""],
      ["李四", "2024-03-05", "", "", "7.5", ""]])");
  EXPECT_EQ(r.imported_count, 4);
  // 张三 has three rows but is created once, because the resolver remembers each member it inserts.
  EXPECT_EQ(r.created_member_count, 1);
  EXPECT_EQ(r.latest_month, "2024-03");

  std::vector<HRMonthlyRecord> rows = Rows(kTypeAttendance);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].work_date, "2024-03-05");
  EXPECT_EQ(rows[0].month, "2024-03");
  EXPECT_EQ(rows[0].start_time, "20:30");
  // 12 AM is hour 0, so "12:05 AM" becomes 00:05 and not 12:05.
  EXPECT_EQ(rows[0].end_time, "00:05");
  // Thousands commas are dropped before parsing: "1,234.5" is read as 1234.5.
  EXPECT_EQ(rows[0].work_hours, Decimal::Parse("1234.5"));
  EXPECT_EQ(rows[0].remark, "加班");
  EXPECT_EQ(rows[1].work_date, "2024-03-06");
  // A number in a clock cell is a fraction of a day: 0.375 × 24 = 9 hours, stored as 09:00.
  EXPECT_EQ(rows[1].start_time, "09:00");
  EXPECT_EQ(rows[1].work_hours, Decimal());  // an empty hours cell is 0
  // A number in a date cell is a spreadsheet day serial: 45292 is 2024-01-01, and 60 days later
  // 45352 is 2024-03-01.
  EXPECT_EQ(rows[2].work_date, "2024-03-01");

  std::vector<model::Member> members = Members();
  ASSERT_EQ(members.size(), 2u);
  const model::Member& created = members[1];
  EXPECT_EQ(created.name, "张三");
  EXPECT_EQ(created.category, "employee");
  EXPECT_EQ(created.org_id, std::optional<uint64_t>(1));
  EXPECT_EQ(created.code, ucbase::GenerateCode("MBR", 1));  // MBR-<year>-01
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i].member_id, std::optional<uint64_t>(created.id));
  EXPECT_EQ(rows[3].member_id, std::optional<uint64_t>(members[0].id));

  // The same file again: refused at its first row, nothing more stored.
  EXPECT_EQ(ImportRefusal(kTypeAttendance, std::string("[") + kAttendanceHeader + R"(,
      ["张三", "2024-03-05", "", "", 8, ""]])"),
            "第2行 姓名[张三] 日期[2024-03-05] 在系统中已有考勤记录，不能重复导入");
  EXPECT_EQ(Rows(kTypeAttendance).size(), 4u);

  // The list fills the register's current position.
  std::vector<HRMonthlyRecord> listed = uc_->FindHRRecords(ctx_, 1, kTypeAttendance, "2024-03");
  ASSERT_EQ(listed.size(), 4u);
  // The listing goes by work date, not by id: the third row of the sheet comes first here because
  // its date is the earliest.
  EXPECT_EQ(listed[0].work_date, "2024-03-01");
  EXPECT_EQ(listed.back().work_date, "2024-03-06");
  for (const auto& row : listed) EXPECT_EQ(row.position, row.name == "李四" ? "工程师" : "");
  EXPECT_TRUE(uc_->FindHRRecords(ctx_, 2, kTypeAttendance, "").empty());
  // No organisation means no rows, not the rows of all organisations.
  EXPECT_TRUE(uc_->FindHRRecords(ctx_, std::nullopt, kTypeAttendance, "").empty());
}

// The members are read once per import however many people it meets or creates; the
// created ones are numbered on from the largest member code of any organisation, and a
// name met again later in the file is the member created for it.
TEST_P(HRRecordCrudTest, AttendanceReadsTheMembersOncePerImport) {
  AddMember(1, "李四");
  // The largest code, number 5, is given to a member of the other organisation, so the import into
  // organisation 1 must start at 6 to show that numbering spans organisations.
  model::Member elsewhere = AddMember(2, "王五");
  db_->Exec(ctx_, "UPDATE members SET code = ? WHERE id = ?",
            {ucbase::GenerateCode("MBR", 5), elsewhere.id});
  // Imports `people` unknown names on two days each plus one row of the registered 李四, and returns
  // how many SELECTs on members that took. The second day of a name comes after all the first
  // days, so it has to be found among the members just created. With 20 people that makes 2 × 20 +
  // 1 = 41 rows.
  auto reads = [&](int first, int people) {
    std::string rows = std::string("[") + kAttendanceHeader;
    for (int day = 1; day <= 2; ++day) {
      for (int i = first; i < first + people; ++i) {
        rows += fmt::format(R"(,["人员{}", "2024-03-0{}", "", "", 8, ""])", i, day);
      }
    }
    rows += R"(,["李四", "2024-03-03", "", "", 8, ""]])";
    const std::string file = Workbook(rows);
    ImportResult r;
    // (the members' numbering's reservations in code_locks are named after the table)
    const int selects = database::testing::SelectsRunBy(
        *db_, "members",
        [&] { r = uc_->Import(ctx_, {1, 7, std::string(kTypeAttendance), "hr.xlsx", file}); },
        "code_locks");
    EXPECT_EQ(r.created_member_count, people);
    EXPECT_EQ(r.imported_count, 2 * people + 1);
    return selects;
  };
  const int few = reads(0, 2);
  EXPECT_LE(few, 2);
  // 李四's row of 2024-03-03 is in both files, so the second import would be refused as a duplicate
  // if the records stayed. The members stay, and the next call therefore starts at name 2.
  db_->Exec(ctx_, "DELETE FROM hr_monthly_records");
  // Ten times as many new people must cost exactly as many reads; a look-up per row or per created
  // member would raise the count.
  EXPECT_EQ(reads(2, 20), few);
  std::vector<model::Member> members = Members();
  // 2 registered, 2 from the first import and 20 from the second. Codes run on from 5: 人员0 gets 6,
  // 人员1 gets 7, 人员2 gets 8, and so on to 人员21 with 27.
  ASSERT_EQ(members.size(), 24u);
  EXPECT_EQ(members[2].name, "人员0");
  EXPECT_EQ(members[2].code, ucbase::GenerateCode("MBR", 6));
  EXPECT_EQ(members[23].name, "人员21");
  EXPECT_EQ(members[23].code, ucbase::GenerateCode("MBR", 27));
  for (const HRMonthlyRecord& r : Rows(kTypeAttendance)) {
    if (r.name == "人员21") {
      EXPECT_EQ(r.member_id, std::optional<uint64_t>(members[23].id));
    }
  }
}

TEST_P(HRRecordCrudTest, ReadingInPagesGivesTheRecordsOfOneRead) {
  model::Member m;
  m.org_id = 1;
  m.code = "MBR-T-1";
  m.name = "李四";
  m.position = "工程师";
  orm::Create(ctx_, *db_, m);
  // Later dates stored first and equal dates apart; positions found by member and by name.
  int n = 0;
  for (const char* date : {"2024-03-05", "2024-03-01", "2024-03-05", "2024-02-28", "2024-03-01"}) {
    HRMonthlyRecord r;
    r.org_id = 1;
    r.record_type = std::string(kTypeAttendance);
    r.name = ++n % 2 == 0 ? "张三" : "李四";
    // Only the first record links to the member. The third and fifth bear the same name without a
    // link, so their position can only be found by name, while 张三 is not registered and keeps an
    // empty position.
    if (n == 1) r.member_id = m.id;
    r.work_date = date;
    r.month = r.work_date.substr(0, 7);
    r.work_hours = Decimal::Parse("8");
    orm::Create(ctx_, *db_, r);
  }
  // Renders the whole listing as JSON, so that two page sizes can be compared field by field,
  // order included. The output for page size 0 serves as the reference.
  auto encode = [&](std::string_view month, size_t page_rows) {
    json::Writer w;
    w.BeginArray();
    uc_->EachHRRecord(ctx_, 1, kTypeAttendance, month, [&](const HRMonthlyRecord& r) { orm::WriteJson(w, r); },
                      page_rows);
    w.EndArray();
    return w.Take();
  };
  for (std::string_view month : {"", "2024-03"}) {
    const std::string whole = encode(month, 0);
    // The lists hold five and four records, so these sizes give both full and partly filled last
    // pages. With size 2 the five split as 02-28, 03-01 | 03-01, 03-05 | 03-05: both pairs of
    // equal dates straddle a page border, where paging by date alone would lose or repeat a
    // record.
    for (size_t page_rows : {1, 2, 3}) EXPECT_EQ(encode(month, page_rows), whole) << month << page_rows;
  }
  // Every statement of the list reads at most one batch: nothing holds the whole list.
  EXPECT_EQ(database::testing::LargestReadBy(*db_, "work_date", [&] { encode("", 2); }), 2);
  std::vector<std::string> seen;
  uc_->EachHRRecord(
      ctx_, 1, kTypeAttendance, "",
      [&](const HRMonthlyRecord& r) { seen.push_back(r.work_date + " " + r.name + " " + r.position); }, 2);
  // Equal dates come in id order: 张三's record of 03-01 was stored second and 李四's fifth.
  EXPECT_EQ(seen, (std::vector<std::string>{"2024-02-28 张三 ", "2024-03-01 张三 ", "2024-03-01 李四 工程师",
                                            "2024-03-05 李四 工程师", "2024-03-05 李四 工程师"}));
}

// The list is the records of the moment it began: a record whose date changes while the
// list is read comes once, in its place of that moment, and one written meanwhile does
// not come.
TEST_P(HRRecordCrudTest, RecordsMovedWhileTheListIsReadComeOnceInTheirPlace) {
  auto add = [&](const std::string& date) {
    HRMonthlyRecord r;
    r.org_id = 1;
    r.record_type = std::string(kTypeAttendance);
    r.name = "张三";
    r.work_date = date;
    r.month = date.substr(0, 7);
    r.work_hours = Decimal::Parse("8");
    orm::Create(ctx_, *db_, r);
    return r.id;
  };
  // Stored out of date order, so that the order of ids cannot pass for the order of the list.
  for (const char* date : {"2024-03-03", "2024-03-01", "2024-03-05", "2024-03-02", "2024-03-04"}) add(date);
  std::vector<uint64_t> listed;
  for (const HRMonthlyRecord& r : uc_->FindHRRecords(ctx_, 1, kTypeAttendance, "2024-03")) listed.push_back(r.id);
  ASSERT_EQ(listed.size(), 5u);
  std::vector<uint64_t> seen;
  uc_->EachHRRecord(
      ctx_, 1, kTypeAttendance, "2024-03",
      [&](const HRMonthlyRecord& r) {
        // This runs on the first callback alone, since seen is filled right after it. At page size
        // 2 the five records need three pages, so the changes land while later pages are still to
        // be fetched.
        if (seen.empty()) {  // the first goes last, the last first, and one is added
          auto move = [&](uint64_t id, const std::string& date) {
            // The month column is left alone and both new dates lie in 2024-03, so the moved
            // records still match the month filter; only their place in the order changes.
            orm::From<HRMonthlyRecord>(ctx_, *db_).Where("id = ?", id).Updates({{"work_date", date}});
          };
          move(listed.front(), "2024-03-31");
          move(listed.back(), "2024-03-01");
          add("2024-03-03");
        }
        seen.push_back(r.id);
      },
      2);
  // A reader that continued from the last date seen would meet the first record again at 03-31 and
  // miss the last one, now back at 03-01.
  EXPECT_EQ(seen, listed);
}

// Each case breaks one rule of the attendance rows. 2024-02-30 has the right form but is no real
// day, and -1 reads as a number but fails the sign check. In the last case "2024-3-5" equals
// "2024-03-05" only after normalising, which is why duplicates are looked for on the normalised
// date.
TEST_P(HRRecordCrudTest, RowRefusalsNameTheSheetRowAndStoreNothing) {
  struct Case {
    std::string rows;
    std::string want;
  } cases[] = {
      // openpyxl leaves out the blank row 3: the messages still name sheet rows
      {R"({"row": 4, "cells": ["王五", "2024-02-30", "", "", 8, ""]})",
       "第4行日期格式不正确，不能导入"},
      {R"(["王五", "2024-03-05", "", "", "abc", ""])", "第2行工作时长[abc]不是有效数字"},
      {R"(["王五", "2024-03-05", "", "", -1, ""])", "第2行工作时长不能小于 0"},
      {R"(["", "2024-03-05", "", "", 8, "备注"])", "第2行姓名为空，不能导入"},
      {R"(["王五", "2024-03-05", "8.5", "", 8, ""])", "第2行上班时间格式不正确，请使用 HH:mm"},
      {R"(["王五", "2024-03-05", "", "24:00", 8, ""])", "第2行下班时间格式不正确，请使用 HH:mm"},
      {R"(["王五", "2024-03-05", "", "", 8, ""], {"row": 5, "cells": ["王五", "2024-3-5", "", "", 1, ""]})",
       "第5行 姓名[王五] 日期[2024-03-05] 与文件第2行重复，同一个人同一天只能有一条考勤，不能导入"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ImportRefusal(kTypeAttendance, std::string("[") + kAttendanceHeader + "," + c.rows + "]"),
              c.want);
  }
  EXPECT_TRUE(Rows(kTypeAttendance).empty());
  // 王五 is unknown in these files, yet no member appears: members are inserted only after every row
  // has passed its checks.
  EXPECT_TRUE(Members().empty());

  // 考勤日期 is an accepted alias of 日期, so the header passes and the refusal is about the absence of
  // data rows.
  EXPECT_EQ(ImportRefusal(kTypeAttendance, R"([["姓名","考勤日期","工作时长"]])"),
            "表格中没有可导入的数据");
  // 上班 is an alias of an optional column, while 工作时长 is required and has no alias present. The
  // header is checked before any row is read.
  EXPECT_EQ(ImportRefusal(kTypeAttendance, R"([["姓名","日期","上班"],["a","2024-03-01","8:00"]])"),
            "表头缺少[工作时长]列");
  // Record types are matched by exact case, and the type is checked before the file is opened.
  EXPECT_EQ(ImportRefusal("Attendance", R"([["姓名"]])"), R"(unsupported hr record type: "Attendance")");
  // The file bytes "x" are no workbook either, but the organisation is checked first, so its
  // message wins.
  EXPECT_EQ(Refusal([&] { uc_->Import(ctx_, {0, 7, "attendance", "a.xlsx", "x"}); }),
            "未找到当前公司，无法导入");
  // rfind with position 0 is a starts-with test: only the prefix is fixed, and the reader's own
  // detail may follow it.
  EXPECT_EQ(Refusal([&] { uc_->Import(ctx_, {1, 7, "attendance", "a.xlsx", "not a zip"}); })
                .rfind("读取 xlsx 文件失败", 0),
            0u);
}

// Months are read from "2025年3月", the number 202502 and "2025/1", all stored as YYYY-MM.
TEST_P(HRRecordCrudTest, SalaryRowsReadMonthsAndRefuseBadAmounts) {
  ImportResult r = Import(kTypeSocialSecurity, std::string("[") + kSalaryHeader + R"(,
      ["张三", "2025年3月", "10,000.50", 1200, ""],
      ["张三", 202502, 9000, 1100, 500],
      ["李四", "2025/1", 8000, "", 400]])");
  EXPECT_EQ(r.imported_count, 3);
  EXPECT_EQ(r.created_member_count, 2);
  // The latest month is the greatest one in the file, here from the first row, not that of the
  // last row read.
  EXPECT_EQ(r.latest_month, "2025-03");
  std::vector<HRMonthlyRecord> rows = Rows(kTypeSocialSecurity);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].month, "2025-03");
  EXPECT_EQ(rows[0].salary, Decimal::Parse("10000.5"));
  EXPECT_EQ(rows[0].housing_fund, Decimal());
  // Salary rows have no work date, so the stored-duplicate check keys them by person and month
  // with an empty date.
  EXPECT_EQ(rows[0].work_date, "");
  EXPECT_EQ(rows[1].month, "2025-02");

  const std::string head = std::string("[") + kSalaryHeader + ",";
  EXPECT_EQ(ImportRefusal(kTypeSocialSecurity, head + R"(["张三", "2025-03", 1, 1, 1]])"),
            "第2行 姓名[张三] 月份[2025-03] 已存在，不能重复导入");
  // The message quotes the cell as it stood in the sheet. Unreadable amounts are refused before
  // the sign and month checks; only an empty cell counts as 0.
  EXPECT_EQ(ImportRefusal(kTypeSocialSecurity, head + R"(["王五", "2025-04", 1, "1.2.3", 1]])"),
            "第2行社保金额[1.2.3]不是有效数字");
  EXPECT_EQ(ImportRefusal(kTypeSocialSecurity, head + R"(["王五", "2025-04", 1, 1, "x"]])"),
            "第2行公积金[x]不是有效数字");
  EXPECT_EQ(ImportRefusal(kTypeSocialSecurity, head + R"(["王五", "2025-04", -1, 1, 1]])"),
            "第2行金额不能小于 0");
  EXPECT_EQ(ImportRefusal(kTypeSocialSecurity, head + R"(["王五", "2024", 1, 1, 1]])"),
            "第2行月份为空或格式不正确，请使用 YYYY-MM");
  // "2025-04" and "2025/4" are the same month once normalised, so the second row repeats the
  // first.
  EXPECT_EQ(ImportRefusal(kTypeSocialSecurity,
                          head + R"(["王五", "2025-04", 1, 1, 1], ["王五", "2025/4", 1, 1, 1]])"),
            "第3行 姓名[王五] 月份[2025-04] 与文件第2行重复，不能导入");
  EXPECT_EQ(Rows(kTypeSocialSecurity).size(), 3u);
}

TEST_P(HRRecordCrudTest, AttendanceGuardFindsWorkLogsByMemberOrName) {
  // Registered before the import, so that 张三's attendance rows carry this member's id and can be
  // matched by it.
  const model::Member zhang = AddMember(1, "张三");
  Import(kTypeAttendance, std::string("[") + kAttendanceHeader + R"(,
      ["张三", "2024-03-05", "", "", 8, ""],
      ["张三", "2024-03-06", "", "", 8, ""],
      ["李四", "2024-03-05", "", "", 8, ""]])");
  const uint64_t project = AddProject(1);
  // Matches although the task bears another name and the log's date is not zero-padded: the member
  // id decides, and 2024-3-5 counts as 2024-03-05.
  AddWorkLog(project, "2024-3-5", zhang.id, "别名");  // by member id
  AddWorkLog(project, "2024-03-05", std::nullopt, " 李四 ");  // by trimmed name
  // Same member and name, but the project belongs to organisation 2, so 2024-03-06 stays free to
  // delete.
  AddWorkLog(AddProject(2), "2024-03-06", zhang.id, "张三");  // another organisation's project

  // An empty id list selects by month; the check of a single row further down passes ids and an
  // empty month instead.
  DeleteCheckResult check = uc_->CheckDelete(ctx_, 1, kTypeAttendance, {}, "2024-03");
  EXPECT_TRUE(check.blocked);
  EXPECT_EQ(check.message,
            "以下考勤当天已填写研发日志，不能删除：张三 2024-03-05、李四 2024-03-05。请先删除对应研发日志。");
  ASSERT_EQ(check.attendance.size(), 2u);
  EXPECT_EQ(check.attendance[0].name, "张三");
  EXPECT_EQ(check.attendance[0].work_log_count, 1);

  std::vector<HRMonthlyRecord> rows = Rows(kTypeAttendance);
  EXPECT_EQ(Refusal([&] { uc_->DeleteByIDs(ctx_, 1, kTypeAttendance, {rows[0].id}); }),
            "以下考勤当天已填写研发日志，不能删除：张三 2024-03-05。请先删除对应研发日志。");
  // Deleting a month is all or nothing: the free row of 2024-03-06 stays too while other days of
  // the month are blocked.
  EXPECT_EQ(Refusal([&] { uc_->DeleteByMonth(ctx_, 1, kTypeAttendance, "2024-03"); }),
            check.message);
  // The free day goes; the ids of another organisation or type are skipped.
  EXPECT_FALSE(uc_->CheckDelete(ctx_, 1, kTypeAttendance, {rows[1].id}, "").blocked);
  EXPECT_EQ(uc_->DeleteByIDs(ctx_, 2, kTypeAttendance, {rows[1].id}), 0);
  EXPECT_EQ(uc_->DeleteByIDs(ctx_, 1, kTypeSocialSecurity, {rows[1].id}), 0);
  EXPECT_EQ(uc_->DeleteByIDs(ctx_, 1, kTypeAttendance, {rows[1].id}), 1);
  // The month is compared as given. Records store "2024-03", so "2024-3" selects nothing and
  // returns 0 instead of being refused for the blocked days.
  EXPECT_EQ(uc_->DeleteByMonth(ctx_, 1, kTypeAttendance, "2024-3"), 0);
  EXPECT_EQ(Rows(kTypeAttendance).size(), 2u);
}

// A work log stored by a writer that holds the organisation's lock, as every work-log
// write does, while the delete starts: the guard must see it once it is committed.
TEST_P(HRRecordCrudTest, ADeleteWaitsForTheWorkLogBeingStoredAndSeesIt) {
  // The thread below stores a work log but does not commit it yet, and the delete starts in that
  // window. A guard that read before taking the organisation's lock would find no log and let the
  // attendance row go.
  const model::Member zhang = AddMember(1, "张三");
  Import(kTypeAttendance, std::string("[") + kAttendanceHeader + R"(,
      ["张三", "2024-03-05", "", "", 8, ""]])");
  const uint64_t project = AddProject(1);
  const uint64_t row = Rows(kTypeAttendance)[0].id;
  const std::string refusal =
      "以下考勤当天已填写研发日志，不能删除：张三 2024-03-05。请先删除对应研发日志。";
  struct Case {
    const char* name;
    std::function<int64_t()> remove;
  } cases[] = {
      {"by ids", [&] { return uc_->DeleteByIDs(ctx_, 1, kTypeAttendance, {row}); }},
      {"by month", [&] { return uc_->DeleteByMonth(ctx_, 1, kTypeAttendance, "2024-03"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fulfilled once the writer holds the lock and has inserted the log, so the delete below
    // cannot start too early.
    std::promise<void> locked;
    uint64_t log = 0;
    std::thread writer([&] {
      db_->Transaction(ctx_, [&](sql::Tx& tx) {
        ucbase::LockOrganization(ctx_, tx, 1);
        log = AddWorkLog(project, "2024-03-05", zhang.id, "张三", &tx);
        locked.set_value();
        // Long enough for a delete that does not wait to run to its end meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
    });
    locked.get_future().wait();
    std::string got = Refusal([&] { c.remove(); });
    // `log` is written by the other thread, so it is read only after the join.
    writer.join();
    EXPECT_EQ(got, refusal);
    EXPECT_EQ(Rows(kTypeAttendance).size(), 1u);
    // Removes the task and its log again, so that the next case starts from a free day and the
    // last delete of the test succeeds.
    orm::From<model::WorkLogTask>(ctx_, *db_).Where("work_log_id = ?", log).Delete();
    orm::From<model::WorkLog>(ctx_, *db_).Where("id = ?", log).Delete();
  }
  EXPECT_EQ(uc_->DeleteByIDs(ctx_, 1, kTypeAttendance, {row}), 1);
}

// Salary rows are blocked per organisation and month by stored reports. Organisation 2's report
// for 2025-04 must not hold back organisation 1's rows of that month.
TEST_P(HRRecordCrudTest, SalaryGuardFollowsTheOrganisationsStoredReports) {
  Import(kTypeSocialSecurity, std::string("[") + kSalaryHeader + R"(,
      ["张三", "2025-03", 1, 1, 1], ["张三", "2025-04", 1, 1, 1]])");
  AddReport(1, "rd_labor_cost_summary", "2025-03", "RPT-1");
  AddReport(2, "rd_salary_allocation", "2025-04", "RPT-2");  // another organisation

  DeleteCheckResult check = uc_->CheckDelete(ctx_, 1, kTypeSocialSecurity, {}, "2025-03");
  EXPECT_EQ(check.message,
            "以下月份不能删除工资社保公积金数据：2025-03 已生成「月度研发人工成本汇总」。"
            "请先在报表页面删除对应报表。");
  ASSERT_EQ(check.social_security.size(), 1u);
  EXPECT_EQ(check.social_security[0].report_no, "RPT-1");
  EXPECT_EQ(Refusal([&] { uc_->DeleteByMonth(ctx_, 1, kTypeSocialSecurity, "2025-03"); }),
            check.message);
  std::vector<HRMonthlyRecord> rows = Rows(kTypeSocialSecurity);
  // One id lies in the blocked month and one in a free month; the whole call is refused, and the
  // message names only the blocked month.
  EXPECT_EQ(Refusal([&] { uc_->DeleteByIDs(ctx_, 1, kTypeSocialSecurity, {rows[0].id, rows[1].id}); }),
            check.message);
  EXPECT_EQ(uc_->DeleteByMonth(ctx_, 1, kTypeSocialSecurity, "2025-04"), 1);
  json::Writer w;
  WriteJSON(w, uc_->CheckDelete(ctx_, 1, kTypeSocialSecurity, {}, "2025-04"));
  // With no conflict, the JSON still has the message as an empty string and conflicts as an empty
  // array, not null or left out.
  EXPECT_EQ(w.Take(), R"({"blocked":false,"message":"","conflicts":[]})");
}

TEST_P(HRRecordCrudTest, AttendanceLookupsMatchStoredDatesExactly) {
  Import(kTypeAttendance, std::string("[") + kAttendanceHeader + R"(,
      ["张三", "2024-03-05", "", "", 8, ""], ["李四", "2024-03-05", "", "", 4, ""],
      ["张三", "2024-03-07", "", "", 8, ""]])");
  // Spaces around the argument are trimmed, but the date is not normalised: "2024-3-5" finds
  // nothing.
  EXPECT_EQ(FindAttendanceByDate(ctx_, *db_, 1, " 2024-03-05 ").size(), 2u);
  EXPECT_TRUE(FindAttendanceByDate(ctx_, *db_, 1, "2024-3-5").empty());
  EXPECT_TRUE(FindAttendanceByDate(ctx_, *db_, 2, "2024-03-05").empty());
  EXPECT_TRUE(FindAttendanceByDate(ctx_, *db_, std::nullopt, "2024-03-05").empty());
  std::vector<HRMonthlyRecord> week = FindAttendanceByRange(ctx_, *db_, 1, "2024-03-05", "2024-03-07");
  // Both ends of the range count: two rows of 03-05 and one of 03-07.
  ASSERT_EQ(week.size(), 3u);
  EXPECT_EQ(week.back().work_date, "2024-03-07");
  // An empty bound yields no rows rather than a range open on that side.
  EXPECT_TRUE(FindAttendanceByRange(ctx_, *db_, 1, "", "2024-03-07").empty());
}

TEST_P(HRRecordCrudTest, TwoImportsOfOneOrganisationRunOneAfterTheOther) {
  std::string rows = std::string("[") + kAttendanceHeader;
  for (int d = 1; d <= 28; ++d) rows += fmt::format(R"(,["张三", "2024-02-{:02d}", "", "", 8, ""])", d);
  // The workbook is built once, before the threads start, because Workbook writes to one shared
  // path.
  const std::string file = Workbook(rows + "]");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    db_->Exec(ctx_, "DELETE FROM hr_monthly_records");
    std::string errors[2];
    std::thread imports[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value: the loop variable moves on while the thread runs, and each
      // thread must write to its own slot.
      imports[i] = std::thread([&, i] {
        errors[i] = Refusal([&] { uc_->Import(ctx_, {1, 7, "attendance", "hr.xlsx", file}); });
      });
    }
    for (auto& t : imports) t.join();
    // One stores the month, the other sees its rows.
    EXPECT_EQ(errors[0].empty() + errors[1].empty(), 1) << errors[0] << " / " << errors[1];
    // One of the two strings is empty, so joining them gives the refusal whichever thread lost. It
    // names sheet row 2 because stored duplicates are looked for in sheet order.
    EXPECT_EQ(errors[0] + errors[1], "第2行 姓名[张三] 日期[2024-02-01] 在系统中已有考勤记录，不能重复导入");
    EXPECT_EQ(Rows(kTypeAttendance).size(), 28u);
  }
}

// The members an import makes are numbered from codes drawn ahead: a member created while
// the import's rows go in is not held back and numbers after them. (On SQLite the one
// writing connection runs the two one after the other.)
TEST_P(HRRecordCrudTest, AMemberCreatedBesideAnImportNumbersAfterItsMembers) {
  // Numbering continues from the largest stored code, so the tables are emptied to make the
  // expected numbers start at 1.
  database::testing::TruncateTables(*db_, {"members", "hr_monthly_records"});
  const std::string file = Workbook(std::string("[") + kAttendanceHeader +
                                    R"(,["甲", "2024-03-01", "", "", 8, ""])"
                                    R"(,["乙", "2024-03-01", "", "", 8, ""])"
                                    R"(,["甲", "2024-03-02", "", "", 8, ""]])");
  // Creates a member of organisation 2 with the next code in a transaction of its own. As it
  // belongs to another organisation, the import's organisation lock is not what it could wait for;
  // only the shared numbering is.
  auto create = [&] {
    return db_->Transaction(ctx_, [&](sql::Tx& tx) {
      model::Member m;
      m.code = ucbase::NextCode<model::Member>(ctx_, tx, "MBR", std::nullopt);
      m.org_id = 2;
      m.name = "旁边";
      orm::Create(ctx_, tx, m);
      return m.code;
    });
  };
  std::string beside;
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) {
    uc_->Import(ctx_, {1, 7, std::string(kTypeAttendance), "hr.xlsx", file});
    beside = create();
  } else {
    EXPECT_TRUE(database::testing::EndsBesideTheInserts(
        *db_, "hr_monthly_records", std::chrono::seconds(30),
        [&] { uc_->Import(ctx_, {1, 7, std::string(kTypeAttendance), "hr.xlsx", file}); },
        [&] { beside = create(); }))
        << "the creation waited for the import";
  }
  // The import draws 1 and 2 for its two new names, 甲 taking one code for two rows. The member
  // created beside it must get 3 even though those two may not be committed yet.
  EXPECT_EQ(beside, ucbase::GenerateCode("MBR", 3));
  std::vector<std::pair<std::string, std::string>> made;
  for (const model::Member& m : Members()) made.emplace_back(m.name, m.code);
  EXPECT_EQ(made, (std::vector<std::pair<std::string, std::string>>{
                      {"甲", ucbase::GenerateCode("MBR", 1)},
                      {"乙", ucbase::GenerateCode("MBR", 2)},
                      {"旁边", ucbase::GenerateCode("MBR", 3)}}));
  // Reservations must not outlive the import: once its transaction is done it releases the
  // numbering, and no such row may remain.
  EXPECT_EQ(orm::From<model::CodeLock>(ctx_, *db_).Where("name LIKE ?", "%@%").Count(), 0);
}

// Runs every test of the fixture once for each backend and puts the backend's name into the test
// name.
INSTANTIATE_TEST_SUITE_P(Backends, HRRecordCrudTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::hrrecordcrud

/*
 * Runs the equipment fee form and the fuel-and-power report on real migrated databases, with each
 * test repeated for every backend in the list at the end. The fixture makes two users and offers
 * builders for projects, form lines and work logs; the tests call the use-case functions and then
 * read the result back through the Get and List functions. Refused calls are compared by their
 * message, where an empty text means that the call went through. Some tests write to
 * aggregate_reports by SQL, to set up clashes that the ordinary calls would not produce.
 */
#include "internal/usecase/reporting/finance_forms.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/database/testing.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project.hpp"
#include "internal/model/work_log.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

// Amounts are parsed from text so that they are exact: 12.345 has no exact double, and the
// rounding checks depend on that last digit.
Decimal D(const char* s) { return Decimal::Parse(s); }

class FinanceFormsTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp ends only that function, so this one has to stop by itself before
    // it uses db_.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
    alice_ = User("Alice");
    bob_ = User("Bob");
  }

  uint64_t User(const std::string& name) {
    model::User u;
    u.code = "U-" + std::to_string(++n_);
    u.account = "acct" + std::to_string(n_);
    u.name = name;
    orm::Create(ctx_, *db_, u);
    return u.id;
  }
  // Most tests act for organisation 1; a project made with another organisation serves as one that
  // the form and the report must not accept.
  uint64_t Project(const std::string& name, uint64_t org = 1) {
    model::Project p;
    p.code = "P-" + std::to_string(++n_);
    p.name = name;
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  // The blanks around the voucher number are deliberate: the read-back expects "记-01", so each
  // line also exercises the trimming.
  static MonthlyEquipmentFeeItemInput Line(const char* amount, std::optional<uint64_t> project = std::nullopt) {
    MonthlyEquipmentFeeItemInput l;
    l.voucher_no = " 记-01 ";
    l.amount = D(amount);
    l.project_id = project;
    return l;
  }
  // Counts in the table itself, whatever the organisation or project of the row, so a stray row
  // shows up even if the form list would not return it.
  int64_t FormsOfMonth(const std::string& month) {
    return db_->Query(ctx_,
                      "SELECT COUNT(*) FROM aggregate_reports WHERE report_type = 'monthly_equipment_fee' "
                      "AND period_value = ?",
                      {month})[0]
        .Int64(0);
  }

  // Equipment is filled by default because only tasks that name equipment count in the report; a
  // test passes blank text to leave a task out.
  struct Task {
    const char* hours;
    std::string equipment = "燃气炉";
  };
  // Stores one log and its tasks numbered from 1. The defaults give a log that counts: effective,
  // without order numbers.
  uint64_t Log(uint64_t project, const std::string& date, const std::vector<Task>& tasks,
               const std::string& status = "effective", const std::string& orders = "") {
    model::WorkLog w;
    w.project_id = project;
    w.code = "RZ-" + std::to_string(++n_);
    w.work_date = date;
    w.status = status;
    w.order_numbers = orders;
    orm::Create(ctx_, *db_, w);
    int seq = 0;
    for (const Task& t : tasks) {
      model::WorkLogTask row;
      row.work_log_id = w.id;
      row.seq = ++seq;
      row.hours = D(t.hours);
      row.equipment = t.equipment;
      orm::Create(ctx_, *db_, row);
    }
    return w.id;
  }
  // Takes the total hours, then the water, electricity and gas fees. The report is read back by
  // its id, so the assertions see what was stored and not what the generator had in memory.
  MonthlyBurnReportDetail Burn(const char* b, const char* w, const char* e = "0", const char* g = "0",
                               const std::string& month = "2025-03") {
    MonthlyBurnReport r = GenerateMonthlyBurn(*uc_, ctx_, alice_, 1, month, D(b), D(w), D(e), D(g));
    return GetMonthlyBurn(*uc_, ctx_, 1, r.id);
  }

  std::unique_ptr<UseCase> uc_;
  uint64_t alice_ = 0, bob_ = 0;
  // Shared by users, projects and logs, and raised before each use, so codes never repeat within a
  // test.
  int n_ = 0;
};

// Several cases carry more than one fault or put good lines before the bad one, so the expected
// message fixes both the order of the checks and the line number, counted from 1.
TEST_P(FinanceFormsTest, EquipmentFeeLinesAreCheckedInOrder) {
  UseCase& uc = *uc_;
  auto save = [&](std::vector<MonthlyEquipmentFeeItemInput> lines, std::string month = "2025-03",
                  std::optional<uint64_t> org = 1) {
    return Refusal([&] { SaveMonthlyEquipmentFee(uc, ctx_, alice_, org, month, lines); });
  };
  const uint64_t foreign = Project("外司", 2);
  MonthlyEquipmentFeeItemInput negative = Line("1");
  // The negative value is the input tax while the amount itself is fine, so the check must cover
  // more than the amount column.
  negative.input_tax = D("-0.01");
  MonthlyEquipmentFeeItemInput long_voucher = Line("1");
  // Trimming removes the two blanks and leaves 65 letters, one over the limit of 64.
  long_voucher.voucher_no = " " + std::string(65, 'a') + " ";
  MonthlyEquipmentFeeItemInput chinese_voucher = Line("1");
  chinese_voucher.voucher_no = "";
  // 64 of these characters take 192 bytes in UTF-8, so the line passes only if the limit counts
  // characters and not bytes.
  for (int i = 0; i < 64; ++i) chinese_voucher.voucher_no += "凭";
  MonthlyEquipmentFeeItemInput long_subject = Line("1");
  long_subject.account_subject = std::string(129, 's');
  long_subject.remark = std::string(256, 'r');  // the remark comes first
  struct Case {
    std::vector<MonthlyEquipmentFeeItemInput> lines;
    std::string month;
    std::optional<uint64_t> org;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "2025-03", std::nullopt, "缺少组织信息"},
      {{}, "2025-3", 1, "月份格式错误"},
      {{}, "2025-13", 1, "月份格式错误"},
      {std::vector<MonthlyEquipmentFeeItemInput>(501, negative), "2025-03", 1, "明细行数不能超过 500 行"},
      {{Line("0"), Line("1"), negative}, "2025-03", 1, "第 3 行的金额不能为负数"},
      {{long_voucher}, "2025-03", 1, "第 1 行的凭证号长度不能超过 64 个字符"},
      {{Line("1"), long_subject}, "2025-03", 1, "第 2 行的备注长度不能超过 255 个字符"},
      {{Line("1"), Line("2", foreign)}, "2025-03", 1, "第 2 行的项目不存在或不属于当前组织"},
  };
  for (const Case& c : cases) EXPECT_EQ(save(c.lines, c.month, c.org), c.want) << c.want;
  // None of the refused saves may leave a form behind, not even an empty one.
  EXPECT_EQ(FormsOfMonth("2025-03"), 0);

  // 64 Chinese characters pass, 500 lines pass; amounts are kept to 2 places.
  const uint64_t p = Project(" 甲项目 ");
  // 12.345 is stored as 12.35 and 12.344 as 12.34: a half is rounded up at the second place, line
  // by line, before the total is taken.
  std::vector<MonthlyEquipmentFeeItemInput> lines(500, Line("12.345"));
  lines[0] = chinese_voucher;
  lines[1] = Line("12.344", p);
  // This is a project id that is present but 0, not a missing one; it must be stored as no project
  // and not be refused as unknown.
  lines[2] = Line("1", 0);
  MonthlyEquipmentFeeReport r = SaveMonthlyEquipmentFee(uc, ctx_, alice_, 1, " 2025-03 ", lines);
  EXPECT_EQ(r.report_no.substr(0, 3), "EQ-");
  EXPECT_EQ(r.report_month, "2025-03");
  MonthlyEquipmentFeeReportDetail d = GetMonthlyEquipmentFee(uc, ctx_, 1, r.id);
  ASSERT_EQ(d.items.size(), 500u);
  EXPECT_EQ(d.items[1].amount.ToString(), "12.34");
  EXPECT_EQ(d.items[1].project_name, "甲项目");
  EXPECT_FALSE(d.items[2].project_id.has_value());
  EXPECT_EQ(d.items[2].project_name, "");
  EXPECT_EQ(d.items[3].amount.ToString(), "12.35");
  EXPECT_EQ(d.items[3].voucher_no, "记-01");
  EXPECT_EQ(d.items[499].seq, 500);
  std::vector<MonthlyEquipmentFeeSummary> list = ListMonthlyEquipmentFee(uc, ctx_, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].item_count, 500);
  // 497 × 12.35 + 12.34 + 1 + 1
  EXPECT_EQ(list[0].amount_total, D("6152.29"));
  // Without an organisation the list is empty, while a read by id fails. Another organisation gets
  // the same answer as for an id that does not exist.
  EXPECT_TRUE(ListMonthlyEquipmentFee(uc, ctx_, std::nullopt).empty());
  EXPECT_EQ(Refusal([&] { GetMonthlyEquipmentFee(uc, ctx_, std::nullopt, r.id); }), "record not found");
  EXPECT_EQ(Refusal([&] { GetMonthlyEquipmentFee(uc, ctx_, 2, r.id); }), "record not found");
}

TEST_P(FinanceFormsTest, EmptyFormIsTakenOverAndFilledOneIsKept) {
  UseCase& uc = *uc_;
  MonthlyEquipmentFeeReport empty = SaveMonthlyEquipmentFee(uc, ctx_, alice_, 1, "2025-03", {});
  EXPECT_EQ(ListMonthlyEquipmentFee(uc, ctx_, 1)[0].item_count, 0);
  EXPECT_EQ(ListMonthlyEquipmentFee(uc, ctx_, 1)[0].amount_total, D("0"));
  // Bob's save fills the form Alice left empty, so the id and the report number must stay the same
  // and no second form may appear.
  MonthlyEquipmentFeeReport filled = SaveMonthlyEquipmentFee(uc, ctx_, bob_, 1, "2025-03", {Line("5")});
  EXPECT_EQ(filled.id, empty.id);
  EXPECT_EQ(filled.report_no, empty.report_no);
  EXPECT_EQ(Refusal([&] { SaveMonthlyEquipmentFee(uc, ctx_, alice_, 1, "2025-03", {Line("1")}); }),
            "2025-03 的月度设备费已存在,请打开既有记录修改");
  EXPECT_EQ(FormsOfMonth("2025-03"), 1);

  // Updates: the same month never meets the duplicate check; a free month moves the form;
  // a held month is refused; unknown ids are not found.
  MonthlyEquipmentFeeReport other = SaveMonthlyEquipmentFee(uc, ctx_, alice_, 1, "2025-04", {});
  EXPECT_EQ(UpdateMonthlyEquipmentFee(uc, ctx_, alice_, 1, filled.id, "2025-03", {Line("7"), Line("8")}).id, filled.id);
  // The form of 2025-04 has no lines, yet the move is refused: only a create takes over an empty
  // form, an update does not.
  EXPECT_EQ(Refusal([&] { UpdateMonthlyEquipmentFee(uc, ctx_, alice_, 1, filled.id, "2025-04", {}); }),
            "2025-04 的月度设备费已存在,不能重复创建");
  MonthlyEquipmentFeeReport moved = UpdateMonthlyEquipmentFee(uc, ctx_, alice_, 1, other.id, "2025-05", {Line("1")});
  EXPECT_EQ(moved.report_month, "2025-05");
  EXPECT_EQ(GetMonthlyEquipmentFee(uc, ctx_, 1, other.id).report.report_month, "2025-05");
  for (uint64_t id : {uint64_t{0}, other.id + 100}) {
    EXPECT_EQ(Refusal([&] { UpdateMonthlyEquipmentFee(uc, ctx_, alice_, 1, id, "2025-06", {}); }), "record not found");
  }
  EXPECT_EQ(Refusal([&] { UpdateMonthlyEquipmentFee(uc, ctx_, alice_, 2, filled.id, "2025-03", {}); }),
            "record not found");

  // The last saver is the filler and the creator: only they may delete the form.
  UpdateMonthlyEquipmentFee(uc, ctx_, bob_, 1, filled.id, "2025-03", {Line("9")});
  EXPECT_EQ(GetMonthlyEquipmentFee(uc, ctx_, 1, filled.id).report.filled_by, "Bob");
  // Alice created this form in the first place, but Bob saved it last, so she is refused.
  EXPECT_EQ(Refusal([&] { uc.DeleteReport(ctx_, 1, alice_, filled.id); }), "只能删除自己生成的报表");
  uc.DeleteReport(ctx_, 1, bob_, filled.id);
  EXPECT_EQ(FormsOfMonth("2025-03"), 0);
}

// A form that reached the month after the create's own checks: the insert meets the
// month's index, and the create answers at once that the month is taken.
TEST_P(FinanceFormsTest, LostMonthRaceAnswersTheMonthIsTaken) {
  UseCase& uc = *uc_;
  // A row the create's lookup does not see (it carries a project), but the index does.
  db_->Exec(ctx_,
            "INSERT INTO aggregate_reports (org_id, report_type, report_no, project_id, period_value, "
            "expense_type, generated_by, report_json) VALUES (1, 'monthly_equipment_fee', 'EQ-X', 7, "
            "'2025-07', '', 'x', '{}')",
            {});
  // The clash surfaces only at the insert, but the caller must get the same message as when the
  // form is found beforehand.
  EXPECT_EQ(Refusal([&] { SaveMonthlyEquipmentFee(uc, ctx_, alice_, 1, "2025-07", {Line("1")}); }),
            "2025-07 的月度设备费已存在,请打开既有记录修改");

  // Two creates of one month at the same time: one form, the other told to open it.
  for (const std::string month : {"2025-08", "2025-09", "2025-10", "2025-11"}) {
    // A starting gate: each thread counts itself in and spins until both have arrived, so the two
    // saves overlap as closely as possible. If they still run one after the other, the
    // expectations hold as well, since the second then finds a filled form.
    std::atomic<int> ready{0};
    // Each thread writes only its own slot, and the slots are read after both joins, so they need
    // no lock.
    std::string refusals[2];
    auto create = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      refusals[i] = Refusal([&] { SaveMonthlyEquipmentFee(uc, ctx_, i ? bob_ : alice_, 1, month, {Line("1")}); });
    };
    std::thread a(create, 0), b(create, 1);
    a.join();
    b.join();
    EXPECT_EQ(FormsOfMonth(month), 1);
    // An empty refusal counts as 1, so the sum is the number of saves that went through.
    const int won = refusals[0].empty() + refusals[1].empty();
    EXPECT_EQ(won, 1) << refusals[0] << " | " << refusals[1];
    // One of the two texts is empty, so joining them gives the loser's message whichever thread
    // lost.
    EXPECT_EQ(refusals[0] + refusals[1], month + " 的月度设备费已存在,请打开既有记录修改");
  }

  // Two saves that both find the month's form empty: one takes it over, the other is
  // told to open it, and the lines of the first stay.
  for (const std::string month : {"2026-01", "2026-02", "2026-03", "2026-04"}) {
    const uint64_t empty = SaveMonthlyEquipmentFee(uc, ctx_, alice_, 1, month, {}).id;
    std::atomic<int> ready{0};
    std::string refusals[2];
    auto fill = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      refusals[i] = Refusal([&] {
        SaveMonthlyEquipmentFee(uc, ctx_, i ? bob_ : alice_, 1, month, {Line(i ? "2" : "1"), Line("3")});
      });
    };
    std::thread a(fill, 0), b(fill, 1);
    a.join();
    b.join();
    EXPECT_EQ(FormsOfMonth(month), 1);
    EXPECT_EQ(refusals[0].empty() + refusals[1].empty(), 1) << refusals[0] << " | " << refusals[1];
    EXPECT_EQ(refusals[0] + refusals[1], month + " 的月度设备费已存在,请打开既有记录修改");
    // Both savers send two lines; four lines here would mean that both had written to the same
    // form.
    EXPECT_EQ(GetMonthlyEquipmentFee(uc, ctx_, 1, empty).items.size(), 2u);
  }
}

// The store stops numbering as soon as the caller says the clash is not the number's.
TEST_P(FinanceFormsTest, NumberingGivesUpAtOnceOnAnotherIndex) {
  db_->Exec(ctx_,
            "INSERT INTO aggregate_reports (org_id, report_type, report_no, project_id, period_value, "
            "expense_type, generated_by, report_json) VALUES (1, 'monthly_equipment_fee', 'EQ-X', 7, "
            "'2025-12', '', 'x', '{}')",
            {});
  for (bool other_index : {true, false}) {
    MonthlyEquipmentFeeReport h;
    // Built anew in each round because it is moved into the store below.
    aggregateReportInput in = newReportInput("monthly_equipment_fee", 1, "2025-12", "x", alice_, h);
    int asked = 0;
    // Stands in for the month check of the form: it counts how often the store asks, and its
    // answer decides whether another number is tried.
    in.ClashNotNumber = [&](const Ctx&, sql::Tx&) {
      ++asked;
      return other_index;
    };
    std::string refusal;
    try {
      db_->Transaction(ctx_, [&](sql::Tx& tx) { uc_->saveAggregateReport(ctx_, tx, std::move(in)); });
    } catch (const std::exception& e) {
      // Called directly, the store lets the database's own unique violation through in both
      // rounds; the message about the month is not its work.
      EXPECT_TRUE(sql::IsUniqueViolation(e)) << e.what();
      refusal = e.what();
    }
    EXPECT_FALSE(refusal.empty());
    // The row inserted above holds the month, so no new number can succeed. "Not the number's"
    // ends the attempts after one question; otherwise the store goes on until they run out, with
    // one question fewer than kNumberAttempts.
    EXPECT_EQ(asked, other_index ? 1 : kNumberAttempts - 1);
  }
}

// Only the tasks of 50 and 30 hours count. The others drop out for blank or empty equipment, a
// draft log, a project of another organisation, or a date in April.
TEST_P(FinanceFormsTest, BurnSharesFeesByHours) {
  UseCase& uc = *uc_;
  const uint64_t p = Project(" 甲 "), foreign = Project("外", 2);
  Log(p, "2025-03-02", {{"30"}}, "effective", "");
  Log(p, "2025-03-01", {{"50"}, {"9", "  "}, {"9", ""}}, "effective", "B-2；A-1");
  Log(p, "2025-03-03", {{"20"}}, "draft");
  Log(foreign, "2025-03-03", {{"20"}});
  Log(p, "2025-04-01", {{"20"}});

  MonthlyBurnReportDetail d = Burn("200", "1000");
  EXPECT_EQ(d.report.report_no.substr(0, 3), "RB-");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].order_numbers, "B-2/A-1");  // with order numbers first
  // 50 of 200 hours is 25 percent, and 25 percent of 1000 is 250; the row of 30 hours gets 15
  // percent, or 150.
  EXPECT_EQ(d.items[0].water_fee, D("250"));
  EXPECT_EQ(d.items[0].used_ratio, D("25"));
  EXPECT_EQ(d.items[0].project_name, "甲");
  EXPECT_EQ(d.items[1].water_fee, D("150"));
  EXPECT_EQ(d.items[1].used_ratio, D("15"));
  EXPECT_EQ(d.report.rd_total_hours, D("80"));
  // The 80 counted hours out of 200. The remaining 60 percent of the fees stays out of the
  // report's rows.
  EXPECT_EQ(d.report.ratio, D("40"));
  EXPECT_EQ(d.report.rd_water_fee, D("400"));
  EXPECT_EQ(d.report.rd_gas_fee, D("0"));
  // Each row keeps its task as its one source.
  std::vector<AggregateReportRowSource> src = uc.ListRowSources(ctx_, 1, d.report.id, d.items[0].id);
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[0].source_type, "work_log");
  EXPECT_NE(src[0].meta_json.find("\"hours\":50"), std::string::npos);
  // Generating again adds another report.
  EXPECT_NE(Burn("200", "1000").report.report_no, d.report.report_no);
  EXPECT_EQ(ListMonthlyBurn(uc, ctx_, 1).size(), 2u);
}

TEST_P(FinanceFormsTest, BurnRoundsEachShareAndRefusesTooManyHours) {
  UseCase& uc = *uc_;
  const uint64_t p = Project("甲");
  auto refusal = [&](const char* month, const char* b, const char* w = "0", const char* e = "0",
                     std::optional<uint64_t> org = 1) {
    return Refusal([&] { GenerateMonthlyBurn(uc, ctx_, alice_, org, month, D(b), D(w), D(e), D("0")); });
  };
  EXPECT_EQ(refusal("2025-03", "1", "0", "0", std::nullopt), "缺少组织信息");
  EXPECT_EQ(refusal("2025-3", "1"), "月份格式错误");
  EXPECT_EQ(refusal("2025-03", "0"), "燃动总工时必须大于 0");
  EXPECT_EQ(refusal("2025-03", "1", "-1"), "水费/电费/气费不能为负数");
  // 0.00004 is above zero as entered but 0.0000 at four places. With no logs in the month the
  // missing logs are reported first; once logs exist, the same value is refused as zero.
  EXPECT_EQ(refusal("2025-03", "0.00004"), "所选月份暂无已生效且填写了燃动设备的研发日志");
  Log(p, "2025-03-01", {{"1"}, {"1"}, {"1"}, {"0"}});
  EXPECT_EQ(refusal("2025-03", "0.00004"), "燃动总工时必须大于 0");

  MonthlyBurnReportDetail d = Burn("3", "100");
  ASSERT_EQ(d.items.size(), 4u);
  // 100 / 3 is cut to 33.33 for each row, and the report's fee is the sum of the rows, 99.99; the
  // missing cent is not handed to any row.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.items[i].water_fee.ToString(), "33.33");
  EXPECT_EQ(d.items[3].water_fee, D("0"));  // a task of 0 hours: zero shares
  EXPECT_EQ(d.report.rd_water_fee.ToString(), "99.99");
  EXPECT_EQ(d.report.ratio, D("100"));  // equal to B is accepted

  Log(p, "2025-05-01", {{"40"}, {"40"}});
  EXPECT_EQ(refusal("2025-05", "79"),
            "研发总工时 80.0000 超过燃动总工时 79.0000，请核对燃动总工时或研发日志的设备工时");
  EXPECT_EQ(refusal("2025-05", "79.99994"),
            "研发总工时 80.0000 超过燃动总工时 79.9999，请核对燃动总工时或研发日志的设备工时");
  // The total is rounded to four places before it is compared: 79.99994 becomes 79.9999 and is
  // below 80, while 79.99995 becomes 80.0000 and is accepted as equal.
  EXPECT_EQ(Burn("79.99995", "0", "0", "0", "2025-05").report.burn_total_hours, D("80"));
}

// The suffix from BackendName makes it visible in the test name which database failed.
INSTANTIATE_TEST_SUITE_P(Backends, FinanceFormsTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

#include "internal/usecase/reporting/budget_reports.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

TEST(BudgetCompareEntryMonthTest, DateForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024/3/5", "202403"},
      {"2024.03.05", "202403"},
      {"2024年3月5日", "202403"},
      {"20240305", "202403"},
      {"2024-03-05 09:00:00", "202403"},
      {" 2024-3-5 ", "202403"},
      {"2024/03/05 8:30:00.25", "202403"},
      {"2024-03-05T08:30:00+08:00", "202403"},
      {"2024-12-31T23:30:00.5Z", "202412"},  // no zone conversion
      {"2024-02-29", "202402"},
      {"05/03/2024", ""},
      {"2024-03", ""},
      {"", ""},
      {"2023-02-29", ""},
      {"2024-02-30", ""},
      {"2024-13-01", ""},
      {"2024-03-05T08:30:00", ""},   // a date-time without zone
      {"2024.03.05 09:00:00", ""},   // dots take no time
      {"2024-03-05 24:00:00", ""},
      {"2024-03-05 09:00", ""},
      {"2024-003-05", ""},
      {"202435", ""},
      // Further forms of the journal reports.
      {"2024-03-05", "202403"},
      {"2024/3/5 8:30:00.25", "202403"},
      {"2024-12-31T23:59:59.5Z", "202412"},
      {"2024-03-05 25:00:00", ""},
      {"2024-3-05T08:30:00Z", ""},
      {"2024年3月5", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(budgetCompareEntryMonth(text).value_or(""), want) << text;
  }
}

TEST(BudgetCompareClassifyTest, Paths) {
  struct Case {
    std::vector<std::string> path;
    const char* subject;
    const char* detail;
  };
  const Case cases[] = {
      {{"研发支出", "费用化支出", "直接投入费用", "材料费"}, "直接投入费用", "材料费"},
      {{"研发支出", "费用化支出", "直接投入费用", "模具"}, "直接投入费用", "其他"},
      {{"研发支出", "费用化支出", "直接投入费用"}, "直接投入费用", "其他"},
      {{"研发支出", "资本化支出", "其他相关费用"}, "其他相关费用", "其他费"},
      {{"研发支出", "资本化支出", "其他相关费用", "差旅/会议/国际合作与交流费"},
       "其他相关费用", "差旅/会议/国际合作与交流费"},
      {{"研发支出", "资本化支出", " 人员人工费用 ", "工资"}, "人员人工费用", ""},
      {{"研发支出", "费用化支出", "专利年费"}, "专利年费", ""},
      {{"研发支出", "资本化支出"}, "", ""},  // the marking element is the last
      {{"研发支出", "委托研发"}, "", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    const budgetCompareClass got = classifyBudgetCompareJournalRow(c.path);
    EXPECT_EQ(got.subject, c.subject) << ::testing::PrintToString(c.path);
    EXPECT_EQ(got.detail, c.detail) << ::testing::PrintToString(c.path);
  }
  rdAuxLedgerJournalRow row;
  row.Amount = Decimal::Parse("-20");
  row.Debit = Decimal::Parse("80");
  row.CostElementName = " 研发设备 ";
  const budgetCompareEntryClass e =
      classifyBudgetCompareEntry({"研发支出", "费用化支出", "直接投入费用", "材料费"}, row);
  EXPECT_EQ(e.cls.detail, "设备费");
  EXPECT_EQ(e.amount.ToString(), "80");  // the debit, credits not deducted
  const budgetCompareEntryClass labour =
      classifyBudgetCompareEntry({"研发支出", "费用化支出", "人员人工费用"}, row);
  EXPECT_EQ(labour.amount.ToString(), "-20");
}

// A company with the standard R&D subject tree of its own (codes 4301...), one project
// and journal lines booked on it.
class BudgetReportsTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
    const uint64_t root = Subject("4301", "研发支出", std::nullopt);
    const uint64_t cap = Subject("430101", "资本化支出", root);
    const uint64_t exp = Subject("430102", "费用化支出", root);
    Subject("43010101", "人员人工费用", cap);
    Subject("43010201", "人员人工费用", exp);
    const uint64_t direct = Subject("43010202", "直接投入费用", exp);
    Subject("4301020201", "材料费", direct);
    Subject("4301020202", "燃料动力费", direct);
    Subject("4301020203", "模具", direct);
    Subject("43010206", "其他相关费用", exp);
    Subject("43010102", "直接投入费用", cap);
    Subject("43010209", "专利年费", exp);
    Subject("43010210", "咨询费", exp);
    Subject("43010208", "结转", exp);
    Subject("5101", "制造费用", std::nullopt);
    project_ = Project(kOrg, "P-01", "甲项目");
    user_ = User("张三");
    Grant(user_, project_);
  }
  static constexpr uint64_t kOrg = 7;

  uint64_t Subject(const std::string& code, const std::string& name, std::optional<uint64_t> parent) {
    model::AccountSubject s;
    s.org_id = kOrg;
    s.code = code;
    s.name = name;
    s.parent_id = parent;
    s.level = parent ? 2 : 1;
    orm::Create(ctx_, *db_, s);
    return s.id;
  }
  uint64_t Project(uint64_t org, const std::string& code, const std::string& name) {
    model::Project p;
    p.code = code;
    p.name = name;
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  uint64_t User(const std::string& name) {
    model::User u;
    u.code = "U-" + name;
    u.account = "acct-" + name;
    u.name = name;
    orm::Create(ctx_, *db_, u);
    return u.id;
  }
  void Grant(uint64_t user, uint64_t project) {
    model::UserProjectPermission g;
    g.user_id = user;
    g.project_id = project;
    g.authorized = true;
    orm::Create(ctx_, *db_, g);
  }
  uint64_t Entry(const std::string& code, const std::string& date, const std::string& debit,
                 const std::string& credit = "0", const std::string& cost_element = "",
                 std::optional<uint64_t> project = std::nullopt) {
    model::JournalEntry j;
    j.org_id = kOrg;
    j.project_id = project.value_or(project_);
    j.account_code = code;
    j.entry_date = date;
    j.voucher_no = "记-" + std::to_string(++n_);
    j.summary = "摘要";
    j.debit = Decimal::Parse(debit);
    j.credit = Decimal::Parse(credit);
    j.cost_element_name = cost_element;
    orm::Create(ctx_, *db_, j);
    return j.id;
  }
  uint64_t Budget(int seq, const std::string& subject, const std::string& amount,
                  std::optional<uint64_t> parent = std::nullopt) {
    model::ProjectBudgetItem b;
    b.project_id = project_;
    b.sheet_type = "budget";
    b.seq = seq;
    b.subject = subject;
    b.amount = Decimal::Parse(amount);
    b.parent_id = parent;
    orm::Create(ctx_, *db_, b);
    return b.id;
  }
  static const BudgetCompareReportItem& Row(const std::vector<BudgetCompareReportItem>& items,
                                           const std::string& subject) {
    for (const auto& it : items) {
      if (it.subject == subject) return it;
    }
    static const BudgetCompareReportItem none;
    ADD_FAILURE() << "no row " << subject;
    return none;
  }
  static std::string Monthly(const BudgetCompareReportItem& item) {
    std::string out;
    for (const auto& [m, v] : item.monthly) out += m + "=" + v.ToString() + ";";
    return out;
  }

  std::unique_ptr<UseCase> uc_;
  uint64_t project_ = 0;
  uint64_t user_ = 0;
  int n_ = 0;
};

TEST_P(BudgetReportsTest, BudgetCompareRowsMonthsAndClassification) {
  // Five date forms of one March day; one form that is not accepted.
  for (const char* date : {"2024/3/5", "2024.03.05", "2024年3月5日", "20240305", "2024-03-05 09:00:00"}) {
    Entry("4301020201", date, "2000");
  }
  Entry("4301020201", "05/03/2024", "99999");
  Entry("4301020202", "2024-04-01", "30");                 // 0.003 ten-thousands: 0.00
  Entry("4301020201", "2024-04-02", "5000", "0", "研发设备");  // equipment: its debit under 设备费
  Entry("4301020201", "2024-04-03", "0", "700", "设备");      // credit-only equipment: nothing
  Entry("4301020203", "2024-04-04", "10000");               // no preset: 其他
  Entry("43010201", "2024-04-05", "12345", "345");          // labour, debit − credit
  Entry("43010209", "2024-04-06", "30000");                 // an extra name
  Entry("43010210", "2024-04-07", "20");                    // an extra name worth 0.00
  Entry("43010208", "2024-04-08", "50000");                 // carry-over: left out
  Entry("5101", "2024-04-09", "50000");                     // outside the R&D roots
  Entry("430101", "2024-04-10", "50000");                   // on the expense-type level
  const uint64_t direct = Budget(1, "直接投入费用", "9");
  Budget(2, "设备费", "1.5", direct);
  Budget(3, "材料费", "2.25", direct);
  Budget(4, "人员人工费用", "3");
  Budget(5, "外协加工", "0.004");  // an extra budget name worth 0.00

  const budgetCompareComputation c = computeBudgetCompare(*uc_, ctx_, kOrg, project_);
  EXPECT_TRUE(c.hasSource);
  EXPECT_EQ(c.actual.Months, (std::vector<std::string>{"202403", "202404"}));
  ASSERT_EQ(c.items.size(), 16u);
  const char* standard[] = {"人员人工费用", "直接投入费用", "设备费", "材料费", "测试化验加工费",
                            "燃料动力费", "其他", "折旧费用", "无形资产摊销", "新产品设计费等",
                            "其他相关费用", "出版/文献/信息传播/知识产权事务费",
                            "差旅/会议/国际合作与交流费", "其他费", "委托研发"};
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(c.items[i].subject, standard[i]);
    EXPECT_EQ(c.items[i].seq, static_cast<int>(i) + 1);
  }
  EXPECT_EQ(c.items[2].parent_seq, 2);
  EXPECT_EQ(c.items[11].parent_seq, 11);
  EXPECT_EQ(c.items[15].subject, "专利年费");
  EXPECT_EQ(c.items[15].parent_seq, 0);

  EXPECT_EQ(Monthly(Row(c.items, "材料费")), "202403=1;");
  EXPECT_EQ(Monthly(Row(c.items, "燃料动力费")), "202404=0;");
  EXPECT_EQ(Monthly(Row(c.items, "设备费")), "202404=0.5;");
  EXPECT_EQ(Monthly(Row(c.items, "其他")), "202404=1;");
  // The subject row adds its details month by month; its budget is the detail sum.
  const BudgetCompareReportItem& d = Row(c.items, "直接投入费用");
  EXPECT_EQ(Monthly(d), "202403=1;202404=1.5;");
  EXPECT_EQ(d.budget_num.ToString(), "3.75");
  EXPECT_EQ(d.actual_num.ToString(), "2.5");
  EXPECT_EQ(d.diff_num.ToString(), "1.25");
  const BudgetCompareReportItem& labour = Row(c.items, "人员人工费用");
  EXPECT_EQ(labour.actual_num.ToString(), "1.2");
  EXPECT_EQ(labour.diff_num.ToString(), "1.8");
  EXPECT_EQ(Row(c.items, "专利年费").actual_num.ToString(), "3");
  EXPECT_EQ(Row(c.items, "折旧费用").monthly.size(), 0u);

  // Stored: the subject row carries its budget lines' and all its details' journal
  // entries; the header keeps the months.
  const BudgetCompareReport stored = GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, project_);
  EXPECT_EQ(stored.report_no.substr(0, 3), "BC-");
  const BudgetCompareReportDetail back = GetBudgetCompare(*uc_, ctx_, kOrg, stored.id);
  EXPECT_EQ(back.report.months, c.actual.Months);
  EXPECT_EQ(back.report.generated_by, "张三");
  ASSERT_EQ(back.items.size(), 16u);
  EXPECT_EQ(Monthly(back.items[1]), "202403=1;202404=1.5;");
  const BudgetCompareReportItem& stored_direct = back.items[1];
  const auto sources = uc_->ListRowSources(ctx_, kOrg, stored.id, stored_direct.id);
  int budget_sources = 0, journal_sources = 0;
  for (const auto& s : sources) {
    (s.source_type == "project_budget" ? budget_sources : journal_sources)++;
  }
  EXPECT_EQ(budget_sources, 2);    // the two detail lines, not the subject's own line
  EXPECT_EQ(journal_sources, 8);   // five March lines, fuel, equipment, 模具
}

TEST_P(BudgetReportsTest, BudgetCompareChecksAndStoredRows) {
  EXPECT_EQ(Refusal([&] { GenerateBudgetCompare(*uc_, ctx_, user_, std::nullopt, project_); }),
            "缺少组织信息");
  EXPECT_EQ(Refusal([&] { GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, 0); }), "项目不能为空");
  const uint64_t foreign = Project(kOrg + 1, "Q-01", "乙项目");
  EXPECT_EQ(Refusal([&] { GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, foreign); }), "项目不存在");
  EXPECT_EQ(Refusal([&] { GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, project_); }),
            "所选项目暂无预算或序时账数据");
  // An undated line is no source; the preview still answers the 15 zero rows.
  Entry("43010201", "", "500");
  EXPECT_EQ(Refusal([&] { GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, project_); }),
            "所选项目暂无预算或序时账数据");
  const BudgetCompareReportDetail preview = PreviewBudgetCompare(*uc_, ctx_, kOrg, project_);
  EXPECT_EQ(preview.report.id, 0u);
  EXPECT_EQ(preview.report.project_code, "P-01");
  EXPECT_TRUE(preview.report.months.empty());
  EXPECT_EQ(preview.items.size(), 15u);
  EXPECT_EQ(Refusal([&] { PreviewBudgetCompare(*uc_, ctx_, std::nullopt, project_); }), "缺少组织信息");

  // A budget alone is enough; the user needs the project grant.
  Budget(1, "人员人工费用", "2");
  const uint64_t stranger = User("李四");
  EXPECT_EQ(Refusal([&] { GenerateBudgetCompare(*uc_, ctx_, stranger, kOrg, project_); }), "无访问权限");
  const BudgetCompareReport first = GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, project_);
  const BudgetCompareReport second = GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, project_);
  EXPECT_NE(first.report_no, second.report_no);
  EXPECT_EQ(ListBudgetCompare(*uc_, ctx_, kOrg).size(), 2u);
  EXPECT_TRUE(ListBudgetCompare(*uc_, ctx_, std::nullopt).empty());
  EXPECT_EQ(Refusal([&] { GetBudgetCompare(*uc_, ctx_, std::nullopt, first.id); }), "record not found");

  // A row stored by an earlier version: booked yuan, no actual, no monthly map.
  db_->Exec(ctx_,
            "UPDATE aggregate_report_rows SET row_json = ? WHERE report_id = ? AND row_key = ?",
            {std::string(R"({"seq":1,"subject":"人员人工费用","budget_num":2,"actual_num":0,)"
                         R"("diff_num":2,"booked_num":50000})"),
             first.id, std::string("人员人工费用")});
  const BudgetCompareReportDetail old = GetBudgetCompare(*uc_, ctx_, kOrg, first.id);
  EXPECT_EQ(old.items[0].actual_num.ToString(), "5");
  EXPECT_EQ(old.items[0].diff_num.ToString(), "-3");
  EXPECT_TRUE(old.items[0].monthly.empty());
}

// A project deleted after the generation read it (by a delete beside it, which takes
// the grants along) is not found, never a project the user may not see. On SQLite the one
// connection runs the statements one after the other, so nothing comes between them.
TEST_P(BudgetReportsTest, AProjectDeletedWhileItIsCheckedIsNotFound) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) GTEST_SKIP() << "one connection";
  Budget(1, "人员人工费用", "2");
  bool deleted = false;
  std::string refusal;
  database::testing::WatchStatements(
      *db_,
      [&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
        if (deleted || !database::testing::IsSelectHolding(f.Sql(), "projects")) return;
        deleted = true;  // on another connection
        db_->Exec(ctx_, "DELETE FROM user_project_permissions WHERE project_id = ?", {project_});
        db_->Exec(ctx_, "DELETE FROM projects WHERE id = ?", {project_});
      },
      [&] {
        try {
          GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, project_);
        } catch (const Error& e) {
          refusal = errors::Is(e, kErrProjectNotFound) ? "not found" : e.what();
        }
      });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(refusal, "not found");
}

// A project whose name an earlier build stored longer than the reports' column holds
// (SQLite and PostgreSQL keep such names; MariaDB never took them) still gets its
// reports, each naming the project as far as the column holds it.
TEST_P(BudgetReportsTest, AProjectNameStoredTooLongStillMakesItsReports) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kMysql) GTEST_SKIP() << "holds no such name";
  std::string name;
  for (int i = 0; i < 300; ++i) name += "长";
  db_->Exec(ctx_, "UPDATE projects SET name = ? WHERE id = ?", {name, project_});
  Budget(1, "人员人工费用", "2");
  Entry("4301020201", "2024-01-01", "1000");
  const uint64_t budget = GenerateBudgetCompare(*uc_, ctx_, user_, kOrg, project_).id;
  const uint64_t cost = GenerateCostCompare(*uc_, ctx_, user_, kOrg, project_).id;
  for (uint64_t id : {budget, cost}) {
    EXPECT_EQ(orm::From<model::AggregateReport>(ctx_, *db_).Where("id = ?", id).First().project_name,
              name.substr(0, 255 * 3));
  }
}

TEST_P(BudgetReportsTest, CostCompareShares) {
  EXPECT_EQ(Refusal([&] { GenerateCostCompare(*uc_, ctx_, user_, kOrg, project_); }),
            "所选项目暂无序时账第三级科目数据");
  Entry("4301020201", "2024-01-01", "1000");   // 直接投入费用 (expensed)
  Entry("43010102", "2024-01-02", "2000");     // 直接投入费用 (capitalised)
  Entry("43010201", "2024-01-03", "1000");     // 人员人工费用 ...
  Entry("43010101", "2024-01-04", "0", "1000");  // ... cancelled out: no row
  Entry("430102", "2024-01-05", "1000", "0");  // the expense-type level itself
  Entry("430102", "2024-01-06", "0", "1000");
  Entry("9999", "2024-01-07", "777");          // no subject
  const CostCompareReport r = GenerateCostCompare(*uc_, ctx_, user_, kOrg, project_);
  EXPECT_EQ(r.report_no.substr(0, 3), "CC-");
  CostCompareReportDetail d = GetCostCompare(*uc_, ctx_, kOrg, r.id);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].subject, "直接投入费用");
  EXPECT_EQ(d.items[0].amount.ToString(), "3000");
  EXPECT_EQ(d.items[0].ratio.ToString(), "1");

  Entry("43010201", "2024-02-01", "1000");  // 人员人工费用 now 1,000
  costCompareItems built = buildCostCompareItems(*uc_, ctx_, kOrg, project_);
  ASSERT_EQ(built.items.size(), 2u);
  // Byte order of the names: 人 (E4 BA BA) before 直 (E7 9B B4).
  EXPECT_EQ(built.items[0].subject, "人员人工费用");
  EXPECT_EQ(built.items[0].ratio.ToString(), "0.25");
  EXPECT_EQ(built.items[1].ratio.ToString(), "0.75");
  EXPECT_EQ(built.total.ToString(), "4000");
  EXPECT_EQ(built.sources["人员人工费用"].size(), 3u);

  const uint64_t other = Project(kOrg, "P-02", "丙项目");
  Entry("43010201", "2024-01-01", "1", "0", "", other);
  Entry("4301020201", "2024-01-01", "2", "0", "", other);
  built = buildCostCompareItems(*uc_, ctx_, kOrg, other);
  ASSERT_EQ(built.items.size(), 2u);
  EXPECT_EQ(built.items[0].ratio.ToString(), "0.3333");
  EXPECT_EQ(built.items[1].ratio.ToString(), "0.6667");
  EXPECT_EQ(Refusal([&] { GenerateCostCompare(*uc_, ctx_, user_, kOrg, other); }), "无访问权限");
  EXPECT_EQ(Refusal([&] { GenerateCostCompare(*uc_, ctx_, user_, kOrg, 0); }), "项目不能为空");
}

TEST_P(BudgetReportsTest, FinalBudgetRows) {
  EXPECT_EQ(Refusal([&] { GenerateFinalBudgetRows(*uc_, ctx_, kOrg, project_); }),
            "该项目暂无研发支出序时账数据");
  EXPECT_EQ(Refusal([&] { GenerateFinalBudgetRows(*uc_, ctx_, std::nullopt, project_); }),
            "缺少组织信息");
  EXPECT_EQ(Refusal([&] { GenerateFinalBudgetRows(*uc_, ctx_, kOrg, 0); }), "项目不能为空");
  Entry("43010201", "2024-01-01", "12350");
  Entry("43010101", "", "5000");                           // undated: counts
  Entry("4301020201", "2024-01-02", "40", "0", "设备");     // stays under 材料费
  Entry("4301020202", "garbled", "40");
  Entry("43010209", "2024-01-03", "90000");                 // an extra name: left out
  const std::vector<FinalBudgetGeneratedRow> rows = GenerateFinalBudgetRows(*uc_, ctx_, kOrg, project_);
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[0].subject, "人员人工费用");
  EXPECT_EQ(rows[0].amount.ToString(), "1.74");
  EXPECT_EQ(rows[1].subject, "直接投入费用");
  EXPECT_EQ(rows[1].amount.ToString(), "0");  // 0.00 + 0.00, not 0.008 rounded
  EXPECT_EQ(rows[3].subject, "材料费");
  EXPECT_EQ(rows[3].parent_seq, 2);
  EXPECT_EQ(rows[14].subject, "委托研发");
  EXPECT_EQ(rows[13].parent_seq, 11);
  Decimal all;
  for (const auto& r : rows) all += r.amount;
  EXPECT_EQ(all.ToString(), "1.74");
}

// The server back ends store decimal(18,4) rounded to 4 places; SQLite keeps what it is
// given. Read at the column's scale, a value on a rounding edge gives the same cents on
// every back end.
TEST_P(BudgetReportsTest, DecimalColumnsReadAtTheirScale) {
  Entry("43010201", "2024-01-01", "0.00495");
  const costCompareItems built = buildCostCompareItems(*uc_, ctx_, kOrg, project_);
  ASSERT_EQ(built.items.size(), 1u);
  EXPECT_EQ(built.items[0].amount.ToString(), "0.01");
  Budget(1, "人员人工费用", "0.004995");
  const budgetCompareComputation c = computeBudgetCompare(*uc_, ctx_, kOrg, project_);
  EXPECT_EQ(c.items[0].budget_num.ToString(), "0.01");
}

INSTANTIATE_TEST_SUITE_P(Backends, BudgetReportsTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

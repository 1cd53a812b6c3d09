/*
 * Checks both R&D expense reports against a migrated database, with one plain test for the order
 * of project types. The fixture's helpers insert subjects, projects, journal entries and assets
 * for company 1; a test then generates a report and reads it back through Get, so the stored rows
 * are what is compared. Amounts are chosen so that a wrongly included entry shifts a sum visibly.
 * Refusals are compared by their exact message.
 */
#include "internal/usecase/reporting/rd_expense.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/intangible_asset.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

// Amounts are given as text so that no binary floating point value enters them.
Decimal D(const char* s) { return Decimal::Parse(s); }

TEST(RDAnnualExpenseSummary, ProjectTypeOrder) {
  using V = std::vector<std::string>;
  // The input order does not matter: 未分类 moves from second to last, and 试验发展, absent from the
  // input, is not added.
  EXPECT_EQ(orderedRDAnnualExpenseSummaryProjectTypes({"其他", "未分类", "应用研究", "基础研究"}),
            (V{"基础研究", "应用研究", "其他", "未分类"}));
  EXPECT_EQ(orderedRDAnnualExpenseSummaryProjectTypes({"b", "试验发展", "a"}), (V{"试验发展", "a", "b"}));
}

// Holds the use case and one user per test; the helpers all write to company 1, which lets company
// 2 stand for one without data.
class RDExpenseTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // lines below would run on a back end that was not set up.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
    model::User u;
    u.account = "alice";
    u.name = "张三";
    orm::Create(ctx_, *db_, u);
    user_ = u.id;
  }
  // Builds the root 4301 with a capitalised, an expensed and a company-defined branch. Parents
  // come first because each child needs its parent's id. 43010209 is the carry-over subject whose
  // entries the reports must leave out.
  void Tree() {
    const uint64_t root = Subject("4301", "研发支出", std::nullopt);
    const uint64_t cap = Subject("430101", "资本化支出", root);
    const uint64_t exp = Subject("430102", "费用化支出", root);
    Subject("43010101", "人员人工费用", cap);
    Subject("43010201", "人员人工费用", exp);
    Subject("43010209", "研发支出结转", exp);
    // A company subject whose second level says 资本化 under another code.
    const uint64_t alt = Subject("430188", "资本化-自定", root);
    Subject("43018801", "材料", alt);
  }
  uint64_t Subject(const std::string& code, const std::string& name, std::optional<uint64_t> parent) {
    model::AccountSubject s;
    s.org_id = 1;
    s.code = code;
    s.name = name;
    s.parent_id = parent;
    orm::Create(ctx_, *db_, s);
    return s.id;
  }
  uint64_t Project(const std::string& code, const std::string& orders, const std::string& type = "",
                   std::optional<uint64_t> owner = std::nullopt) {
    model::Project p;
    p.org_id = 1;
    p.code = code;
    // The blanks around the name are deliberate: the ledger must return it trimmed.
    p.name = " 项目" + code + " ";
    p.order_numbers = orders;
    p.project_type = type;
    p.owner_id = owner;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  // The element name matters just to the annual summary, where it marks equipment spending.
  void Entry(std::optional<uint64_t> project, const std::string& code, const std::string& date,
             const char* debit, const char* credit = "0", const std::string& element = "") {
    model::JournalEntry e;
    e.org_id = 1;
    e.project_id = project;
    e.account_code = code;
    e.entry_date = date;
    e.debit = D(debit);
    e.credit = D(credit);
    e.cost_element_name = element;
    orm::Create(ctx_, *db_, e);
  }
  // An asset carries no project id; the ledger ties it to a project through the order number.
  void Asset(const std::string& order, const std::string& date, const char* amount) {
    model::IntangibleAsset a;
    a.org_id = 1;
    a.order_number = order;
    a.asset_name = "专利";
    a.capitalization_date = date;
    a.amount = D(amount);
    orm::Create(ctx_, *db_, a);
  }
  std::unique_ptr<UseCase> uc_;
  uint64_t user_ = 0;
};

// Covers one project of each nature, with entries on both sides of each period boundary.
TEST_P(RDExpenseTest, MonthlyLedgerBalancesByNature) {
  Tree();
  model::Member m;
  m.org_id = 1;
  m.code = "M-9";
  // With an empty name, the ledger shows the member's code as owner.
  m.name = "";
  orm::Create(ctx_, *db_, m);
  // This project separates its order numbers by a comma and P-03 by a line break; the ledger gives
  // back one number per line.
  const uint64_t cap = Project("P-01", "12001, 12002", "", m.id);
  const uint64_t exp = Project("P-02", "14001");
  const uint64_t none = Project("P-03", "99001\n99002");
  Project("P-04", "12009");  // no entries: not listed
  model::ProjectBudgetItem b;
  b.project_id = cap;
  b.sheet_type = "budget";
  b.subject = "人员人工费用";
  // The budget sheet's 12.5 becomes 125000 in the ledger, a factor of 10000.
  b.amount = D("12.5");
  orm::Create(ctx_, *db_, b);

  Entry(cap, "43010101", "2024-12-31", "100");         // opening of 2025
  Entry(cap, "43010101", "2025-01-15", "30");
  Entry(cap, "43010101", "2025-03-01", "20", "5");      // the report month
  Entry(cap, "43010101", "2025-04-01", "1000");         // after the month
  Entry(cap, "43010209", "2025-02-01", "7777");         // carry-over: left out
  Entry(cap, "43010101", "03/02/2025", "8888");         // unreadable date
  // Spending of an earlier year: for an expensed project it reaches the cumulative amount but not
  // the opening balance.
  Entry(exp, "43010201", "2023-06-01", "40");
  Entry(exp, "43010201", "2025-03-10", "60");
  Entry(none, "43010201", "2025-02-10", "10");
  // Matches the second order number of P-01, so each number of the list has to be tried.
  Asset("12002", "2025-02-01", "25");
  Asset("12002", "2025-05-01", "999");  // after the month
  Asset("12001", "2024-12-01", "999");  // another year

  const RDMonthlyExpenseLedgerReport r = GenerateRDMonthlyExpenseLedger(*uc_, ctx_, user_, 1, " 2025-03 ");
  auto d = GetRDMonthlyExpenseLedger(*uc_, ctx_, 1, r.id);
  EXPECT_EQ(d.report.report_no.substr(0, 3), "RT-");
  EXPECT_EQ(d.report.year, "2025");
  ASSERT_EQ(d.items.size(), 3u);
  const auto& c = d.items[0];
  EXPECT_EQ(c.nature, "capitalized");
  EXPECT_EQ(c.project_name, "项目P-01");
  EXPECT_EQ(c.order_numbers, "12001\n12002");
  EXPECT_EQ(c.owner_name, "M-9");
  EXPECT_EQ(c.budget.ToFixed(2), "125000.00");
  EXPECT_EQ(c.opening_balance.ToString(), "100");
  // 30 from January plus 20 − 5 from March; the April, carry-over and unreadable-date entries
  // would each make this far larger.
  EXPECT_EQ(c.year_increase.ToString(), "45");
  EXPECT_EQ(c.month_increase.ToString(), "15");
  EXPECT_EQ(c.intangible_asset.ToString(), "25");
  // 100 + 45 − 25: the amount turned into an intangible asset leaves the balance.
  EXPECT_EQ(c.closing_balance.ToString(), "120");
  // 100 + 45: the asset is not deducted from what was spent.
  EXPECT_EQ(c.cumulative_amount.ToString(), "145");
  const auto& e = d.items[1];
  EXPECT_EQ(e.nature, "expensed");
  EXPECT_TRUE(e.opening_balance.IsZero());
  EXPECT_EQ(e.year_profit_loss.ToString(), "60");
  EXPECT_EQ(e.month_profit_loss.ToString(), "60");
  EXPECT_TRUE(e.closing_balance.IsZero());
  // 40 from 2023 plus 60 from March 2025.
  EXPECT_EQ(e.cumulative_amount.ToString(), "100");
  // The entry of P-03 sits on an expensed subject, yet the nature stays empty, so it does not
  // follow from the account. The amount is then kept as a balance.
  EXPECT_EQ(d.items[2].nature, "");
  EXPECT_EQ(d.items[2].closing_balance.ToString(), "10");
  EXPECT_EQ(d.items[2].seq, 3);

  // Every run adds a report.
  const RDMonthlyExpenseLedgerReport again = GenerateRDMonthlyExpenseLedger(*uc_, ctx_, user_, 1, "2025-03");
  EXPECT_NE(again.report_no, r.report_no);

  EXPECT_EQ(Refusal([&] { GenerateRDMonthlyExpenseLedger(*uc_, ctx_, user_, std::nullopt, "2025-03"); }),
            "缺少组织信息");
  EXPECT_EQ(Refusal([&] { GenerateRDMonthlyExpenseLedger(*uc_, ctx_, user_, 1, "2025-3"); }), "月份格式错误");
  // The earliest entry is from June 2023, so nothing lies up to this month.
  EXPECT_EQ(Refusal([&] { GenerateRDMonthlyExpenseLedger(*uc_, ctx_, user_, 1, "2022-01"); }),
            "2022-01 暂无研发支出序时账数据，无法统计");
  EXPECT_EQ(Refusal([&] { GenerateRDMonthlyExpenseLedger(*uc_, ctx_, user_, 2, "2025-03"); }),
            "当前公司暂无「研发支出」科目，无法统计");
}

TEST_P(RDExpenseTest, AnnualSummaryMonthsEquipmentAndTypes) {
  Tree();
  const uint64_t basic = Project("P-01", "", "基础研究");
  // The type is padded to show that it is trimmed before it becomes a key.
  const uint64_t applied = Project("P-02", "", " 应用研究 ");
  const uint64_t other = Project("P-03", "", "其他");
  // Two lines of 100.004 give 200.008, hence 200.01; rounding each line first would give 200.00.
  Entry(applied, "43010201", "2025-01-05", "100.004");
  Entry(applied, "43010201", "2025-01-06", "100.004");
  Entry(basic, "43010101", "2025-01-07", "0.003");
  // The code is outside 430101, so a test by code prefix alone would miss it. Its cost element
  // also makes it equipment, so the 50 appears in two rows.
  Entry(other, "43018801", "2025-02-01", "50", "0", "设备费");   // capitalised by its path
  Entry(std::nullopt, "43010201", "2025-02-02", "0", "20");        // no project: 未分类
  Entry(basic, "6602", "2025-03-01", "300", "0", "研发设备");      // equipment only
  Entry(basic, "6602", "2025-03-02", "0", "300", "研发设备");      // a credit is no equipment
  Entry(basic, "43010209", "2025-03-03", "999");                   // carry-over
  Entry(basic, "43010201", "2024-12-31", "999");                   // another year

  const RDAnnualExpenseSummaryReport r = GenerateRDAnnualExpenseSummary(*uc_, ctx_, user_, 1, "2025");
  auto d = GetRDAnnualExpenseSummary(*uc_, ctx_, 1, r.id);
  EXPECT_EQ(d.report.report_no.substr(0, 3), "RE-");
  std::vector<std::string> keys;
  for (const auto& it : d.items) keys.push_back(it.item_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"capitalized", "expensed", "equipment", "total_with_equipment",
                                            "total_without_equipment", "project_type:基础研究",
                                            "project_type:应用研究", "project_type:其他",
                                            "project_type:未分类"}));
  EXPECT_EQ(d.items[0].months[0].ToString(), "0");  // 0.003 → 0.00
  EXPECT_EQ(d.items[0].months[1].ToString(), "50");
  EXPECT_EQ(d.items[1].months[0].ToString(), "200.01");
  // A credit without a debit yields a negative month, which is kept as it is.
  EXPECT_EQ(d.items[1].months[1].ToString(), "-20");
  EXPECT_EQ(d.items[2].months[1].ToString(), "50");
  // The 300 credited on the next day does not cancel the debit.
  EXPECT_EQ(d.items[2].months[2].ToString(), "300");
  // Capitalised 50, expensed 200.01 − 20 = 180.01 and equipment 50 + 300 = 350 make 580.01; the 50
  // counts twice here.
  EXPECT_EQ(d.items[3].total.ToString(), "580.01");
  // 50 + 180.01, with the equipment row left out.
  EXPECT_EQ(d.items[4].total.ToString(), "230.01");
  EXPECT_EQ(d.items[4].item_name, "合计（不含设备）");
  EXPECT_EQ(d.items[8].item_name, "项目类型：未分类");
  // The types add up to the total without equipment; the last absorbs the rounding.
  EXPECT_EQ(d.items[6].months[0].ToString(), "200.01");
  EXPECT_EQ(d.items[5].months[0].ToString(), "0");
  EXPECT_EQ(d.items[8].months[1].ToString(), "-20");
  Decimal types_jan;
  // Items 5 to 8 are the four project type rows, after the five fixed ones.
  for (size_t i = 5; i < 9; ++i) types_jan += d.items[i].months[0];
  EXPECT_EQ(types_jan, d.items[4].months[0]);

  // " 20x5" has four characters once trimmed, so checking the length alone would let it pass.
  for (const char* bad : {"2025年", "25", "", " 20x5"}) {
    EXPECT_EQ(Refusal([&] { GenerateRDAnnualExpenseSummary(*uc_, ctx_, user_, 1, bad); }), "统计年度格式错误")
        << bad;
  }
  EXPECT_EQ(Refusal([&] { GenerateRDAnnualExpenseSummary(*uc_, ctx_, user_, 1, "2023"); }),
            "2023 年度暂无研发支出序时账数据，无法统计");
}

// Tree() is not called on purpose: with no subject to give a path, the code prefix has to decide
// the expense type.
TEST_P(RDExpenseTest, AnnualSummaryWithoutRootUsesTheStandardCodes) {
  Entry(std::nullopt, "4301010101", "2025-05-01", "10");
  Entry(std::nullopt, "4301020101", "2025-05-01", "4");
  const RDAnnualExpenseSummaryReport r = GenerateRDAnnualExpenseSummary(*uc_, ctx_, user_, 1, "2025");
  auto d = GetRDAnnualExpenseSummary(*uc_, ctx_, 1, r.id);
  EXPECT_EQ(d.items[0].months[4].ToString(), "10");
  EXPECT_EQ(d.items[1].months[4].ToString(), "4");
}

// Runs each TEST_P once per back end and puts the back end's name into the test name.
INSTANTIATE_TEST_SUITE_P(Backends, RDExpenseTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

/*
 * Checks the R&D auxiliary ledgers and the yearly summary at two levels. The cap arithmetic is
 * tested on rows built in memory, without a database. The other tests share a fixture that writes
 * a company, its subject tree and journal entries into a migrated database, runs the generators
 * and reads the stored reports back. Reruns are compared with the first run by id and number,
 * which shows that reports are rewritten in place.
 */
#include "internal/usecase/reporting/rd_aux.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/project.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

Decimal D(const char* s) { return Decimal::Parse(s); }

// Sets just the inputs that applyRDAuxSummaryAdjustments reads. The subtotal and the allowed
// domestic amount are given directly, since in real use they are computed before the caps.
RDAuxSummaryReportItem Row(const char* type, const char* five, const char* other,
                           const char* domestic_allowed, const char* overseas) {
  RDAuxSummaryReportItem r;
  r.expense_type = type;
  r.first_five_subtotal = D(five);
  r.other_amount = D(other);
  r.entrusted_domestic_allowed_amount = D(domestic_allowed);
  r.entrusted_overseas_amount = D(overseas);
  return r;
}

// Formats with two fixed places, so zero reads "0.00" and a mismatch prints the whole column at
// once.
std::vector<std::string> Col(const std::vector<RDAuxSummaryReportItem>& rows,
                             Decimal RDAuxSummaryReportItem::*f) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back((r.*f).ToFixed(2));
  return out;
}

TEST(RDAuxSummaryLimits, CapsAreSpreadBackOverTheRows) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<RDAuxSummaryReportItem> rows;
    V other_limited, overseas_limited, allowed;
  };
  const Case cases[] = {
      {"the worked example",
       {Row("费用化", "300", "100", "160", "0"), Row("资本化", "1500", "300", "0", "300"),
        Row("费用化", "200", "50", "0", "100")},
       {"49.38", "148.15", "24.69"},
       {"0.00", "240.00", "80.00"},
       {"509.38", "1888.15", "304.69"}},
      // Other costs within the limit are not cut.
      {"no cut",
       {Row("费用化", "1000", "10", "0", "0"), Row("资本化", "1000", "20.5", "0", "0")},
       {"10.00", "20.50"},
       {"0.00", "0.00"},
       {"1010.00", "1020.50"}},
      // A negative other amount never receives a share; a zero or negative sum gives none.
      {"negative other",
       {Row("费用化", "1000", "-30", "0", "0"), Row("费用化", "1000", "50", "0", "0")},
       {"0.00", "20.00"},
       {"0.00", "0.00"},
       {"1000.00", "1020.00"}},
      {"other sum not positive",
       {Row("费用化", "1000", "-30", "0", "0"), Row("资本化", "1000", "30", "0", "0")},
       {"0.00", "0.00"},
       {"0.00", "0.00"},
       {"1000.00", "1000.00"}},
      // A = min(3, 9 × 0.1 ÷ 0.9) = 1 in thirds: the last row of each group takes what is left, the groups exactly T.
      {"rounding to the last",
       {Row("费用化", "9", "1", "0", "0"), Row("费用化", "0", "1", "0", "0"),
        Row("费用化", "0", "1", "0", "0"), Row("资本化", "0", "0.000", "0", "0")},
       {"0.33", "0.33", "0.34", "0.00"},
       {"0.00", "0.00", "0.00", "0.00"},
       {"9.33", "0.33", "0.34", "0.00"}},
      // Overseas capped by two thirds of the rest: (90 + 10 + 0) × 2/3 = 66.67.
      {"overseas cap",
       {Row("资本化", "90", "10", "0", "200")},
       {"10.00"},
       {"66.67"},
       {"166.67"}},
      // A negative domestic sum lowers the allowed total; not capped.
      {"negative domestic",
       {Row("费用化", "100", "0", "-40", "0")},
       {"0.00"},
       {"0.00"},
       {"60.00"}},
  };
  // Takes a copy because the adjustments write into the rows and the table is const.
  for (Case c : cases) {
    applyRDAuxSummaryAdjustments(c.rows);
    EXPECT_EQ(Col(c.rows, &RDAuxSummaryReportItem::other_limited_amount), c.other_limited) << c.name;
    EXPECT_EQ(Col(c.rows, &RDAuxSummaryReportItem::entrusted_overseas_limited_amount), c.overseas_limited)
        << c.name;
    EXPECT_EQ(Col(c.rows, &RDAuxSummaryReportItem::allowed_deduction_total), c.allowed) << c.name;
  }
}

// A company with the standard R&D subject tree, projects and users, written straight
// into the tables.
class RDAuxTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp ends only that function. Without this check the code below would go
    // on and use a database that may not be there.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
    model::Organization o;
    o.code = "C1";
    // The blanks around name and credit code are deliberate: the report header must show the name
    // trimmed.
    o.name = " 甲公司 ";
    o.credit_code = " 91330000X ";
    orm::Create(ctx_, *db_, o);
    org_ = o.id;
    model::User u;
    u.account = "alice";
    u.name = "张三";
    orm::Create(ctx_, *db_, u);
    user_ = u.id;
    // The categories are found through the subject path, so the parents matter as much as the
    // names. The tree includes a carry-over subject that fits no category and an overseas subject
    // two levels below the expense type.
    const uint64_t root = Subject("4301", "研发支出", std::nullopt);
    const uint64_t cap = Subject("430101", "资本化支出", root);
    const uint64_t exp = Subject("430102", "费用化支出", root);
    Subject("43010101", "人员人工费用", cap);
    Subject("43010106", "其他相关费用", cap);
    Subject("43010201", "人员人工费用", exp);
    Subject("43010202", "直接投入费用", exp);
    Subject("43010209", "结转", exp);
    const uint64_t ent = Subject("43010207", "委托研发", exp);
    Subject("4301020701", "委托境外机构", ent);
  }

  // Returns the new id so that it can serve as the parent of the next subject.
  uint64_t Subject(const std::string& code, const std::string& name, std::optional<uint64_t> parent) {
    model::AccountSubject s;
    s.org_id = org_;
    s.code = code;
    s.name = name;
    s.parent_id = parent;
    orm::Create(ctx_, *db_, s);
    return s.id;
  }
  // A different company id can be passed to create a project that the fixture's company does not
  // own.
  uint64_t Project(const std::string& code, const std::string& status = "approved",
                   std::optional<uint64_t> org = std::nullopt) {
    model::Project p;
    p.code = code;
    p.name = "项目" + code;
    p.status = status;
    p.org_id = org.value_or(org_);
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  // Needed only where a run names a single project; the company-wide runs in these tests work
  // without a grant.
  void Grant(uint64_t project) {
    model::UserProjectPermission g;
    g.user_id = user_;
    g.project_id = project;
    g.authorized = true;
    orm::Create(ctx_, *db_, g);
  }
  // The entry always belongs to the fixture's company, even if the project does not, which the
  // summary test relies on.
  uint64_t Entry(uint64_t project, const std::string& code, const std::string& date,
                 const std::string& voucher, const std::string& summary, const char* debit,
                 const char* credit = "0") {
    model::JournalEntry e;
    e.org_id = org_;
    e.project_id = project;
    e.account_code = code;
    e.entry_date = date;
    e.voucher_no = voucher;
    e.summary = summary;
    e.debit = D(debit);
    e.credit = D(credit);
    orm::Create(ctx_, *db_, e);
    return e.id;
  }
  RDAuxGenerateResult Run(std::optional<uint64_t> project = std::nullopt, const std::string& year = "2024",
                          std::optional<uint64_t> pref = std::nullopt, const std::string& pref_type = "") {
    return GenerateRDAux(*uc_, ctx_, user_, org_, project, year, pref, pref_type);
  }
  // Reads the stored headers past the use case, in order of creation, so that tests can see which
  // reports survived a rerun.
  std::vector<AggregateReport> Stored(const std::string& type) {
    return orm::From<AggregateReport>(ctx_, *db_)
        .Where("report_type = ?", type)
        .Order("id asc")
        .Find();
  }

  std::unique_ptr<UseCase> uc_;
  uint64_t org_ = 0, user_ = 0;
};

// Two entries of one voucher become one ledger line although their accounts differ and one of them
// has blanks around voucher number and summary. The amounts still go to separate categories.
TEST_P(RDAuxTest, LedgerMergesVoucherLinesAndSplitsCategories) {
  const uint64_t p1 = Project("P-01", " accepted ");
  const uint64_t e1 = Entry(p1, "43010202", "2024-03-05", "记-1", "材料", "100.005");
  const uint64_t e2 = Entry(p1, "43010201", "2024-03-05", " 记-1 ", "材料 ", "20");
  Entry(p1, "43010201", "2024-04-01", "记-2", "冲销", "50");
  Entry(p1, "43010201", "2024-04-01", "记-2", "冲销", "0", "50");
  Entry(p1, "43010209", "2024-05-01", "记-3", "结转", "999");         // no category
  Entry(p1, "6602", "2024-05-01", "记-4", "管理", "999");             // not R&D
  Entry(p1, "43010201", "2023-12-31", "记-0", "上年", "7");           // another year
  Entry(p1, "43010101", "2024-02-01", "记-5", "资本化人工", "300");

  RDAuxGenerateResult res = Run();
  ASSERT_EQ(res.reports.size(), 2u);
  // Within a project the expensed ledger comes first.
  EXPECT_EQ(res.reports[0].expense_type, "费用化");
  EXPECT_EQ(res.reports[1].expense_type, "资本化");
  // Without a preferred project and type, the first ledger is the one to open.
  EXPECT_EQ(res.target_id, res.reports[0].id);
  EXPECT_EQ(res.reports[0].completion_status, "已完成");
  // The carry-over entry and the one outside R&D are dated in May; as they are not counted, the
  // last counted date in April is the end.
  EXPECT_EQ(res.reports[0].end_time, "2024-04-01");
  EXPECT_EQ(res.reports[0].taxpayer_name, "甲公司");
  EXPECT_EQ(res.reports[0].period, "2024年1月-12月");

  RDAuxReportDetail d = GetRDAux(*uc_, ctx_, org_, res.reports[0].id);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].voucher_no, "记-1");
  // 100.005 is rounded to 100.01 before 20 is added, which gives 120.01.
  EXPECT_EQ(d.items[0].accounting_amount.ToString(), "120.01");
  EXPECT_EQ(d.items[0].tax_amount.ToString(), "120.01");
  EXPECT_EQ(d.items[0].direct_input_amount.ToString(), "100.01");
  EXPECT_EQ(d.items[0].labor_amount.ToString(), "20");
  // The cancelling voucher line stays, at zero.
  EXPECT_EQ(d.items[1].voucher_no, "记-2");
  EXPECT_TRUE(d.items[1].accounting_amount.IsZero());
  EXPECT_EQ(d.total.accounting_amount.ToString(), "120.01");
  EXPECT_EQ(d.report.report_no.substr(0, 3), "RX-");

  // The merged line keeps both entries, by account code.
  auto sources = uc_->listAggregateReportRowSources(ctx_, org_, d.report.id, d.items[0].id);
  // The second entry comes first because its account code 43010201 is lower than 43010202,
  // although it was created later.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].source_id, e2);
  EXPECT_EQ(sources[1].source_id, e1);
  EXPECT_NE(sources[0].meta_json.find(R"("project_code":"P-01")"), std::string::npos);
}

// Runs three times on shrinking journal data to show which stored ledgers are kept, rewritten or
// removed.
TEST_P(RDAuxTest, RerunRewritesInPlaceAndDropsStaleLedgers) {
  const uint64_t p1 = Project("P-01");
  const uint64_t p2 = Project("P-02");
  // Used by the third run, which names this project.
  Grant(p2);
  Entry(p1, "43010101", "2024-01-10", "记-1", "资本化", "10");
  Entry(p1, "43010201", "2024-01-11", "记-2", "费用化", "20");
  Entry(p2, "43010201", "2024-01-12", "记-3", "费用化", "30");
  RDAuxGenerateResult first = Run();
  ASSERT_EQ(first.reports.size(), 3u);

  // The preferred pair names the ledger to open.
  db_->Exec(ctx_, "DELETE FROM journal_entries WHERE account_code = ?", {sql::Value("43010101")});
  RDAuxGenerateResult second = Run(std::nullopt, "2024", p1, " 费用化 ");
  ASSERT_EQ(second.reports.size(), 2u);
  EXPECT_EQ(second.target_id, first.reports[0].id);
  // Matching ledgers keep id and number; the capitalised one of P-01 is gone.
  std::vector<AggregateReport> stored = Stored("rd_aux_ledger");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, first.reports[0].id);
  EXPECT_EQ(stored[1].id, first.reports[2].id);
  EXPECT_EQ(stored[0].report_no, first.reports[0].report_no);

  // One project's run leaves the others alone, even without lines of theirs.
  db_->Exec(ctx_, "DELETE FROM journal_entries WHERE project_id = ?", {sql::Value(p1)});
  // P-01 has no journal lines left by now, yet its stored ledger must survive, because a run for
  // one project cleans up only that project's ledgers.
  RDAuxGenerateResult third = Run(p2);
  ASSERT_EQ(third.reports.size(), 1u);
  EXPECT_EQ(third.target_id, first.reports[2].id);
  EXPECT_EQ(Stored("rd_aux_ledger").size(), 2u);
}

TEST_P(RDAuxTest, LedgerRefusals) {
  const uint64_t p1 = Project("P-01");
  const uint64_t p2 = Project("P-02");
  Grant(p1);
  Entry(p1, "43010201", "2024-01-11", "记-2", "费用化", "20");
  EXPECT_EQ(Refusal([&] { Run(std::nullopt, "25"); }), "年份格式错误");
  EXPECT_EQ(Refusal([&] { GenerateRDAux(*uc_, ctx_, user_, std::nullopt, {}, "2024", {}, ""); }),
            "未找到当前公司");
  EXPECT_EQ(Refusal([&] { Run(std::nullopt, "2023"); }), "2023 年暂无研发支出序时账");
  // Same year without lines as above, but naming a project changes the message.
  EXPECT_EQ(Refusal([&] { Run(p1, "2023"); }), "所选项目在 2023 年暂无研发支出序时账");
  // A chosen project needs the user's grant.
  try {
    // P-02 has no lines either, so getting the access error shows that the grant is checked before
    // the lines are.
    Run(p2);
    ADD_FAILURE() << "no refusal";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrNoProjectAccess));
  }
  // Reading without a company is the not-found answer.
  try {
    GetRDAux(*uc_, ctx_, std::nullopt, 1);
    ADD_FAILURE() << "no refusal";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrNotFound));
  }
  // None of the runs in this test succeeded, so a stored ledger here would mean that a refused run
  // had written something.
  EXPECT_TRUE(Stored("rd_aux_ledger").empty());
}

// No grant is given in this test: the summary covers the company's projects whatever the user's
// permissions are. The entries are written with P-02 first to show that rows are ordered by
// project code.
TEST_P(RDAuxTest, SummaryRowsPerProjectAndTypeReplacedOnRerun) {
  const uint64_t p1 = Project("P-01");
  const uint64_t p2 = Project("P-02");
  const uint64_t other = Project("X-01", "approved", org_ + 1);
  Entry(p2, "43010201", "2024-03-01", "记-1", "人工", "200");
  Entry(p1, "43010101", "2024-03-01", "记-2", "人工", "1000");
  Entry(p1, "43010106", "2024-03-02", "记-3", "其他", "500");  // capped at 1000 / 9
  Entry(p1, "43010201", "2024-03-03", "记-4", "人工", "100");
  Entry(p1, "4301020701", "2024-03-04", "记-5", "境外", "100");
  Entry(other, "43010201", "2024-03-05", "记-6", "别家", "100");  // another company's project
  RDAuxSummaryReportDetail d = GenerateRDAuxSummary(*uc_, ctx_, user_, org_, "2024");
  ASSERT_EQ(d.items.size(), 3u);
  EXPECT_EQ(d.items[0].project_code + d.items[0].expense_type, "P-01费用化");
  EXPECT_EQ(d.items[1].project_code + d.items[1].expense_type, "P-01资本化");
  EXPECT_EQ(d.items[2].project_code + d.items[2].expense_type, "P-02费用化");
  EXPECT_EQ(d.items[2].seq, 3);
  EXPECT_EQ(d.items[1].other_limited_amount.ToString(), "144.44");  // (1300 × 0.1) ÷ 0.9
  // Overseas: 100 × 0.8 = 80 within (1300 + 144.44) × 2/3.
  EXPECT_EQ(d.items[0].entrusted_overseas_limited_amount.ToString(), "80");
  // The three rows give 180 (100 + 80), 1144.44 (1000 + 144.44) and 200, together 1524.44. The 100
  // booked on the other company's project is not in it.
  EXPECT_EQ(d.summary.total.allowed_deduction_total.ToString(), "1524.44");
  EXPECT_EQ(d.summary.capitalized.first_five_subtotal.ToString(), "1000");
  EXPECT_EQ(d.summary.expensed.first_five_subtotal.ToString(), "300");

  Entry(p2, "43010201", "2024-06-01", "记-7", "人工", "1");
  // The blanks around the year must lead to the same report, not to a second one.
  RDAuxSummaryReportDetail again = GenerateRDAuxSummary(*uc_, ctx_, user_, org_, " 2024 ");
  std::vector<AggregateReport> stored = Stored("rd_aux_summary");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(again.report.id, d.report.id);
  EXPECT_EQ(stored[0].report_no, d.report.report_no);
  RDAuxSummaryReportDetail got = GetRDAuxSummary(*uc_, ctx_, org_, d.report.id);
  // Read back from storage after the rerun: the new entry of 1 raises the P-02 row from 200 to
  // 201, so the old rows were replaced and not added to.
  EXPECT_EQ(got.items[2].labor_amount.ToString(), "201");
  EXPECT_EQ(got.summary.total.labor_amount.ToString(), "1301");

  EXPECT_EQ(Refusal([&] { GenerateRDAuxSummary(*uc_, ctx_, user_, org_, "2025"); }),
            "2025 年暂无研发支出序时账");
  // Only surrounding blanks are forgiven in the year; a trailing character makes it invalid.
  EXPECT_EQ(Refusal([&] { GenerateRDAuxSummary(*uc_, ctx_, user_, org_, "2024年"); }), "年份格式错误");
}

// Runs the fixture's tests once per database backend and puts the backend's name into the test
// name. The cap test is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Backends, RDAuxTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

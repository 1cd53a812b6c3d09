/*
 * Runs the four product reports against a migrated database on every configured back end. Each
 * test writes projects, documents and journal entries through the fixture's helpers, calls
 * Generate, and reads the stored report back through Get, so the expectations cover what was saved
 * and not only what was computed. Refusals are compared by their exact message. Organisation 1 is
 * the one reported on, while rows of organisation 2 are there to prove that they stay out.
 */
#include "internal/usecase/reporting/product_reports.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/inspection_doc.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

Decimal D(const char* s) { return Decimal::Parse(s); }

// Holds one use case and one user for each test. The helpers write rows directly through the ORM,
// so they can also create combinations such as a document of one organisation on a project of
// another.
class ProductReportsTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the code
    // below would go on to use a database that may not have been opened.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_);
    model::User u;
    u.code = "U-1";
    u.account = "acct";
    // The blanks are deliberate: the destination test expects the report to carry the trimmed
    // name.
    u.name = " 张三 ";
    orm::Create(ctx_, *db_, u);
    user_ = u.id;
  }

  uint64_t Project(const std::string& code, uint64_t org = 1, const std::string& type = "") {
    model::Project p;
    p.code = code;
    p.name = "项目" + code;
    p.org_id = org;
    p.project_type = type;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }

  // The default code "M" makes a line count as a product in the trial report. Tests of blank lines
  // have to pass an empty code themselves.
  struct Line {
    const char* qty;
    std::string code = "M";
    std::string name = "";
  };
  // A material document of the project with its lines.
  void Doc(uint64_t project, const std::string& type, const std::vector<Line>& lines,
           const std::string& destination = "", const std::string& status = "draft", uint64_t org = 1) {
    model::MaterialDoc d;
    d.org_id = org;
    d.project_id = project;
    d.doc_type = type;
    d.code = "D-" + std::to_string(++n_);
    d.destination = destination;
    d.status = status;
    orm::Create(ctx_, *db_, d);
    for (const Line& l : lines) {
      model::MaterialDocItem it;
      it.doc_id = d.id;
      it.material_code = l.code;
      it.material_name = l.name;
      it.qty = D(l.qty);
      orm::Create(ctx_, *db_, it);
    }
  }

  // Account and date are the same for every entry, so the cases differ only in project, cost
  // element, amounts and organisation.
  void Journal(uint64_t project, const std::string& element, const char* debit, const char* credit = "0",
               uint64_t org = 1) {
    model::JournalEntry e;
    e.org_id = org;
    e.project_id = project;
    e.account_code = "6602";
    e.entry_date = "2025-01-05";
    e.cost_element_name = element;
    e.debit = D(debit);
    e.credit = D(credit);
    orm::Create(ctx_, *db_, e);
  }

  struct Test {
    std::string item, standard, conclusion;
  };
  // The lines are numbered from 1 in the order given, under a single inspection document.
  void Inspection(uint64_t project, const std::vector<Test>& tests, uint64_t org = 1) {
    model::InspectionDoc d;
    d.org_id = org;
    d.project_id = project;
    d.code = "JC-" + std::to_string(++n_);
    orm::Create(ctx_, *db_, d);
    int64_t seq = 0;
    for (const Test& t : tests) {
      model::InspectionDocItem it;
      it.doc_id = d.id;
      it.seq = ++seq;
      it.test_item = t.item;
      it.test_standard = t.standard;
      it.conclusion = t.conclusion;
      orm::Create(ctx_, *db_, it);
    }
  }

  // Only the per-project pass-rate test needs this; the other reports are generated without it.
  void Grant(uint64_t project) {
    model::UserProjectPermission g;
    g.user_id = user_;
    g.project_id = project;
    g.authorized = true;
    orm::Create(ctx_, *db_, g);
  }

  std::unique_ptr<UseCase> uc_;
  uint64_t user_ = 0;
  // Shared by the document codes and by the project codes of the ratio test, so no two of them get
  // the same number within a test.
  int n_ = 0;
};

TEST_P(ProductReportsTest, DestinationSubtractsTheThreeDestinationsAndSortsByCode) {
  UseCase& uc = *uc_;
  // The missing organisation is reported before the missing data, although the database holds no
  // documents yet.
  EXPECT_EQ(Refusal([&] { GenerateRDProductDestination(uc, ctx_, user_, std::nullopt); }), "缺少组织信息");
  EXPECT_EQ(Refusal([&] { GenerateRDProductDestination(uc, ctx_, user_, 1); }),
            "当前公司的研发预估、入库单、出库单均无数据，无法统计");
  // B-01 is created before A-01, so id order and code order disagree and the sort by code becomes
  // visible.
  const uint64_t b = Project("B-01"), a = Project("A-01"), foreign = Project("C-01", 2);
  // Drafts and effective documents count alike; the column scale is kept (0.00004 → 0).
  Doc(b, "inbound", {{"60"}, {"40.00004"}}, "", "effective");
  Doc(b, "outbound", {{"5"}}, "样品领用");
  Doc(b, "outbound", {{"60"}}, "销售转出", "effective");
  Doc(b, "outbound", {{"2"}}, "报废转出");
  Doc(b, "outbound", {{"7"}}, "");      // no destination: in no column
  Doc(b, "outbound", {{"3"}}, "其他");  // another text: in no column either
  Doc(b, "estimate", {{"1.005"}});
  Doc(a, "outbound", {{"4"}}, "销售转出");  // only outbound: negative remaining
  Doc(foreign, "inbound", {{"9"}}, "", "draft", 2);

  RDProductDestinationReport h = GenerateRDProductDestination(uc, ctx_, user_, 1);
  EXPECT_EQ(h.report_no.substr(0, 3), "PD-");
  EXPECT_EQ(h.generated_by, "张三");
  RDProductDestinationReportDetail d = GetRDProductDestination(uc, ctx_, 1, h.id);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].project_id, a);  // by code, though built in id order
  EXPECT_EQ(d.items[0].inbound_qty, D("0"));
  EXPECT_EQ(d.items[0].sale_qty, D("4"));
  EXPECT_EQ(d.items[0].remaining_qty, D("-4"));
  const auto& r = d.items[1];
  // 1.005 is rounded half away from zero to two places, giving 1.01.
  EXPECT_EQ(r.estimated_qty.ToString(), "1.01");
  // 40.00004 becomes 40.0000 at the column's four places, and 60 + 40 is exactly 100 on each back
  // end, including SQLite, which keeps the written digits.
  EXPECT_EQ(r.inbound_qty.ToString(), "100");
  EXPECT_EQ(r.sample_qty, D("5"));
  EXPECT_EQ(r.sale_qty, D("60"));
  EXPECT_EQ(r.scrap_qty, D("2"));
  // 100 - 5 - 60 - 2 = 33. Had the lines of 7 and 3 without a known destination been subtracted as
  // well, this would be 23.
  EXPECT_EQ(r.remaining_qty, D("33"));
  // A second run adds a new numbered report.
  RDProductDestinationReport again = GenerateRDProductDestination(uc, ctx_, user_, 1);
  EXPECT_NE(again.report_no, h.report_no);
  EXPECT_EQ(ListRDProductDestination(uc, ctx_, 1).size(), 2u);
  EXPECT_TRUE(ListRDProductDestination(uc, ctx_, std::nullopt).empty());
  EXPECT_EQ(Refusal([&] { GetRDProductDestination(uc, ctx_, 2, h.id); }), "record not found");
  // The id exists in the right organisation but belongs to a destination report, so the trial
  // lookup must not find it even though both headers have the same type.
  EXPECT_EQ(Refusal([&] { GetRDProductTrial(uc, ctx_, 1, h.id); }), "record not found");
}

// The document's organisation alone is not enough: the project has to belong to the organisation
// too. With no project left the run is refused, and no empty report is stored.
TEST_P(ProductReportsTest, DestinationOfProjectsOutsideTheOrganisationIsNoData) {
  const uint64_t foreign = Project("X-01", 2);
  Doc(foreign, "inbound", {{"9"}});  // a document of org 1 naming another org's project
  EXPECT_EQ(Refusal([&] { GenerateRDProductDestination(*uc_, ctx_, user_, 1); }),
            "当前公司的研发预估、入库单、出库单均无数据，无法统计");
}

TEST_P(ProductReportsTest, TrialRatiosOfMaterialCosts) {
  UseCase& uc = *uc_;
  const std::string no_data = "序时账中没有成本要素名称含「材料费」的数据，无法统计";
  EXPECT_EQ(Refusal([&] { GenerateRDProductTrial(uc, ctx_, user_, 1); }), no_data);

  struct Case {
    std::vector<const char*> costs;
    std::vector<const char*> ratios;  // in project order
  };
  // 300 of 400 is 0.75; 1 of 3 and 2 of 3 show the rounding to six places; 100 and -100 add up to
  // zero and must give ratios of 0.
  for (const Case& c : std::vector<Case>{{{"300", "100"}, {"0.75", "0.25"}},
                                         {{"1", "2"}, {"0.333333", "0.666667"}},
                                         {{"100", "-100"}, {"0", "0"}}}) {
    // Entries of the previous case would otherwise enter the total and change the ratios. The
    // projects stay, but without costs they get no row, which the size check below relies on.
    db_->Exec(ctx_, "DELETE FROM journal_entries", {});
    std::vector<uint64_t> ids;
    for (const char* cost : c.costs) {
      ids.push_back(Project("T-" + std::to_string(++n_)));
      Journal(ids.back(), "材料费", cost);
    }
    RDProductTrialReportDetail d =
        GetRDProductTrial(uc, ctx_, 1, GenerateRDProductTrial(uc, ctx_, user_, 1).id);
    ASSERT_EQ(d.items.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // Looked up by project id because the rows are ordered by cost, not by creation.
      auto it = std::find_if(d.items.begin(), d.items.end(), [&](const auto& x) { return x.project_id == ids[i]; });
      ASSERT_NE(it, d.items.end());
      EXPECT_EQ(it->ratio, D(c.ratios[i])) << c.costs[0] << "/" << c.costs[1];
    }
    // Largest cost first.
    EXPECT_GE(d.items[0].material_cost, d.items[1].material_cost);
  }
}

// The two projects separate the sources: both have cost and inbound quantities, but only the first
// has estimates, and the foreign entry of 500 must not reach the total.
TEST_P(ProductReportsTest, TrialCountsEstimatesInboundAndEveryMaterialElement) {
  UseCase& uc = *uc_;
  const uint64_t p = Project("P-01", 1, "新产品"), q = Project("P-02"), foreign = Project("F-01", 2);
  Journal(p, "原材料费", "120.5", "20.5");  // contains 材料费, any subject
  Journal(p, "材料费用", "50");
  Journal(p, "人工费", "999");               // not material cost
  Journal(q, "材料费", "50");
  Journal(foreign, "材料费", "500", "0", 2);  // another organisation
  // Four lines: code only, name only, both empty, both blank. Only the first two count, so blanks
  // have to be trimmed before the test for emptiness.
  Doc(p, "estimate", {{"1", "M1"}, {"1", "", "名称"}, {"1", "", ""}, {"1", " ", " "}});
  Doc(p, "inbound", {{"3.333"}, {"1"}});
  Doc(q, "inbound", {{"2"}}, "", "effective");
  RDProductTrialReportDetail d = GetRDProductTrial(uc, ctx_, 1, GenerateRDProductTrial(uc, ctx_, user_, 1).id);
  EXPECT_EQ(d.report.report_no.substr(0, 3), "RP-");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].project_id, p);
  EXPECT_EQ(d.items[0].project_type, "新产品");
  // (120.5 - 20.5) + 50 = 150; the 999 of 人工费 is left out.
  EXPECT_EQ(d.items[0].material_cost, D("150"));
  EXPECT_EQ(d.items[0].rd_form_count, 2);  // lines without code and name are no product
  // 3.333 + 1 = 4.333, kept to two places.
  EXPECT_EQ(d.items[0].trial_product_qty.ToString(), "4.33");
  // 150 of 150 + 50. With the foreign 500 in the total it would be about 0.21.
  EXPECT_EQ(d.items[0].ratio, D("0.75"));
  // A project without estimates keeps its row, since its material cost is what brings it into the
  // report.
  EXPECT_EQ(d.items[1].rd_form_count, 0);
  EXPECT_EQ(d.items[1].trial_product_qty, D("2"));
}

TEST_P(ProductReportsTest, PassRateMergesAliasesSortsAndNeedsTheGrant) {
  UseCase& uc = *uc_;
  const uint64_t p = Project("P-01"), empty = Project("P-02"), foreign = Project("F-01", 2);
  // Thirteen lines, of which eleven count: the last two have an empty conclusion and the text 合格,
  // and neither is one of the two recognised values. Items and standards are given out of order to
  // exercise the sorting.
  Inspection(p, {{"弯曲试验", "GB/T 232", "qualified"},
                 {"拉伸试验", "自定标准", "qualified"},
                 {"拉伸试验", "ISO 6892-1", "unqualified"},
                 {"拉伸试验", "GB/T 228.1", "qualified"},
                 {"拉伸试验", "GB/T 228.1", "qualified"},
                 {"拉伸试验", "GB/T 228.1", "unqualified"},
                 {"常温压力循环", "GB/T 9252", "qualified"},
                 {"常温压力循环试验", "GB/T 9252", "unqualified"},
                 {"底(端)部解剖", "GB/T 226", "qualified"},
                 {"焊接试验", "", "qualified"},
                 {"硬度试验", "", "qualified"},
                 {"拉伸试验", "GB/T 228.1", ""},
                 {"拉伸试验", "GB/T 228.1", "合格"}});
  // The only line has no conclusion, so the project has inspection data but nothing to report.
  Inspection(empty, {{"拉伸试验", "GB/T 228.1", ""}});

  auto refusal = [&](std::optional<uint64_t> org, uint64_t project) {
    return Refusal([&] { GenerateRDProductTrialPassRate(uc, ctx_, user_, org, project); });
  };
  EXPECT_EQ(refusal(std::nullopt, p), "缺少组织信息");
  EXPECT_EQ(refusal(1, 0), "项目不能为空");
  EXPECT_EQ(refusal(1, foreign), "项目不存在");
  EXPECT_EQ(refusal(1, 99999), "项目不存在");
  EXPECT_EQ(refusal(1, p), "无访问权限");  // the checks first, then the grant
  Grant(p);
  Grant(empty);
  EXPECT_EQ(refusal(1, empty), "所选项目暂无填写试验结论的检测单明细，无法统计");

  RDProductTrialPassRateReport h = GenerateRDProductTrialPassRate(uc, ctx_, user_, 1, p);
  EXPECT_EQ(h.report_no.substr(0, 3), "RQ-");
  EXPECT_EQ(h.project_code, "P-01");
  RDProductTrialPassRateReportDetail d = GetRDProductTrialPassRate(uc, ctx_, 1, h.id);
  struct Want {
    const char* item;
    const char* standard;
    int64_t qty, qualified;
    const char* rate;
  };
  // Items follow the standard order and unlisted ones come last. Within 拉伸试验 the listed standards
  // precede 自定标准. The two spellings of 常温压力循环 merge into 1 of 2, which is 0.5, and the half-width
  // brackets of 底(端)部解剖 come back full-width.
  const std::vector<Want> want = {
      {"拉伸试验", "GB/T 228.1", 3, 2, "0.666667"}, {"拉伸试验", "ISO 6892-1", 1, 0, "0"},
      {"拉伸试验", "自定标准", 1, 1, "1"},          {"弯曲试验", "GB/T 232", 1, 1, "1"},
      {"底（端）部解剖", "GB/T 226", 1, 1, "1"},     {"常温压力循环试验", "GB/T 9252", 2, 1, "0.5"},
      {"焊接试验", "", 1, 1, "1"},                   {"硬度试验", "", 1, 1, "1"},
  };
  ASSERT_EQ(d.items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.items[i].seq, static_cast<int>(i + 1));
    EXPECT_EQ(d.items[i].test_item, want[i].item);
    EXPECT_EQ(d.items[i].test_standard, want[i].standard);
    EXPECT_EQ(d.items[i].test_qty, want[i].qty);
    EXPECT_EQ(d.items[i].qualified_qty, want[i].qualified);
    EXPECT_EQ(d.items[i].unqualified_qty, want[i].qty - want[i].qualified);
    EXPECT_EQ(d.items[i].pass_rate, D(want[i].rate));
  }
}

// The summary merges the standards that the per-project report keeps apart, and files each
// canonical item under its own column.
TEST_P(ProductReportsTest, SummaryPutsEachItemInItsColumn) {
  UseCase& uc = *uc_;
  EXPECT_EQ(Refusal([&] { GenerateRDProductTrialPassRateSummary(uc, ctx_, user_, 1); }),
            "暂无填写试验结论的检测单明细，无法统计");
  const uint64_t b = Project("B-01"), a = Project("A-01"), c = Project("C-01"), none = Project("D-01");
  const uint64_t foreign = Project("F-01", 2);
  Inspection(b, {{"低倍", "GB/T 3246.2", "qualified"}, {"低倍", "", "unqualified"}, {"低倍", "", "qualified"}});
  Inspection(a, {{"拉伸试验", "", "qualified"}, {"常温压力循环", "", "unqualified"},
                 {"化学成分分析(铣平面)", "", "qualified"}});
  Inspection(c, {{"焊接试验", "", "qualified"}});  // outside the table: a row, all rates null
  // No conclusion at all, so this project gets no row; 焊接试验 above has one and does.
  Inspection(none, {{"拉伸试验", "", ""}});
  Inspection(foreign, {{"拉伸试验", "", "qualified"}}, 2);

  RDProductTrialPassRateSummaryReport h = GenerateRDProductTrialPassRateSummary(uc, ctx_, user_, 1);
  EXPECT_EQ(h.report_no.substr(0, 3), "RR-");
  RDProductTrialPassRateSummaryReportDetail d = GetRDProductTrialPassRateSummary(uc, ctx_, 1, h.id);
  ASSERT_EQ(d.items.size(), 3u);
  EXPECT_EQ(d.items[0].project_id, a);
  EXPECT_EQ(d.items[0].stretch_pass_rate, D("1"));
  // One failed test gives a rate of 0, which must not be confused with the missing rate checked
  // below.
  EXPECT_EQ(d.items[0].ambient_pressure_cycle_pass_rate, D("0"));
  EXPECT_EQ(d.items[0].chemical_composition_pass_rate, D("1"));
  EXPECT_FALSE(d.items[0].macro_pass_rate.has_value());
  EXPECT_EQ(d.items[1].project_id, b);
  // Two of the three 低倍 lines passed, counted across GB/T 3246.2 and the empty standard: 0.666667.
  EXPECT_EQ(d.items[1].macro_pass_rate, D("0.666667"));
  EXPECT_FALSE(d.items[1].stretch_pass_rate.has_value());
  EXPECT_EQ(d.items[2].project_id, c);
  EXPECT_FALSE(d.items[2].stretch_pass_rate.has_value());
  // The numbering follows the sorted project codes, so C-01 is third.
  EXPECT_EQ(d.items[2].seq, 3);
}

// Repeats every test for each back end and puts the back end's name into the test name.
INSTANTIATE_TEST_SUITE_P(Backends, ProductReportsTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

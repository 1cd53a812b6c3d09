/*
 * Pins the shared word lists to exact texts and order, and the small lookups to their results for
 * listed, unlisted and wrongly cased input. It also checks how the lists relate: the permission
 * list against its three parts, and the report keys against the report titles. A change to a list
 * is therefore expected to need a matching change here.
 */
#include "internal/constants/type.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tamrel::constants {
namespace {

// The braces pick the iterator-range constructor, which builds each string explicitly from its
// view; a string_view does not convert to std::string by itself.
std::vector<std::string> Texts(const std::vector<ModuleKey>& keys) {
  return {keys.begin(), keys.end()};
}

TEST(ModuleKeys, AllPermissionsJoinsTheThreeListsInOrder) {
  // The sizes matter beside the joined list: moving the last main key to the front of the report
  // keys would leave the joined order unchanged.
  EXPECT_EQ(MainModuleKeys().size(), 10u);
  EXPECT_EQ(ReportModuleKeys().size(), 19u);
  EXPECT_EQ(MasterDataModuleKeys().size(), 6u);

  // Written as literals, not as the kModule constants, so that a changed constant text makes the
  // test fail.
  const std::vector<std::string> expected = {
      "dashboard",
      "project",
      "finance",
      "hr",
      "report",
      "archive",
      "ai",
      "master_data",
      "permission_management",
      "system_config",
      "report_worktime",
      "report_rd_salary_allocation",
      "report_rd_labor_cost_summary",
      "report_rd_cost_center_allocation",
      "report_rd_aux",
      "report_rd_aux_summary",
      "report_budget_compare",
      "report_cost_compare",
      "report_rd_product_trial",
      "report_rd_product_trial_pass_rate",
      "report_rd_product_trial_pass_rate_summary",
      "report_rd_product_destination",
      "report_project_headcount",
      "report_rd_project_person_ratio",
      "report_rd_annual_worktime",
      "report_equipment_usage_time",
      "report_rd_annual_expense_summary",
      "report_rd_monthly_expense_ledger",
      "report_rd_monthly_worktime_summary",
      "master_data_members",
      "master_data_materials",
      "master_data_code_rules",
      "master_data_equipments",
      "master_data_processes",
      "master_data_subject_mappings",
  };
  EXPECT_EQ(Texts(AllPermissions()), expected);
  // `expected` was just found equal to the real list, so 35 distinct texts here mean that no
  // permission is listed twice.
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), 35u);

  std::vector<std::string> joined = Texts(MainModuleKeys());
  for (const auto* part : {&ReportModuleKeys(), &MasterDataModuleKeys()}) {
    for (ModuleKey k : *part) joined.emplace_back(k);
  }
  EXPECT_EQ(joined, Texts(AllPermissions()));
  // The same vector every time: callers may keep references.
  EXPECT_EQ(&AllPermissions(), &AllPermissions());
}

TEST(ReportTitles, CoverEveryReportKeyButUnderTheirOwnTypeNames) {
  // 21 titles are 18 found under a report key without its prefix, plus rd_aux_ledger and the two
  // finance forms.
  EXPECT_EQ(ReportTitles().size(), 21u);
  // Each report module key is "report_" + a report type with a title, except the
  // auxiliary ledger, whose type is rd_aux_ledger while its key is report_rd_aux.
  for (ModuleKey key : ReportModuleKeys()) {
    // ASSERT, not EXPECT: it stops the test before substr(7), which throws for a key shorter than
    // seven characters.
    ASSERT_EQ(key.substr(0, 7), "report_") << key;
    std::string type(key.substr(7));
    if (type == "rd_aux") {
      EXPECT_EQ(ReportTitles().count(type), 0u);
      continue;
    }
    EXPECT_EQ(ReportTitles().count(type), 1u) << type;
  }
  // Two finance forms have titles but no report key of their own.
  const std::set<ModuleKey> keys(AllPermissions().begin(), AllPermissions().end());
  for (std::string_view type : {"monthly_burn", "monthly_equipment_fee"}) {
    EXPECT_EQ(ReportTitles().count(type), 1u);
    // The joined string is a temporary that lives until the end of the statement, long enough for
    // the set to look it up as a view.
    EXPECT_EQ(keys.count("report_" + std::string(type)), 0u);
  }

  struct Case {
    const char* type;
    const char* name;
  } cases[] = {
      {"worktime", "项目月度工时统计"},
      {"rd_aux_ledger", "研发支出辅助账"},
      {"monthly_burn", "月度燃动表"},
      {"rd_monthly_worktime_summary", "研发月度工时汇总"},
      {"rd_aux", "rd_aux"},  // no title: the type itself
      {"", ""},
      {"Worktime", "Worktime"},  // types are compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(ReportTypeName(c.type), c.name) << c.type;
}

TEST(AIAnalysis, LabelsAndKinds) {
  EXPECT_EQ(AIAnalysisTypeLabels().size(), 6u);
  struct Case {
    const char* type;
    const char* label;
    bool current;
  } cases[] = {
      {"repeat", "研发项目重复性分析", true},
      {"tax_risk", "研发内容税务风险检测", true},
      {"completeness", "过程资料内容完整度检测", true},
      {"rd_judgement", "研发判断", false},
      {"compliance", "合规与预警", false},
      {"consistency", "内容一致性", false},
      {"unknown_kind", "unknown_kind", false},
  };
  // A label and being current are separate facts: "rd_judgement" has a title but is not current,
  // and "unknown_kind" has neither and comes back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(AIAnalysisTypeLabel(c.type), c.label) << c.type;
    EXPECT_EQ(IsCurrentAIAnalysisType(c.type), c.current) << c.type;
  }
  for (const char* s : {"completed", "completed_with_warnings", "cancelled", "failed"}) {
    EXPECT_TRUE(IsTerminalAIAnalysisStatus(s)) << s;
  }
  // Besides two unfinished states, this tries an empty status and a capital letter, which must not
  // pass for "completed".
  for (const char* s : {"pending", "running", "", "Completed"}) {
    EXPECT_FALSE(IsTerminalAIAnalysisStatus(s)) << s;
  }
}

TEST(FixedLists, DestinationsAndArchiveCategoriesInOrder) {
  // The parentheses around the vector keep the commas of its braced list from splitting the
  // macro's arguments.
  EXPECT_EQ(MaterialDocDestinations(),
            (std::vector<std::string_view>{"销售转出", "报废转出", "样品领用"}));

  // ArchiveCategoryDef has no operator==, so each row is flattened to "key|name|department"; this
  // checks all fields and the order in one comparison.
  std::vector<std::string> rows;
  for (const auto& c : ArchiveCategories()) {
    rows.push_back(std::string(c.key) + "|" + std::string(c.name) + "|" +
                   std::string(c.department));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "high-tech|高企档案|研发部",
                      "extra-deduction|加计扣除档案|财务部",
                      "intellectual-property|知识产权档案|研发部",
                      "accounting|会计档案|财务部",
                      "personnel|人事档案|人事部",
                      "custom-report|自定义报表档案|研发部",
                  }));
}

}  // namespace
}  // namespace tamrel::constants

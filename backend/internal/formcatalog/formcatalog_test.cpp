/*
 * Pins the built-in catalogue and its lookups by exact values: the order and flags of the forms,
 * the trimming and case rules, the mapping from document types to form codes, and the JSON text
 * byte for byte. The tests call the public functions directly and need no database or fixture,
 * because the catalogue is compiled in. They share no state, so their order does not matter. A
 * deliberate change to a form that is pinned here has to be made in these expectations too.
 */
#include "internal/formcatalog/formcatalog.hpp"

#include <gtest/gtest.h>

namespace tamrel::formcatalog {
namespace {

TEST(FormCatalogTest, FourteenFormsInSortOrderEachWithItsStandardTemplate) {
  const std::vector<std::string> codes = {
      "project_application",  "project_members",    "project_budget",   "project_stage_targets",
      "project_goals",        "material_estimate",  "material_receipt", "material_issue",
      "material_inbound",     "material_outbound",  "inspection_doc",   "work_log",
      "project_final_budget", "project_final_goals"};
  const auto& all = All();
  // The loop below indexes codes by the position in the catalogue, so a difference in size has to
  // stop the test before it reads past the end.
  ASSERT_EQ(all.size(), codes.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Form& f = all[i];
    EXPECT_EQ(f.code, codes[i]);
    // The sort value follows from the position: index 0 gives 10, index 1 gives 20 and index 13
    // gives 140.
    EXPECT_EQ(f.sort, static_cast<int>(i + 1) * 10) << f.code;
    EXPECT_EQ(f.required, f.code == "project_application") << f.code;
    EXPECT_TRUE(f.default_enabled) << f.code;
    EXPECT_FALSE(f.reports.empty()) << f.code;
    ASSERT_EQ(f.templates.size(), 1u) << f.code;
    // Compares the whole template through its defaulted operator==, so a field added to Template
    // is covered as well. The key is derived from the form code, for example work_log_v1 for
    // work_log.
    EXPECT_EQ(f.templates[0],
              (Template{f.code + "_v1", "标准版", "当前系统标准版式。", true, true}));
  }
  // Spot checks by position: index 11 is work_log, 12 is project_final_budget and 5 is
  // material_estimate, as the loop above has established.
  EXPECT_EQ(all[11].name, "工作日志");
  EXPECT_EQ(all[11].category, "implementation");
  EXPECT_EQ(all[11].reports.size(), 8u);
  EXPECT_EQ(all[12].category, "acceptance");
  EXPECT_EQ(all[5].category, "application");
}

TEST(FormCatalogTest, FindTrimsButMatchesCaseExactly) {
  auto f = Find("  work_log\t");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, "work_log");
  EXPECT_EQ(f->name, "工作日志");
  EXPECT_FALSE(Find("Work_Log"));
  EXPECT_FALSE(Find(""));
  EXPECT_FALSE(Find("work-log"));
}

TEST(FormCatalogTest, TemplatesAreLookedUpWithinTheirOwnForm) {
  auto d = DefaultTemplate("inspection_doc");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key, "inspection_doc_v1");
  // The key exists in the catalogue, but under project_goals; the lookup must stay within the form
  // it was given.
  EXPECT_FALSE(FindTemplate("inspection_doc", "project_goals_v1"));
  auto t = FindTemplate(" inspection_doc ", " inspection_doc_v1 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "标准版");
  EXPECT_FALSE(FindTemplate("no_such_form", "inspection_doc_v1"));
  EXPECT_FALSE(DefaultTemplate("no_such_form"));
  EXPECT_EQ(AvailableTemplates("work_log").size(), 1u);
  EXPECT_TRUE(AvailableTemplates("no_such_form").empty());
}

TEST(FormCatalogTest, SheetAndMaterialDocumentTypes) {
  struct Case {
    std::string type;
    std::optional<std::string> form;
  };
  // Sheet types are shorter than form codes, as in final_budget for project_final_budget. Outer
  // spaces are forgiven, while a hyphen for the underscore or a capital letter yields no form.
  const Case sheets[] = {
      {" budget ", "project_budget"},
      {"final_budget", "project_final_budget"},
      {"stage_targets", "project_stage_targets"},
      {"application", "project_application"},
      {"final-budget", std::nullopt},
      {"Budget", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : sheets) EXPECT_EQ(FormCodeForSheetType(c.type), c.form) << c.type;
  // An empty optional never equals a string, so these comparisons also prove that a form was
  // found.
  EXPECT_EQ(FormCodeForMaterialDocType(" receipt"), "material_receipt");
  EXPECT_EQ(FormCodeForMaterialDocType("estimate"), "material_estimate");
  EXPECT_FALSE(FormCodeForMaterialDocType("stock_check"));

  EXPECT_TRUE(IsImplementationMaterialDocType("outbound"));
  EXPECT_TRUE(IsImplementationMaterialDocType("receipt"));
  EXPECT_FALSE(IsImplementationMaterialDocType("estimate"));
  EXPECT_FALSE(IsImplementationMaterialDocType("budget"));
}

TEST(FormCatalogTest, ChangingAReturnedFormLeavesTheCatalogueAlone) {
  auto f = Find("project_budget");
  ASSERT_TRUE(f);
  f->reports.clear();
  // Edits nested data as well as plain members: a copy that shared its templates or reports with
  // the catalogue would show up in the second lookup.
  f->templates[0].key = "changed";
  f->name = "changed";
  auto again = Find("project_budget");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "预算表");
  EXPECT_EQ(again->reports.size(), 3u);
  EXPECT_EQ(again->templates[0].key, "project_budget_v1");
}

TEST(FormCatalogTest, JsonLeavesOutEmptyDescriptionsAndReports) {
  json::Writer w;
  Form f = *Find("project_members");
  WriteJSON(w, f);
  EXPECT_EQ(
      w.Take(),
      R"({"code":"project_members","name":"项目成员","category":"application",)"
      R"("description":"项目参与人员及项目内职务。","required":false,"default_enabled":true,)"
      R"("sort":20,"reports":["立项报告自动带入"],"templates":[{"key":"project_members_v1",)"
      R"("name":"标准版","description":"当前系统标准版式。","available":true,"default":true}]})");
  // Take has handed out the first text, and the same writer is used again; the second expectation
  // holds only if nothing of the first remains in it.
  f.description.clear();
  f.reports.clear();
  f.templates = {Template{"k", "n", "", false, false}};
  WriteJSON(w, f);
  EXPECT_EQ(w.Take(), R"({"code":"project_members","name":"项目成员","category":"application",)"
                      R"("required":false,"default_enabled":true,"sort":20,)"
                      R"("templates":[{"key":"k","name":"n","available":false,"default":false}]})");
}

}  // namespace
}  // namespace tamrel::formcatalog

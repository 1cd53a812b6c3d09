/*
 * Checks how stored rows and catalogue defaults combine, first through Merge alone and then
 * through UseCase against real tables. The MergeTest cases need no database. The parameterised
 * fixture runs once per backend, starts from empty tables and creates one organisation, whose id
 * the tests pass to Save and the read methods. Tests read the rows back through the ORM, so a save
 * is judged by what was stored as well as by what it returned.
 */
#include "internal/usecase/formconfigcrud/formconfigcrud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/model/identity.hpp"
#include "platform/orm/migrate.hpp"
#include "platform/orm/orm_test_util.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::formconfigcrud {
namespace {

namespace ot = orm::testing;
using model::OrgFormSetting;

// The kind of the error `f` throws; null when it throws none.
const ErrorKind* KindOf(const std::function<void()>& f) {
  // The returned pointer is compared by address. That works because the kinds are inline
  // variables, which have a single address across the program.
  try {
    f();
  } catch (const Error& e) {
    for (const ErrorKind* k : {&kErrFormNotFound, &kErrTemplateUnavailable, &kErrTemplateLocked,
                               &kErrRequiredForm, &kErrOrganizationNotFound}) {
      if (errors::Is(e, *k)) return k;
    }
    // An Error of another kind fails the test here and still yields null. An exception that is not
    // an Error passes through to the test framework.
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
  return nullptr;
}

// Each case pairs a form with an optional row. For example, the stored key work_log_v9 is not in
// the catalogue, so the result is configured but reads work_log_v1.
TEST(MergeTest, RowsOverrideDefaultsButRequiredFormsStayOnAndUnknownKeysReadAsDefault) {
  const formcatalog::Form work_log = *formcatalog::Find("work_log");
  const formcatalog::Form application = *formcatalog::Find("project_application");
  // The row carries no form code, so the code expected in the result can come only from the
  // catalogue form.
  auto row = [](bool enabled, std::string key) {
    OrgFormSetting r;
    r.enabled = enabled;
    r.template_key = std::move(key);
    return r;
  };
  struct Case {
    const formcatalog::Form* form;
    std::optional<OrgFormSetting> row;
    bool configured, enabled;
    std::string key, name;
  } cases[] = {
      {&work_log, std::nullopt, false, true, "work_log_v1", "标准版"},
      {&work_log, row(false, "work_log_v1"), true, false, "work_log_v1", "标准版"},
      {&work_log, row(true, "   "), true, true, "work_log_v1", "标准版"},
      {&work_log, row(true, "work_log_v9"), true, true, "work_log_v1", "标准版"},
      {&application, row(false, "project_application_v1"), true, true, "project_application_v1",
       "标准版"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an organisation without a row, which is what the empty optional
    // becomes here.
    EffectiveSetting s = Merge(*c.form, c.row ? &*c.row : nullptr);
    SCOPED_TRACE(c.form->code + " " + (c.row ? c.row->template_key : "(no row)"));
    EXPECT_EQ(s.form_code, c.form->code);
    EXPECT_EQ(s.configured, c.configured);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.template_key, c.key);
    EXPECT_EQ(s.template_name, c.name);
    EXPECT_EQ(s.default_template_key, c.form->code + "_v1");
    EXPECT_EQ(s.reports, c.form->reports);
  }
}

// The comparison is on the exact text, so reordering the members breaks it. The form chosen has a
// report, because an empty list would leave that member out.
TEST(MergeTest, JsonMembersInOrder) {
  json::Writer w;
  WriteJSON(w, Merge(*formcatalog::Find("project_final_goals"), nullptr));
  EXPECT_EQ(w.Take(),
            R"({"form_code":"project_final_goals","name":"验收功能目标","category":"acceptance",)"
            R"("required":false,"configured":false,"enabled":true,)"
            R"("template_key":"project_final_goals_v1","template_name":"标准版",)"
            R"("default_template_key":"project_final_goals_v1","reports":["项目验收资料"]})");
}

class FormSettingsTest : public ::testing::TestWithParam<ot::Backend> {
 protected:
  // Skipping returns from here before uc_ is built, and the framework then leaves the test body
  // out, so no test meets the null pointer.
  void SetUp() override {
    db_ = ot::OpenEmpty(GetParam(), {"org_form_settings", "organizations"});
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
    orm::AutoMigrate(ctx_, *db_, {&model::Organization::Schema(), &OrgFormSetting::Schema()});
    model::Organization o;
    o.code = "ORG-2025-01";
    o.name = "甲公司";
    orm::Create(ctx_, *db_, o);
    // The id is known only after Create has stored the row and filled it in.
    org_ = o.id;
    uc_ = std::make_unique<UseCase>(*db_);
  }

  // Ordering by id gives insertion order, which lets tests address rows by position.
  std::vector<OrgFormSetting> Rows() {
    return orm::From<OrgFormSetting>(ctx_, *db_).Order("id").Find();
  }

  Ctx ctx_;
  ot::TestDatabase db_;
  uint64_t org_ = 0;
  // Declared after db_ so that it is destroyed first, since it holds a reference to that database.
  std::unique_ptr<UseCase> uc_;
};

TEST_P(FormSettingsTest, AnOrganisationWithoutRowsGetsTheCatalogueDefaults) {
  std::vector<EffectiveSetting> all = uc_->Effective(ctx_, org_);
  ASSERT_EQ(all.size(), 14u);
  for (size_t i = 0; i < all.size(); ++i) {
    // Position by position, the result must follow the catalogue's own order.
    EXPECT_EQ(all[i].form_code, formcatalog::All()[i].code);
    EXPECT_TRUE(all[i].enabled);
    EXPECT_FALSE(all[i].configured);
    EXPECT_EQ(all[i].template_key, all[i].form_code + "_v1");
    EXPECT_EQ(all[i].template_name, "标准版");
  }
  // No organisation check: any id reads the defaults.
  EXPECT_EQ(uc_->Effective(ctx_, 999).size(), 14u);
  EXPECT_EQ(uc_->ActiveTemplate(ctx_, org_, " inspection_doc "), "inspection_doc_v1");
  // Codes are trimmed but not case-folded, so this spelling is unknown.
  EXPECT_EQ(KindOf([&] { uc_->EffectiveForForm(ctx_, org_, "Work_Log"); }), &kErrFormNotFound);
}

TEST_P(FormSettingsTest, FirstSaveOpensTheFormAndLocksItsTemplate) {
  EffectiveSetting s = uc_->Save(ctx_, org_, 42, "work_log", false, "");
  EXPECT_TRUE(s.configured);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.template_key, "work_log_v1");
  std::vector<OrgFormSetting> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].org_id, org_);
  EXPECT_EQ(rows[0].form_code, "work_log");
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_EQ(rows[0].template_key, "work_log_v1");
  EXPECT_EQ(rows[0].updated_by, std::optional<uint64_t>(42));

  // The stored key again (padded), and no key at all, are accepted; user 0 records none.
  s = uc_->Save(ctx_, org_, 0, " work_log ", true, " work_log_v1 ");
  EXPECT_TRUE(s.enabled);
  s = uc_->Save(ctx_, org_, 7, "work_log", false, "");
  EXPECT_FALSE(s.enabled);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].updated_by, std::optional<uint64_t>(7));
  uc_->Save(ctx_, org_, 0, "work_log", false, "");
  // A later save without a user clears the recorded 7 instead of keeping it.
  EXPECT_EQ(Rows()[0].updated_by, std::nullopt);

  // Another template after the first save is refused, and nothing changes.
  EXPECT_EQ(KindOf([&] { uc_->Save(ctx_, org_, 1, "work_log", true, "work_log_v2"); }),
            &kErrTemplateLocked);
  // The refused save asked for enabled, so a value still false shows that the switch was not
  // stored ahead of the template check.
  EXPECT_FALSE(Rows()[0].enabled);
  // Index 11 is the catalogue position of work_log, the one form with a row here, so moving it in
  // the catalogue breaks this line.
  EXPECT_EQ(uc_->Effective(ctx_, org_)[11].configured, true);
}

// The two cases with organisation 0 fix the order of checks: a required form switched off is
// reported before the missing organisation is.
TEST_P(FormSettingsTest, RefusalsWriteNothing) {
  struct Case {
    uint64_t org;
    std::string code;
    bool enabled;
    std::string key;
    const ErrorKind* want;
  } cases[] = {
      {org_, "project_application", false, "", &kErrRequiredForm},
      {0, "project_application", false, "", &kErrRequiredForm},  // before any database access
      {org_, "no_such_form", true, "", &kErrFormNotFound},
      {org_, "", true, "", &kErrFormNotFound},
      {0, "work_log", true, "", &kErrOrganizationNotFound},
      {org_ + 100, "work_log", true, "", &kErrOrganizationNotFound},
      {org_, "work_log", true, "project_goals_v1", &kErrTemplateUnavailable},
      {org_, "work_log", true, "nope", &kErrTemplateUnavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf([&] { uc_->Save(ctx_, c.org, 1, c.code, c.enabled, c.key); }), c.want)
        << c.code << " " << c.key;
  }
  // Checked once after all cases, so a row left by any one of them fails the test.
  EXPECT_TRUE(Rows().empty());
}

TEST_P(FormSettingsTest, RowsThatOtherVersionsLeftBehind) {
  // A required form stored off still reads on; a blank stored key takes the default on
  // the next save; a key the catalogue no longer has reads as the default.
  for (auto [code, enabled, key] :
       {std::tuple{"project_application", false, ""}, std::tuple{"project_budget", true, ""},
        std::tuple{"project_goals", true, "project_goals_v0"}}) {
    // Stored directly through the ORM, because Save would refuse or replace these values.
    OrgFormSetting r;
    r.org_id = org_;
    r.form_code = code;
    r.enabled = enabled;
    r.template_key = key;
    orm::Create(ctx_, *db_, r);
  }
  EffectiveSetting app = uc_->EffectiveForForm(ctx_, org_, "project_application");
  EXPECT_TRUE(app.enabled);
  EXPECT_EQ(app.template_key, "project_application_v1");
  EXPECT_EQ(uc_->EffectiveForForm(ctx_, org_, "project_goals").template_key, "project_goals_v1");

  EffectiveSetting budget = uc_->Save(ctx_, org_, 1, "project_budget", false, "");
  EXPECT_EQ(budget.template_key, "project_budget_v1");
  std::vector<OrgFormSetting> rows = Rows();
  // Index 1 is the second row inserted above, project_budget.
  EXPECT_EQ(rows[1].template_key, "project_budget_v1");
  // A blank stored key may still pick an available template once.
  orm::From<OrgFormSetting>(ctx_, *db_).Where("id = ?", rows[1].id).Updates({{"template_key", ""}});
  EXPECT_EQ(KindOf([&] { uc_->Save(ctx_, org_, 1, "project_budget", true, "nope"); }),
            &kErrTemplateUnavailable);
  EXPECT_EQ(uc_->Save(ctx_, org_, 1, "project_budget", true, "project_budget_v1").template_key,
            "project_budget_v1");
}

TEST_P(FormSettingsTest, ConcurrentFirstSavesLeaveOneRow) {
  if (GetParam().driver == "sqlite") GTEST_SKIP() << "one connection serialises everything";
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        // All threads name the same template, so a late one is not refused as locked. The enabled
        // flags differ, which leaves the final value to timing, so it is not asserted.
        EffectiveSetting s = uc_->Save(Ctx{}, org_, 1, "work_log", i % 2 == 0, "work_log_v1");
        if (s.configured) ++ok;
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the process, so it is turned into a
        // test failure here.
        ADD_FAILURE() << e.what();
      }
    });
  }
  // Joining comes before the checks because the threads use the counter and the fixture by
  // reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(Rows().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, FormSettingsTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::formconfigcrud

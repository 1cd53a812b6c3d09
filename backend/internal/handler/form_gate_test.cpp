#include "internal/handler/form_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/handler/gated_testing.hpp"
#include "internal/model/form_setting.hpp"

namespace tamrel::handler {
namespace {

using formconfigcrud::UseCase;

constexpr std::string_view kWorkLogOff =
    R"({"code":10003,"data":{},"message":"该公司未开通「工作日志」，暂不能操作"})";
constexpr std::string_view kFinalBudgetOff =
    R"({"code":10003,"data":{},"message":"该公司未开通「决算表」，暂不能操作"})";
// Has the same code, 10003, as the two replies above, so only the message tells a missing
// organisation from a form that is off.
constexpr std::string_view kForbidden = R"({"code":10003,"data":{},"message":"无访问权限"})";

class FormGateTest : public testing::GatedRoutesTest {
 protected:
  void SetUp() override {
    GatedRoutesTest::SetUp();
    db_->SetStatementHook([this](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
      // Matches on the table name, so writes to the table count as well as reads; a test sets the
      // counter to 0 right before the request it measures.
      if (f.Sql().find("org_form_settings") != std::string::npos) ++setting_reads_;
    });
    settings_ = std::make_unique<UseCase>(*db_);
    gate_ = std::make_unique<FormGate>(*settings_);
    org_ = AddOrg("甲公司");
    user_ = AddUser({}, {org_});
    loner_ = AddUser({}, {});

    // Stand-ins for the feature routes that will carry the gate.
    http::Group g = Gated();
    auto op = http::Step{"op", [](http::Context& c) { c.Text(200, "ran"); }};
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
      g.Handle(m, "/t/worklogs", {gate_->RequireWrite("work_log"), op});
      g.Handle(m, "/t/sheets/:sheetType", {gate_->RequireSheetTypeWrite("sheetType"), op});
    }
    g.POST("/t/projects", {gate_->RequireWrite("project_application"), op});
    // The code is outside the catalogue, which comes out only when a write arrives, not when the
    // step is built.
    g.POST("/t/misconfigured", {gate_->RequireWrite("no_such_form"), op});
    // A create handler: the gate, then the template for the new record.
    g.POST("/t/inspection", {gate_->RequireWrite("inspection_doc"),
                             {"create", [this](http::Context& c) {
                                // Repeats the check of the step before it on purpose: with
                                // ActiveTemplate this makes three lookups of one setting in a
                                // single request.
                                if (!gate_->Ensure(c, "inspection_doc")) return;
                                auto key = gate_->ActiveTemplate(c, "inspection_doc");
                                if (!key) return;
                                c.Text(200, *key);
                              }}});
  }

  http::testing::Result Req(const std::string& method, const std::string& path,
                            std::optional<uint64_t> user = std::nullopt) {
    return Do({.method = method, .target = "/api/v1" + path, .user = user.value_or(user_)});
  }

  // Writes the row without the use case, so it can hold a state that saving refuses, such as a
  // required form switched off.
  void Store(const std::string& code, bool enabled) {
    model::OrgFormSetting s;
    s.org_id = org_;
    s.form_code = code;
    s.enabled = enabled;
    s.template_key = code + "_v1";
    orm::Create(ctx_, *db_, s);
  }

  std::unique_ptr<UseCase> settings_;
  std::unique_ptr<FormGate> gate_;
  uint64_t org_ = 0, user_ = 0, loner_ = 0;
  std::atomic<int> setting_reads_{0};
};

TEST_F(FormGateTest, StepNamesOfTheRouteTable) {
  EXPECT_EQ(gate_->RequireWrite("work_log").name, "FormGate.RequireWrite(work_log)");
  EXPECT_EQ(gate_->RequireSheetTypeWrite("sheetType").name,
            "FormGate.RequireSheetTypeWrite(sheetType)");
}

TEST_F(FormGateTest, ADisabledFormRefusesWritesButNotReads) {
  EXPECT_EQ(Req("POST", "/t/worklogs").body, "ran");  // no row: on by default
  settings_->Save(ctx_, org_, user_, "work_log", false, "");
  for (const char* m : {"POST", "PUT", "DELETE"}) {
    auto res = Req(m, "/t/worklogs");
    EXPECT_EQ(res.status, 403) << m;
    EXPECT_EQ(res.body, kWorkLogOff) << m;
  }
  EXPECT_EQ(Req("GET", "/t/worklogs").body, "ran");
  // Only the status is compared, since a HEAD reply carries no body.
  EXPECT_EQ(Req("HEAD", "/t/worklogs").status, 200);
  settings_->Save(ctx_, org_, user_, "work_log", true, "");
  EXPECT_EQ(Req("POST", "/t/worklogs").body, "ran");
}

TEST_F(FormGateTest, SheetTypesAreMappedToTheirForms) {
  // The form code differs from the sheet type: "final_budget" in the path has to be mapped to
  // project_final_budget to find this row. "budget" runs because the row does not concern it.
  Store("project_final_budget", false);
  struct Case {
    std::string method, sheet;
    std::string body;
  } cases[] = {
      {"PUT", "final_budget", std::string(kFinalBudgetOff)},
      {"POST", "final_budget", std::string(kFinalBudgetOff)},
      {"GET", "final_budget", "ran"},
      {"PUT", "budget", "ran"},
      {"PUT", "final-budget", "ran"},  // no sheet type: the operation refuses it
      {"PUT", "Final_Budget", "ran"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Req(c.method, "/t/sheets/" + c.sheet).body, c.body) << c.method << " " << c.sheet;
  }
}

TEST_F(FormGateTest, RequiredFormsAlwaysPassAndOtherRefusals) {
  Store("project_application", false);
  // The stored row says off, yet the write runs, so the effective setting of a required form stays
  // enabled.
  EXPECT_EQ(Req("POST", "/t/projects").body, "ran");
  // No current organisation.
  auto res = Req("POST", "/t/worklogs", loner_);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, kForbidden);
  // Reads pass before the organisation is looked up, so the same user who was just refused a POST
  // gets through.
  EXPECT_EQ(Req("GET", "/t/worklogs", loner_).body, "ran");
  res = Req("POST", "/t/misconfigured");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"code":10004,"data":{},"message":"资源不存在"})");
  // Makes the next read of the setting fail. It comes last because the table is gone for the rest
  // of the test.
  db_->Exec(ctx_, "DROP TABLE org_form_settings");
  res = Req("POST", "/t/worklogs");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Envelope(res)["code"], 10005);
  // The database's own words (the table's name) stay in the statement log.
  EXPECT_EQ(Envelope(res)["message"], "数据库操作失败");
}

TEST_F(FormGateTest, GateAndTemplateReadTheSettingOnce) {
  setting_reads_ = 0;
  auto res = Req("POST", "/t/inspection");
  EXPECT_EQ(res.body, "inspection_doc_v1");
  // The step reads the setting, and the two calls in the handler find it in the request's store.
  EXPECT_EQ(setting_reads_.load(), 1);
  // Each request reads afresh: a change shows on the next request.
  settings_->Save(ctx_, org_, user_, "inspection_doc", false, "");
  // The save above works on the same table, so the counter is set back before the second request.
  setting_reads_ = 0;
  EXPECT_EQ(Req("POST", "/t/inspection").status, 403);
  EXPECT_EQ(setting_reads_.load(), 1);
}

TEST_F(FormGateTest, TemplateOfAnOrganisationIgnoresTheEnabledState) {
  settings_->Save(ctx_, org_, user_, "work_log", false, "");
  // The handler takes the organisation from the path and calls the gate directly, with no gate
  // step in front, so the disabled form does not stop it.
  Gated().GET("/t/template/:org", {{"op", [this](http::Context& c) {
                                      auto key = gate_->ActiveTemplateForOrg(
                                          c, std::stoull(std::string(c.Param("org"))), "work_log");
                                      if (key) c.Text(200, *key);
                                    }}});
  EXPECT_EQ(Req("GET", "/t/template/" + std::to_string(org_)).body, "work_log_v1");
  // No organisation has this id and no row exists for it, so the default key comes back instead of
  // an error.
  EXPECT_EQ(Req("GET", "/t/template/999").body, "work_log_v1");  // defaults
}

}  // namespace
}  // namespace tamrel::handler

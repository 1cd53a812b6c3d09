/*
 * Drives the form-settings routes through the real session gate on an in-memory database and
 * compares statuses and replies, often as whole bodies. The fixture registers the routes and
 * creates two organisations and three users; the tests then cover the defaults, saving with its
 * refusals, and the catalogue for a chosen organisation. Some rows are stored through the use case
 * directly, so that a reading route is tested without relying on the save route.
 */
#include "internal/handler/form_config_handler.hpp"

#include <gtest/gtest.h>

#include "internal/handler/gated_testing.hpp"
#include "internal/model/form_setting.hpp"

namespace tamrel::handler {
namespace {

namespace bj = boost::json;

class FormConfigHandlerTest : public testing::GatedRoutesTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: it opens the database and builds the auth and organisation
    // objects dereferenced below.
    GatedRoutesTest::SetUp();
    settings_ = std::make_unique<formconfigcrud::UseCase>(*db_);
    handler_ = std::make_unique<FormConfigHandler>(*settings_, *auth_, *orgs_);
    RegisterFormConfigRoutes(Gated(), *handler_);
    org_ = AddOrg("甲公司");
    other_ = AddOrg("乙公司");
    // Each user is short of something different: admin_ is no member of the second organisation,
    // clerk_ lacks system_config, and loner_ has the module but no organisation at all.
    admin_ = AddUser({"system_config"}, {org_});
    clerk_ = AddUser({"project"}, {org_});
    loner_ = AddUser({"system_config"}, {});
  }

  http::testing::Result Save(const std::string& code, const std::string& body,
                             std::optional<uint64_t> user = std::nullopt) {
    return Do({.method = "PUT",
               .target = "/api/v1/form-settings/" + code,
               .user = user.value_or(admin_),
               .body = body});
  }

  // Counts the rows of all organisations, so a row wrongly stored for other_ would show as well.
  int64_t Rows() { return orm::From<model::OrgFormSetting>(ctx_, *db_).Count(); }

  std::unique_ptr<formconfigcrud::UseCase> settings_;
  // Declared after settings_, and so destroyed before it, because the handler holds a reference to
  // the use case.
  std::unique_ptr<FormConfigHandler> handler_;
  uint64_t org_ = 0, other_ = 0, admin_ = 0, clerk_ = 0, loner_ = 0;
};

TEST_F(FormConfigHandlerTest, CurrentSettingsOfAnOrganisationWithoutRows) {
  auto res = Do({.target = "/api/v1/form-settings/current", .user = clerk_});
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object env = Envelope(res);
  EXPECT_EQ(env["code"], 0);
  bj::object data = env["data"].as_object();
  EXPECT_EQ(data["org_id"], org_);
  const bj::array& forms = data["forms"].as_array();
  // No row is stored at this point, so the 14 entries are built from defaults and not from the
  // table.
  ASSERT_EQ(forms.size(), 14u);
  for (const auto& f : forms) {
    const bj::object& o = f.as_object();
    const std::string code(o.at("form_code").as_string());
    EXPECT_EQ(o.at("enabled"), true) << code;
    // This member tells a default from a stored setting; it turns true once the form has been
    // saved, as the next test shows.
    EXPECT_EQ(o.at("configured"), false) << code;
    EXPECT_EQ(o.at("template_key"), bj::value(code + "_v1"));
    EXPECT_EQ(o.at("template_name"), "标准版");
    EXPECT_FALSE(o.contains("templates"));
  }
  EXPECT_EQ(forms[0].at("form_code"), "project_application");
  EXPECT_EQ(forms[0].at("required"), true);

  // With no membership there is no current organisation, so the handler's own check answers 403.
  res = Do({.target = "/api/v1/form-settings/current", .user = loner_});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"code":10003,"data":{},"message":"无访问权限"})");
}

TEST_F(FormConfigHandlerTest, SavingASettingAndItsRefusals) {
  // The body names no template, so the use case gets an empty key and the reply shows the default,
  // work_log_v1.
  auto res = Save("work_log", R"({"enabled":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object s = Envelope(res)["data"].as_object();
  EXPECT_EQ(s["form_code"], "work_log");
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["template_key"], "work_log_v1");
  auto row = orm::From<model::OrgFormSetting>(ctx_, *db_).First();
  EXPECT_EQ(row.updated_by, std::optional<uint64_t>(admin_));
  EXPECT_EQ(row.org_id, org_);

  // The cases stop at different points of Save. The first three are refused by the use case,
  // "no_such_form" by the catalogue lookup, the next three by BindSaveRequest and the one naming
  // other_ by the membership check. clerk_ fails on the module before anything else, and loner_
  // passes it but has no organisation to fall back on.
  struct Case {
    std::string code, body;
    std::optional<uint64_t> user;
    int status;
    std::string reply;
  } cases[] = {
      {"project_application",
       R"({"enabled":false})",
       {},
       400,
       R"({"code":10001,"data":{},"message":"该单据为必选单据，不能停用"})"},
      {"work_log",
       R"({"enabled":true,"template_key":"work_log_v2"})",
       {},
       400,
       R"({"code":10001,"data":{},"message":"模板已锁定，暂不支持更换"})"},
      {"project_goals",
       R"({"enabled":true,"template_key":"work_log_v1"})",
       {},
       400,
       R"({"code":10001,"data":{},"message":"模板不存在或不可用"})"},
      {"no_such_form",
       R"({"enabled":true})",
       {},
       404,
       R"({"code":10004,"data":{},"message":"资源不存在"})"},
      {"project_goals",
       R"({"enabled":"yes"})",
       {},
       400,
       R"({"code":10001,"data":{},"message":"参数错误"})"},
      {"project_goals",
       R"({"org_id":-1})",
       {},
       400,
       R"({"code":10001,"data":{},"message":"参数错误"})"},
      {"project_goals", "not json", {}, 400, R"({"code":10001,"data":{},"message":"参数错误"})"},
      {"project_goals",
       R"({"enabled":true,"org_id":)" + std::to_string(other_) + "}",
       {},
       403,
       R"({"code":10003,"data":{},"message":"无访问权限"})"},
      {"project_goals", R"({"enabled":true})", clerk_, 403,
       R"({"code":10003,"data":{},"message":"无访问权限"})"},
      // No current organisation and none named.
      {"project_goals", R"({"enabled":true})", loner_, 400,
       R"({"code":10001,"data":{},"message":"参数错误"})"},
  };
  for (const auto& c : cases) {
    auto r = Save(c.code, c.body, c.user);
    EXPECT_EQ(r.status, c.status) << c.code << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.code << " " << c.body;
  }
  // No refused save left a trace: the single row is from the first save, and it is still off
  // although the work_log_v2 case asked for enabled true.
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(orm::From<model::OrgFormSetting>(ctx_, *db_).First().enabled);

  // The stored key again is fine; a member may name its organisation explicitly.
  res = Save(" work_log ", R"({"enabled":true,"template_key":"work_log_v1","org_id":)" +
                               std::to_string(org_) + "}");
  // The spaces around work_log in the path are accepted, and naming org_ by its id passes the
  // membership check.
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Envelope(res)["data"].at("enabled"), true);
}

TEST_F(FormConfigHandlerTest, CatalogueWithTemplatesForAChosenOrganisation) {
  // Belongs to both organisations, so only the request decides which one is shown.
  uint64_t both = AddUser({"system_config"}, {org_, other_});
  // Stored for other_ alone, which makes forms[7] the mark that tells the two organisations apart:
  // off here, on for org_ further down.
  settings_->Save(ctx_, other_, both, "material_issue", false, "");

  auto res = Do({.target = "/api/v1/form-catalog?org_id=" + std::to_string(other_), .user = both});
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object data = Envelope(res)["data"].as_object();
  EXPECT_EQ(data["org_id"], other_);
  const bj::array& forms = data["forms"].as_array();
  ASSERT_EQ(forms.size(), 14u);
  EXPECT_EQ(forms[7].at("form_code"), "material_issue");
  EXPECT_EQ(forms[7].at("enabled"), false);
  // The item is the effective setting followed by the available templates.
  EXPECT_EQ(bj::serialize(forms[0]),
            R"({"form_code":"project_application","name":"立项申请表","category":"application",)"
            R"("required":true,"configured":false,"enabled":true,)"
            R"("template_key":"project_application_v1","template_name":"标准版",)"
            R"("default_template_key":"project_application_v1",)"
            R"("reports":["自研项目列表","仪表盘","立项报告自动带入"],)"
            R"("templates":[{"key":"project_application_v1","name":"标准版",)"
            R"("description":"当前系统标准版式。","available":true,"default":true}]})");

  // Without the parameter: the current organisation.
  res = Do({.target = "/api/v1/form-catalog", .user = both, .org = org_});
  // The X-Org-ID header makes org_ the current organisation, and material_issue is on there
  // because the row belongs to other_.
  EXPECT_EQ(Envelope(res)["data"].at("org_id"), org_);
  EXPECT_EQ(Envelope(res)["data"].at("forms").at(7).at("enabled"), true);

  // The first three queries fail in configOrgID without falling back to admin_'s own organisation.
  // The empty query does fall back, which gives 10001 for loner_, while clerk_ is refused earlier
  // for lacking the module.
  struct Case {
    std::string query;
    uint64_t user;
    std::string reply;
  } cases[] = {
      {"?org_id=abc", admin_, R"({"code":10001,"data":{},"message":"参数错误"})"},
      {"?org_id=0", admin_, R"({"code":10001,"data":{},"message":"参数错误"})"},
      {"?org_id=", admin_, R"({"code":10001,"data":{},"message":"参数错误"})"},
      {"?org_id=" + std::to_string(other_), admin_,
       R"({"code":10003,"data":{},"message":"无访问权限"})"},
      {"", loner_, R"({"code":10001,"data":{},"message":"参数错误"})"},
      {"", clerk_, R"({"code":10003,"data":{},"message":"无访问权限"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do({.target = "/api/v1/form-catalog" + c.query, .user = c.user}).body, c.reply)
        << c.query;
  }
  // Each %20 is decoded to a space, which configOrgID trims before parsing the number.
  EXPECT_EQ(Envelope(Do({.target = "/api/v1/form-catalog?org_id=%20" + std::to_string(org_) + "%20",
                         .user = admin_}))["code"],
            0);
}

}  // namespace
}  // namespace tamrel::handler

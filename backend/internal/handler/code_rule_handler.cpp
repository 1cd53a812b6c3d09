#include "internal/handler/code_rule_handler.hpp"

#include <boost/json.hpp>
#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/json/value.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::handler {
namespace {

using coderulecrud::CodeRuleInput;

// The body of create and update. biz_type and prefix must be non-empty texts, gen_mode
// exactly "seq" or "random"; the other members are optional (null counts as absent).
bool BindCodeRuleRequest(const http::Context& c, CodeRuleInput* in) {
  try {
    boost::json::value doc = json::Parse(c.BodyText());
    const boost::json::object* obj = doc.if_object();
    if (obj == nullptr) return false;
    auto text = [&](std::string_view name, std::string* out) {
      const boost::json::value* v = obj->if_contains(name);
      if (v == nullptr || v->is_null()) return true;
      if (!v->is_string()) return false;
      *out = std::string(v->get_string());
      return true;
    };
    if (!text("biz_type", &in->biz_type) || !text("prefix", &in->prefix) ||
        !text("date_format", &in->date_format) || !text("gen_mode", &in->gen_mode) ||
        !text("reset_cycle", &in->reset_cycle) || !text("remark", &in->remark)) {
      return false;
    }
    if (in->biz_type.empty() || in->prefix.empty()) return false;
    if (in->gen_mode != "seq" && in->gen_mode != "random") return false;
    if (const auto* v = obj->if_contains("serial_length"); v != nullptr && !v->is_null()) {
      if (v->is_int64()) {
        in->serial_length = v->get_int64();
      } else {
        return false;  // fractions and numbers beyond 64 bits are no length
      }
    }
    if (const auto* v = obj->if_contains("enabled"); v != nullptr && !v->is_null()) {
      if (!v->is_bool()) return false;
      in->enabled = v->get_bool();
    }
    return true;
  } catch (const std::exception&) {
    return false;  // not JSON, or over the route's limit
  }
}

void WriteRule(http::Context& c, const model::CodeRule& rule) {
  response::OK(c, [&](json::Writer& w) { orm::WriteJson(w, rule); });
}

}  // namespace

bool CodeRuleHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleMasterDataCodeRules);
}

void CodeRuleHandler::List(http::Context& c) {
  if (!allowed(c)) return;
  ucbase::ListQuery lq = parseList(c, kCodeRuleList);
  try {
    coderulecrud::CodeRulePage page = rules_.FindCodeRules(c.ctx(), middleware::OrgID(c), lq);
    response::List(
        c,
        [&](json::Writer& w) {
          w.BeginArray();
          for (const auto& r : page.items) orm::WriteJson(w, r);
          w.EndArray();
        },
        page.total);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

namespace {

// The rule of a create or update request, in the current organisation; answers 10001
// "参数错误" and gives false when the body does not bind.
bool BindRuleOfRequest(http::Context& c, CodeRuleInput* in) {
  if (!BindCodeRuleRequest(c, in)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return false;
  }
  in->org_id = middleware::OrgID(c);
  return true;
}

}  // namespace

void CodeRuleHandler::Import(http::Context& c) {
  if (!allowed(c)) return;
  importUpload up;
  if (!bindImportUpload(c, "请选择要导入的 xlsx 文件", &up)) return;
  try {
    coderulecrud::ImportCodeRulesResult r =
        rules_.ImportCodeRules(c.ctx(), {up.OrgID, up.FileName, std::move(up.Data)});
    response::OK(c, r);
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void CodeRuleHandler::Create(http::Context& c) {
  if (!allowed(c)) return;
  CodeRuleInput in;
  if (!BindRuleOfRequest(c, &in)) return;
  try {
    WriteRule(c, rules_.CreateCodeRule(c.ctx(), in));
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void CodeRuleHandler::Get(http::Context& c) {
  if (!allowed(c)) return;
  try {
    WriteRule(c, rules_.FindCodeRule(c.ctx(), middleware::OrgID(c), pathID(c)));
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeNotFound, e.what());
  }
}

void CodeRuleHandler::Update(http::Context& c) {
  if (!allowed(c)) return;
  CodeRuleInput in;
  if (!BindRuleOfRequest(c, &in)) return;
  try {
    WriteRule(c, rules_.UpdateCodeRule(c.ctx(), pathID(c), in));
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void CodeRuleHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  try {
    rules_.DeleteCodeRule(c.ctx(), middleware::OrgID(c), {pathID(c)});
    response::OK(c, [](json::Writer& w) { w.BeginObject().Member("deleted", true).EndObject(); });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void RegisterCodeRuleRoutes(const http::Group& gated, CodeRuleHandler& h) {
  const http::RouteOptions body{kCodeRuleBodyLimit};
  gated.GET("/code-rules", {{"CodeRuleHandler.List", [&h](http::Context& c) { h.List(c); }}});
  gated.POST("/code-rules/import",
             {{"CodeRuleHandler.Import", [&h](http::Context& c) { h.Import(c); }}},
             http::RouteOptions{kImportBodyLimit});
  gated.POST("/code-rules", {{"CodeRuleHandler.Create", [&h](http::Context& c) { h.Create(c); }}},
             body);
  gated.GET("/code-rules/:id", {{"CodeRuleHandler.Get", [&h](http::Context& c) { h.Get(c); }}});
  gated.PUT("/code-rules/:id",
            {{"CodeRuleHandler.Update", [&h](http::Context& c) { h.Update(c); }}}, body);
  gated.DELETE("/code-rules/:id",
               {{"CodeRuleHandler.Delete", [&h](http::Context& c) { h.Delete(c); }}});
}

}  // namespace tamrel::handler

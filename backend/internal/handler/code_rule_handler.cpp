/*
 * Serves the code rules: each handler checks the module, reads its request, calls the use case and
 * writes the reply. Reading needs the module key too, unlike in the catalogue handlers. Create and
 * Update share BindRuleOfRequest, so both accept the same body. When a check or a binding step
 * gives false, the handler returns at once without a reply of its own. What the use case throws is
 * turned into a reply by the handler's own catch.
 */
#include "internal/handler/code_rule_handler.hpp"

#include <boost/json.hpp>
#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::handler {
namespace {

using coderulecrud::CodeRuleInput;

// The body of create and update. biz_type and prefix must be non-empty texts, gen_mode
// exactly "seq" or "random"; the other members are optional (null counts as absent).
bool BindCodeRuleRequest(const http::Context& c, CodeRuleInput* in) {
  // parseObject is used and not bindObject, because nothing is answered here: BindRuleOfRequest
  // sends one reply for every way this can fail.
  boost::json::object o;
  try {
    if (!parseObject(c.BodyText(), &o)) return false;
  } catch (const std::exception&) {
    return false;  // over the route's limit
  }
  // The chain stops at the first member that fails, leaving the earlier ones already stored, so
  // `in` is of no use after false. The gen_mode test must come after its read. An absent gen_mode
  // keeps the input's initial value, which then has to pass the same test; "SEQ" does not pass.
  return requireText(o, "biz_type", &in->biz_type) && requireText(o, "prefix", &in->prefix) &&
         readText(o, "date_format", &in->date_format) && readText(o, "gen_mode", &in->gen_mode) &&
         readText(o, "reset_cycle", &in->reset_cycle) && readText(o, "remark", &in->remark) &&
         (in->gen_mode == "seq" || in->gen_mode == "random") &&
         // fractions and numbers beyond 64 bits are no length
         readInt(o, "serial_length", &in->serial_length) && readBool(o, "enabled", &in->enabled);
}

// Create, Get and Update all reply through this, and List writes its elements with the same
// orm::WriteJson, so a rule looks alike in all four.
void WriteRule(http::Context& c, const model::CodeRule& rule) {
  response::OK(c, [&](json::Writer& w) { orm::WriteJson(w, rule); });
}

}  // namespace

// Each handler calls this first, so a refused user's body is not even parsed.
bool CodeRuleHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleMasterDataCodeRules);
}

void CodeRuleHandler::List(http::Context& c) {
  if (!allowed(c)) return;
  ucbase::ListQuery lq;
  if (!readList(c, kCodeRuleList, &lq)) return;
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
    // The query has already passed readList, so an error here is not put down to the request.
    response::FailInternal(c, e);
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
  // Taken from the session after binding; the body has no member for the organisation.
  in->org_id = middleware::OrgID(c);
  return true;
}

}  // namespace

void CodeRuleHandler::Import(http::Context& c) {
  if (!allowed(c)) return;
  importUpload up;
  if (!bindImportUpload(c, "请选择要导入的 xlsx 文件", &up)) return;
  try {
    // The file's bytes are moved into the call, so `up.Data` must not be read afterwards.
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
    // The use case runs before WriteRule is entered, so if it throws, no reply has been started
    // and the catch can write the error.
    WriteRule(c, rules_.CreateCodeRule(c.ctx(), in));
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void CodeRuleHandler::Get(http::Context& c) {
  if (!allowed(c)) return;
  try {
    // Errors here go to FailError with the not-found code, while the writing handlers leave the
    // choice of code to failUsecase.
    WriteRule(c, rules_.FindCodeRule(c.ctx(), middleware::OrgID(c), pathID(c)));
  } catch (const std::exception& e) {
    response::FailError(c, constants::kCodeNotFound, e);
  }
}

void CodeRuleHandler::Update(http::Context& c) {
  if (!allowed(c)) return;
  CodeRuleInput in;
  if (!BindRuleOfRequest(c, &in)) return;
  try {
    // The id comes from the path and the organisation travels inside `in`. The body binds as for
    // Create, so one that holds only a remark is refused for want of biz_type and prefix.
    WriteRule(c, rules_.UpdateCodeRule(c.ctx(), pathID(c), in));
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void CodeRuleHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  try {
    // An id that names no rule of the organisation: 10004 (without one, the delete's own
    // refusal).
    if (middleware::OrgID(c)) rules_.FindCodeRule(c.ctx(), middleware::OrgID(c), pathID(c));
    // The use case takes a list of ids, and this route gives it one. If the lookup above throws,
    // this line is not reached.
    rules_.DeleteCodeRule(c.ctx(), middleware::OrgID(c), {pathID(c)});
    response::OK(c, [](json::Writer& w) { w.BeginObject().Member("deleted", true).EndObject(); });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

// The routes hold `h` by reference, so it must outlive them. No POST route takes an :id, so
// "import" cannot be mistaken for one.
void RegisterCodeRuleRoutes(const http::Group& gated, CodeRuleHandler& h) {
  // Shared by Create and Update; the import route has its own limit because it carries a whole
  // workbook.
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

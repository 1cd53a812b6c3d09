/*
 * Serves the list of account subjects and the creation of one subject over HTTP, scoped to the
 * caller's organisation. Create runs its checks in a fixed order (module, organisation, body,
 * fields) and calls the use case only when all have passed. Exceptions of the use case are caught
 * in the handlers and turned into internal-error replies.
 */
#include "internal/handler/account_subject_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {

void AccountSubjectHandler::List(http::Context& c) {
  try {
    // The organisation is passed on as an optional, so a caller without one is not refused here,
    // unlike in Create.
    response::OK(c, subjects_.FindAccountSubjects(c.ctx(), middleware::OrgID(c)));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void AccountSubjectHandler::Create(http::Context& c) {
  if (!requireModule(c, auth_, middleware::UserID(c), constants::kModuleFinance)) return;
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  boost::json::object o;
  if (!bindObject(c, &o)) return;
  accountsubjectcrud::AccountSubjectInput in;
  int64_t level = 0;
  // The level is read as 64 bits and bounded to one million either way before it is narrowed to
  // int, so the cast below cannot change its value.
  if (!requireText(o, "code", &in.code) || !requireText(o, "name", &in.name) ||
      !readID(o, "parent_id", &in.parent_id) || !readInt(o, "level", &level) ||
      level > 1000000 || level < -1000000) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  in.level = static_cast<int>(level);
  in.org_id = org;
  // User id 0 means that no user is known; the creator then stays unset instead of being stored as
  // 0.
  if (uint64_t user = middleware::UserID(c); user != 0) in.creator_user_id = user;
  try {
    response::OK(c, subjects_.CreateAccountSubject(c.ctx(), in));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void RegisterAccountSubjectRoutes(const http::Group& gated, AccountSubjectHandler& h) {
  gated.GET("/account-subjects", {{"AccountSubjectHandler.List", [&h](http::Context& c) { h.List(c); }}});
  gated.POST("/account-subjects",
             {{"AccountSubjectHandler.Create", [&h](http::Context& c) { h.Create(c); }}},
             http::RouteOptions{kJSONBodyLimit});
}

}  // namespace tamrel::handler

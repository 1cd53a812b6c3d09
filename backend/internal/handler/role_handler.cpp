/*
 * Answers the role requests along one path: the permission gate runs first, then the query or body
 * is read, then the role use case is called and its result or exception becomes the reply. The
 * gate and the readers return false when the request must stop, and the handler then returns
 * without calling the use case. Create and Update share one body reader, and RegisterRoleRoutes
 * ties the member functions to their addresses.
 */
#include "internal/handler/role_handler.hpp"

#include <boost/json.hpp>

#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {
namespace {

bool requireRoleAdmin(http::Context& c, authn::UseCase& auth) {
  return requireModule(c, auth, middleware::UserID(c), "permission_management");
}

// roleReq: "name" required; "permissions" a list of {"module","enabled"}.
bool BindRole(http::Context& c, rolecrud::RoleInput* in) {
  boost::json::object body;
  if (!bindObject(c, &body)) return false;
  bool ok = requireText(body, "name", &in->name);
  // A missing or null list leaves the permissions empty and is accepted; a bad name skips this
  // block.
  if (const boost::json::value* v = body.if_contains("permissions"); ok && v && !v->is_null()) {
    const boost::json::array* items = v->if_array();
    // A value that is present but no array, such as a string, refuses the body.
    ok = items != nullptr;
    // Stops at the first bad item. Items read before it stay in the output, so callers must drop
    // it when false is returned.
    for (size_t i = 0; ok && i < items->size(); ++i) {
      const boost::json::object* item = (*items)[i].if_object();
      model::RoleModulePermission p;
      ok = item != nullptr && readText(*item, "module", &p.module) &&
           readBool(*item, "enabled", &p.enabled);
      if (ok) in->permissions.push_back(std::move(p));
    }
  }
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

}  // namespace

void RoleHandler::List(http::Context& c) {
  if (!requireRoleAdmin(c, auth_)) return;
  ucbase::ListQuery lq;
  if (!readList(c, kRoleList, &lq)) return;
  replyList(c, [&](int64_t* total) { return roles_.FindRoles(c.ctx(), lq, total); });
}

void RoleHandler::Get(http::Context& c) {
  if (!requireRoleAdmin(c, auth_)) return;
  try {
    response::OK(c, roles_.FindRole(c.ctx(), pathID(c)));
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeRoleNotFound);
  }
}

void RoleHandler::Create(http::Context& c) {
  if (!requireRoleAdmin(c, auth_)) return;
  rolecrud::RoleInput in;
  if (!BindRole(c, &in)) return;
  replyWith(c, [&] { return roles_.CreateRole(c.ctx(), in); });
}

void RoleHandler::Update(http::Context& c) {
  if (!requireRoleAdmin(c, auth_)) return;
  rolecrud::RoleInput in;
  if (!BindRole(c, &in)) return;
  try {
    response::OK(c, roles_.UpdateRole(c.ctx(), pathID(c), in));
  } catch (const std::exception& e) {
    // The not-found reply is tried first; when it does not apply it returns false and the general
    // mapping answers, so one reply is sent.
    if (!failNotFound(c, e, constants::kCodeRoleNotFound)) failUsecase(c, e);
  }
}

void RoleHandler::Delete(http::Context& c) {
  if (!requireRoleAdmin(c, auth_)) return;
  try {
    roles_.FindRole(c.ctx(), pathID(c));  // an unknown id answers as its read does
    // The use case deletes a list of ids, hence the braces around the single one.
    roles_.DeleteRole(c.ctx(), {pathID(c)});
    replyDeleted(c);
  } catch (const std::exception& e) {
    if (!failNotFound(c, e, constants::kCodeRoleNotFound)) failUsecase(c, e);
  }
}

void RoleHandler::SetUsers(http::Context& c) {
  if (!requireRoleAdmin(c, auth_)) return;
  std::vector<uint64_t> ids;
  // The body is read before the role is looked up, so a malformed list is refused without a
  // lookup.
  if (!bindIDList(c, "user_ids", &ids)) return;
  try {
    roles_.FindRole(c.ctx(), pathID(c));  // no links to a role that does not exist
    roles_.SetUsers(c.ctx(), pathID(c), ids);
    replyOK(c);
  } catch (const std::exception& e) {
    if (!failNotFound(c, e, constants::kCodeRoleNotFound)) failUsecase(c, e);
  }
}

void RegisterRoleRoutes(const http::Group& gated, RoleHandler& h) {
  const http::RouteOptions json{.body_limit = kJSONBodyLimit};
  // Turns a member function into a route handler. The pointer is copied, but the handler object is
  // held by reference and must outlive the routes.
  auto op = [&h](void (RoleHandler::*fn)(http::Context&)) {
    return [&h, fn](http::Context& c) { (h.*fn)(c); };
  };
  gated.GET("/roles", {{"RoleHandler.List", op(&RoleHandler::List)}}, json);
  gated.GET("/roles/:id", {{"RoleHandler.Get", op(&RoleHandler::Get)}}, json);
  gated.POST("/roles", {{"RoleHandler.Create", op(&RoleHandler::Create)}}, json);
  gated.PUT("/roles/:id", {{"RoleHandler.Update", op(&RoleHandler::Update)}}, json);
  gated.DELETE("/roles/:id", {{"RoleHandler.Delete", op(&RoleHandler::Delete)}}, json);
  gated.PUT("/roles/:id/users", {{"RoleHandler.SetUsers", op(&RoleHandler::SetUsers)}}, json);
}

}  // namespace tamrel::handler

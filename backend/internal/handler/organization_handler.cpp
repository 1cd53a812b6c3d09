/*
 * Serves the organisation register and the assignment of users to an organisation. Apart from the
 * list, each operation first passes requireSystemConfig, then binds its body if it has one, and
 * only then calls the use case. A missing organisation gets its own code, and other failures of
 * the writes by id go through failUsecase.
 */
#include "internal/handler/organization_handler.hpp"

#include <boost/json.hpp>

#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {
namespace {

// orgCreateReq / orgUpdateReq: "name" required, the other fields optional texts.
bool BindProfile(http::Context& c, organizationcrud::OrganizationProfileInput* in) {
  boost::json::object body;
  if (!bindObject(c, &body)) return false;
  // The chain stops at the first field that does not bind, so `in` may be partly filled when the
  // request is refused; callers drop it.
  if (requireText(body, "name", &in->name) && readText(body, "credit_code", &in->credit_code) &&
      readText(body, "province", &in->province) && readText(body, "city", &in->city) &&
      readText(body, "district", &in->district) && readText(body, "address", &in->address)) {
    return true;
  }
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

}  // namespace

void OrganizationHandler::List(http::Context& c) {
  ucbase::ListQuery lq;
  if (!readList(c, kOrganizationList, &lq)) return;
  // The callback receives the address of the total, so the use case can report the full count
  // beside the page of items.
  replyList(c, [&](int64_t* total) { return orgs_.FindOrganizations(c.ctx(), lq, total); });
}

void OrganizationHandler::Get(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  try {
    response::OK(c, orgs_.FindOrganization(c.ctx(), pathID(c)));
  } catch (const std::exception&) {
    // Whatever the read throws is answered with this one code, and the exception's text is not
    // passed on.
    response::Fail(c, constants::kCodeOrgNotFound);
  }
}

void OrganizationHandler::Create(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  organizationcrud::OrganizationProfileInput in;
  if (!BindProfile(c, &in)) return;
  replyWith(c, [&] { return orgs_.CreateOrganization(c.ctx(), in); });
}

void OrganizationHandler::Update(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  organizationcrud::OrganizationProfileInput in;
  if (!BindProfile(c, &in)) return;
  try {
    response::OK(c, orgs_.UpdateOrganization(c.ctx(), pathID(c), in));
  } catch (const std::exception& e) {
    // failNotFound gives true when it has answered the request; the general mapping must run only
    // if it has not, or the request would be answered twice.
    if (!failNotFound(c, e, constants::kCodeOrgNotFound)) failUsecase(c, e);
  }
}

void OrganizationHandler::Delete(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  try {
    orgs_.FindOrganization(c.ctx(), pathID(c));  // an unknown id answers as its read does
    // The use case takes a list of ids, here just the one from the path, and is not reached when
    // the lookup above throws.
    orgs_.DeleteOrganization(c.ctx(), {pathID(c)});
    replyDeleted(c);
  } catch (const std::exception& e) {
    if (!failNotFound(c, e, constants::kCodeOrgNotFound)) failUsecase(c, e);
  }
}

void OrganizationHandler::SetUsers(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  std::vector<uint64_t> ids;
  // The list is bound before the organisation is looked up, so a malformed body is refused without
  // a query.
  if (!bindIDList(c, "user_ids", &ids)) return;
  try {
    orgs_.FindOrganization(c.ctx(), pathID(c));  // no links to an organisation that does not exist
    orgs_.SetUsers(c.ctx(), pathID(c), ids);
    replyOK(c);
  } catch (const std::exception& e) {
    if (!failNotFound(c, e, constants::kCodeOrgNotFound)) failUsecase(c, e);
  }
}

void RegisterOrganizationRoutes(const http::Group& gated, OrganizationHandler& h) {
  const http::RouteOptions json{.body_limit = kJSONBodyLimit};
  // `fn` is copied into the callback but `h` is referenced, so the handler must live as long as
  // the routes.
  auto op = [&h](void (OrganizationHandler::*fn)(http::Context&)) {
    return [&h, fn](http::Context& c) { (h.*fn)(c); };
  };
  gated.GET("/organizations", {{"OrganizationHandler.List", op(&OrganizationHandler::List)}}, json);
  gated.GET("/organizations/:id", {{"OrganizationHandler.Get", op(&OrganizationHandler::Get)}},
            json);
  gated.POST("/organizations", {{"OrganizationHandler.Create", op(&OrganizationHandler::Create)}},
             json);
  gated.PUT("/organizations/:id",
            {{"OrganizationHandler.Update", op(&OrganizationHandler::Update)}}, json);
  gated.DELETE("/organizations/:id",
               {{"OrganizationHandler.Delete", op(&OrganizationHandler::Delete)}}, json);
  gated.PUT("/organizations/:id/users",
            {{"OrganizationHandler.SetUsers", op(&OrganizationHandler::SetUsers)}}, json);
}

}  // namespace tamrel::handler

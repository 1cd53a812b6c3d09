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
  ucbase::ListQuery lq = parseList(c, kOrganizationList);
  try {
    int64_t total = 0;
    auto items = orgs_.FindOrganizations(c.ctx(), lq, &total);
    response::List(c, items, total);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

void OrganizationHandler::Get(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  try {
    response::OK(c, orgs_.FindOrganization(c.ctx(), pathID(c)));
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeOrgNotFound);
  }
}

void OrganizationHandler::Create(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  organizationcrud::OrganizationProfileInput in;
  if (!BindProfile(c, &in)) return;
  try {
    response::OK(c, orgs_.CreateOrganization(c.ctx(), in));
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

void OrganizationHandler::Update(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  organizationcrud::OrganizationProfileInput in;
  if (!BindProfile(c, &in)) return;
  try {
    response::OK(c, orgs_.UpdateOrganization(c.ctx(), pathID(c), in));
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

void OrganizationHandler::Delete(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  try {
    orgs_.DeleteOrganization(c.ctx(), {pathID(c)});
    response::OK(c, [](json::Writer& w) { w.BeginObject().Member("deleted", true).EndObject(); });
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

void OrganizationHandler::SetUsers(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  boost::json::object body;
  if (!bindObject(c, &body)) return;
  std::vector<uint64_t> ids;
  if (!readIDs(body, "user_ids", &ids)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    orgs_.SetUsers(c.ctx(), pathID(c), ids);
    response::OK(c, [](json::Writer& w) { w.BeginObject().Member("ok", true).EndObject(); });
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

void RegisterOrganizationRoutes(const http::Group& gated, OrganizationHandler& h) {
  const http::RouteOptions json{.body_limit = kJSONBodyLimit};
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

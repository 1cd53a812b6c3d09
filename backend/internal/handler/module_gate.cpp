/*
 * Guards operations by module key or by organisation membership, answering the request itself on
 * each refusal so that the caller only has to return.
 */
#include "internal/handler/module_gate.hpp"

#include "internal/constants/type.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {

bool requireModule(http::Context& c, authn::UseCase& auth, uint64_t user_id, std::string_view key) {
  bool has = false;
  try {
    has = auth.HasModule(c.ctx(), user_id, key);
  } catch (const std::exception& e) {
    // A failed lookup counts as a refusal: access is not granted when the grants cannot be read.
    response::FailInternal(c, e);
    return false;
  }
  if (!has) response::Fail(c, constants::kCodeForbidden);
  return has;
}

bool requireSystemConfig(http::Context& c, authn::UseCase& auth) {
  return requireModule(c, auth, middleware::UserID(c), constants::kModuleSystemConfig);
}

bool requireOrgMember(http::Context& c, middleware::OrganizationLookup& orgs, uint64_t org_id) {
  // The current organisation is compared first, which spares the usual request a database query.
  if (middleware::OrgID(c) == org_id) return true;
  std::vector<model::Organization> mine;
  try {
    mine = orgs.ListByUserID(c.ctx(), middleware::UserID(c));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return false;
  }
  for (const auto& o : mine) {
    if (o.id == org_id) return true;
  }
  response::Fail(c, constants::kCodeForbidden);
  return false;
}

}  // namespace tamrel::handler

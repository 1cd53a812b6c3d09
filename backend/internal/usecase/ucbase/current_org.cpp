/*
 * Reads a user's organisations through their memberships, then picks the one a request works in.
 */
#include "internal/usecase/ucbase/current_org.hpp"

#include "platform/orm/query.hpp"

namespace tamrel::ucbase {

std::vector<model::Organization> ListByUserID(const Ctx& ctx, sql::Executor& ex, uint64_t user_id) {
  // The filter on the joined table drops organisations without a membership row, so this LEFT JOIN
  // behaves as an inner one.
  return orm::From<model::Organization>(ctx, ex)
      .Joins("LEFT JOIN organization_users ON organization_users.org_id = organizations.id")
      .Where("organization_users.user_id = ?", user_id)
      .Order("organizations.id asc")
      .Find();
}

std::optional<model::Organization> CurrentOf(const std::vector<model::Organization>& orgs,
                                             std::optional<uint64_t> requested_org_id) {
  // Must precede front(), which is undefined on an empty vector.
  if (orgs.empty()) return std::nullopt;
  if (!requested_org_id) return orgs.front();
  for (const auto& org : orgs) {
    if (org.id == *requested_org_id) return org;
  }
  // With organisations 3 and 8, a request for 5 ends here instead of falling back to 3.
  throw Error(kErrNoOrganizationAccess);
}

std::optional<model::Organization> ResolveCurrentForUser(const Ctx& ctx, sql::Executor& ex,
                                                         uint64_t user_id,
                                                         std::optional<uint64_t> requested_org_id) {
  return CurrentOf(ListByUserID(ctx, ex, user_id), requested_org_id);
}

}  // namespace tamrel::ucbase

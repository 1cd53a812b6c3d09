#pragma once
// A user's organisations and the current organisation of a request. The session gate,
// the "me" reply and the organisation-member check call these on every request that
// needs them, before any administration route exists, so they live in the shared
// toolkit; the organisation use case offers them as its own operations.
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/model/identity.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {

// The requested organisation is not one of the user's.
inline const ErrorKind kErrNoOrganizationAccess{"无访问权限"};

// The organisations the user belongs to, by id ascending.
std::vector<model::Organization> ListByUserID(const Ctx& ctx, sql::Executor& ex, uint64_t user_id);

// The current organisation: none for a user without memberships, whatever was
// requested; the requested one when the user belongs to it (kErrNoOrganizationAccess
// when not); otherwise the user's organisation with the lowest id. Database errors
// propagate.
// The same rule on a list already read: `orgs` are the user's organisations by id
// ascending (the chosen one is copied out of it).
std::optional<model::Organization> CurrentOf(const std::vector<model::Organization>& orgs,
                                             std::optional<uint64_t> requested_org_id);

std::optional<model::Organization> ResolveCurrentForUser(const Ctx& ctx, sql::Executor& ex,
                                                         uint64_t user_id,
                                                         std::optional<uint64_t> requested_org_id);

}  // namespace tamrel::ucbase

#pragma once
// Checks that operations make before they work, beyond a valid session: that the user's
// roles grant a module key, and that an organisation named by the request is one of the
// session user's. On refusal a check has answered the request and gives false; the
// operation then returns at once.
#include <cstdint>
#include <string_view>

#include "internal/middleware/auth.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"

namespace tamrel::handler {

// True when the user holds `key`. A failing lookup answers 10005 with its text (an
// unknown user: "record not found"); a missing key answers 10003 "无访问权限".
bool requireModule(http::Context& c, authn::UseCase& auth, uint64_t user_id, std::string_view key);

// requireModule for the session user and system_config.
bool requireSystemConfig(http::Context& c, authn::UseCase& auth);

// True when `org_id` is the request's current organisation (no query) or another of the
// session user's organisations; 10003 otherwise, 10005 with its text when the lookup
// fails.
bool requireOrgMember(http::Context& c, middleware::OrganizationLookup& orgs, uint64_t org_id);

}  // namespace tamrel::handler

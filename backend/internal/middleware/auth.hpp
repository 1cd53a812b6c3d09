#pragma once
// The session gate: stands in front of every gated route under "/api/v1". It checks the
// bearer token through the session validator, holds users who must change their password
// to the two routes that let them do so, and resolves the current organisation from the
// optional "X-Org-ID" header. Behind it the request store holds "userID" and, when the
// user has a current organisation, "orgID" (both uint64_t), and the request's Ctx carries
// the same two values. The user's record and organisations, read for the check, stay in
// the request store for the operations behind the gate (never beyond the request).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/identity.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/http/context.hpp"

namespace tamrel::middleware {

// Every token or user that is not acceptable; validators may wrap it. Any other error
// of a validator is a failure of the check itself.
inline const ErrorKind kErrSessionInvalid{"session invalid"};

// A successful token check.
struct Session {
  uint64_t user_id = 0;
  bool must_change_password = false;

  bool operator==(const Session&) const = default;
};

// What the gate needs of authentication.
class SessionValidator {
 public:
  virtual ~SessionValidator() = default;
  // The session of `token`; throws an Error wrapping kErrSessionInvalid for a token or
  // user that is not acceptable, any other error when the check itself fails.
  virtual Session ValidateSession(const Ctx& ctx, std::string_view token) = 0;
  // The same check, also giving the user's record as the check read it (every column
  // but the password hash and the signature image) when the validator reads one, so
  // that the request need not read it again. The default reads none: `*user` is left
  // as it is.
  virtual Session ValidateSessionReading(const Ctx& ctx, std::string_view token,
                                         std::optional<model::User>* user) {
    (void)user;
    return ValidateSession(ctx, token);
  }
};

// What the gate, the "me" reply and the organisation-member check need of the
// organisation use case: the user's memberships.
class OrganizationLookup {
 public:
  virtual ~OrganizationLookup() = default;
  // The organisations the user belongs to, by id ascending.
  virtual std::vector<model::Organization> ListByUserID(const Ctx& ctx, uint64_t user_id) = 0;
  // The current organisation: none for a user without memberships (whatever was
  // requested), the requested one when the user belongs to it, else the first one.
  // Throws Error(ucbase::kErrNoOrganizationAccess) for a requested organisation that is
  // not the user's; database errors propagate.
  virtual std::optional<model::Organization> ResolveCurrentForUser(
      const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> requested) = 0;
};

// The request-store keys the gate fills.
inline constexpr std::string_view kUserIDKey = "userID";
inline constexpr std::string_view kOrgIDKey = "orgID";
// What the gate read on the way, kept for this request only: the session user's record
// as the validator read it (model::User, when the validator gives it) and the user's
// organisations by id ascending (std::vector<model::Organization>).
inline constexpr std::string_view kSessionUserKey = "sessionUser";
inline constexpr std::string_view kOrganizationsKey = "organizations";

// The routes (method, a space, the full pattern) that a user who must change the
// password may still call.
const std::vector<std::string>& PasswordChangeAllowList();

// The gate step.
http::Step Auth(SessionValidator& sessions, OrganizationLookup& orgs);

// The current organisation of the request: none when "orgID" is unset or holds anything
// but a uint64_t.
std::optional<uint64_t> OrgID(const http::Context& c);
// The session user: "userID", 0 when absent.
uint64_t UserID(const http::Context& c);
// The session user's record and organisations as the gate read them for this request;
// null when the gate did not keep them.
const model::User* SessionUser(const http::Context& c);
const std::vector<model::Organization>* Organizations(const http::Context& c);

// The value of "X-Org-ID": none when it is blank after trimming, else the decimal id;
// false for anything but digits within 64 bits.
bool ParseOrgHeader(std::string_view header, std::optional<uint64_t>* out);

}  // namespace tamrel::middleware

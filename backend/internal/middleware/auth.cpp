#include "internal/middleware/auth.hpp"

#include <algorithm>

#include "internal/constants/errcode.hpp"
#include "internal/logger/logger.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/ucbase/current_org.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::middleware {
namespace {

constexpr std::string_view kBearer = "Bearer ";

void Refuse(http::Context& c, constants::ErrCode code, std::string_view message) {
  response::FailMsg(c, code, message);
  c.Abort();
}

// The one refusal that needs nothing but the headers: no bearer token at all.
bool MissingToken(std::string_view authorization) {
  return authorization.substr(0, kBearer.size()) != kBearer;
}

bool Allowed(const http::Context& c) {
  std::string key = c.method() + " " + c.route();
  const auto& list = PasswordChangeAllowList();
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

const std::vector<std::string>& PasswordChangeAllowList() {
  static const std::vector<std::string> list = {"GET /api/v1/auth/me",
                                                "PUT /api/v1/auth/me/password"};
  return list;
}

bool ParseOrgHeader(std::string_view header, std::optional<uint64_t>* out) {
  std::string_view v = utils::TrimSpace(header);
  if (v.empty()) {
    *out = std::nullopt;
    return true;
  }
  try {
    *out = utils::ParseUint(v);
    return true;
  } catch (const Error&) {
    return false;
  }
}

http::Step Auth(SessionValidator& sessions, OrganizationLookup& orgs) {
  return http::Step{
      "Auth", [&sessions, &orgs](http::Context& c) {
        std::string_view header = c.Header("Authorization");
        if (MissingToken(header)) {
          return Refuse(c, constants::kCodeTokenMissing, "未登录");
        }
        std::string_view token = header.substr(kBearer.size());

        Session session;
        std::optional<model::User> user;
        try {
          session = sessions.ValidateSessionReading(c.ctx(), token, &user);
        } catch (const std::exception& e) {
          if (errors::Is(e, kErrSessionInvalid)) {
            return Refuse(c, constants::kCodeTokenExpired, "登录已失效");
          }
          logger::FromContext(c.ctx()).Error("session check failed", {logger::Err(e)});
          return Refuse(c, constants::kCodeInternal, "会话校验失败");
        }

        // A streamed reply whose session ends (its user disabled or deleted, its password
        // changed) is cut off, or refused while it waits for a place. Holding two
        // references, the maker costs no allocation on the many requests that never
        // stream; the check it makes holds the token itself, as it is asked on the
        // transport's timer, perhaps after the handler returned.
        c.SetStreamCheck([&sessions, &c]() -> std::function<bool()> {
          return [&sessions, token = std::string(c.Header("Authorization").substr(kBearer.size())),
                  trace = c.ctx().trace_id] {
            Ctx ctx;
            ctx.trace_id = trace;
            try {
              sessions.ValidateSession(ctx, token);
            } catch (const std::exception& e) {
              if (errors::Is(e, kErrSessionInvalid)) return false;
              throw;  // a failing check cuts nothing
            }
            return true;
          };
        });
        if (session.must_change_password && !Allowed(c)) {
          const auto code = constants::kCodeMustChangePassword;
          return Refuse(c, code, code.Message());
        }
        c.Set(std::string(kUserIDKey), session.user_id);
        c.ctx().user_id = session.user_id;
        if (user && user->id == session.user_id) {
          c.Set(std::string(kSessionUserKey), std::move(*user));
        }

        std::optional<uint64_t> requested;
        if (!ParseOrgHeader(c.Header("X-Org-ID"), &requested)) {
          return Refuse(c, constants::kCodeInvalidParams, "组织参数错误");
        }
        // The rule of ResolveCurrentForUser on one read of the memberships, which the
        // request keeps for the operations that list them again ("me").
        std::optional<model::Organization> current;
        try {
          std::vector<model::Organization> mine = orgs.ListByUserID(c.ctx(), session.user_id);
          current = ucbase::CurrentOf(mine, requested);
          c.Set(std::string(kOrganizationsKey), std::move(mine));
        } catch (const std::exception& e) {
          if (errors::Is(e, ucbase::kErrNoOrganizationAccess)) {
            const auto code = constants::kCodeForbidden;
            return Refuse(c, code, code.Message());
          }
          logger::FromContext(c.ctx()).Error("organization lookup failed", {logger::Err(e)});
          return Refuse(c, constants::kCodeInternal, "组织解析失败");
        }
        if (current) {
          c.Set(std::string(kOrgIDKey), current->id);
          c.ctx().org_id = current->id;
        }
      },
      [](const http::Headers& h) { return MissingToken(h.Get("Authorization")); }};
}

std::optional<uint64_t> OrgID(const http::Context& c) {
  if (const uint64_t* id = c.GetAs<uint64_t>(kOrgIDKey)) return *id;
  return std::nullopt;
}

uint64_t UserID(const http::Context& c) {
  const uint64_t* id = c.GetAs<uint64_t>(kUserIDKey);
  return id != nullptr ? *id : 0;
}

const model::User* SessionUser(const http::Context& c) {
  return c.GetAs<model::User>(kSessionUserKey);
}

const std::vector<model::Organization>* Organizations(const http::Context& c) {
  return c.GetAs<std::vector<model::Organization>>(kOrganizationsKey);
}

}  // namespace tamrel::middleware

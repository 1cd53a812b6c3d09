#pragma once
// Authentication: log-ins with the login limiter, the session check behind every gated
// request, the user's own password and account changes, the "me" reply and the module
// test of the module gates. One instance is built at start-up and shared by all requests;
// it keeps no per-request state (the limiter is its only state, guarded by its own lock).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/account.hpp"
#include "internal/auth/limiter.hpp"
#include "internal/config/config.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/identity.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::authn {

// The failures the account routes tell the user; the texts are shown as they are.
inline const ErrorKind kErrInvalidCredentials{"账号或密码错误"};
// Raised with the minutes appended: "登录失败次数过多,请 10 分钟后再试".
inline const ErrorKind kErrTooManyAttempts{"登录失败次数过多"};
inline const ErrorKind kErrOldPasswordMismatch{"原密码不正确"};
inline const ErrorKind kErrNewPasswordLength{"新密码长度需为 8-72 个字符"};
inline const ErrorKind kErrSamePassword{"新密码不能与原密码相同"};
inline const ErrorKind kErrAccountInvalid{"账号不能为空且不能超过 64 个字符"};
inline const ErrorKind& kErrAccountTaken = auth::kErrAccountTaken;
// A control or invisible character in the new account.
inline const ErrorKind& kErrAccountCharacters = auth::kErrAccountCharacters;

// Passwords that are known to the public (former defaults): a log-in with one of them
// forces a password change.
const std::vector<std::string_view>& WeakPasswords();

// The account that always holds permission_management, also without a role.
inline constexpr std::string_view kAdminAccount = "admin";
// Places in the password-hashing queue that one client address may hold at once; its
// further log-ins meanwhile fail at once with auth::kErrHashingBusy.
inline constexpr int kHashPlacesPerClient = 2;

// The longest account, in characters.
inline constexpr size_t kMaxAccountChars = 64;

struct LoginResult {
  std::string token;
  model::User user;
};

struct MeResult {
  model::User user;
  std::vector<model::Role> roles;
  std::vector<std::string> modules;  // each once, ascending
  std::optional<model::Organization> organization;
  std::vector<model::Organization> organizations;  // ascending by id
};

// {"token","user"} and {"user","roles","modules","organization","organizations"}.
void WriteJSON(json::Writer& w, const LoginResult& r);
void WriteJSON(json::Writer& w, const MeResult& r);

class UseCase : public middleware::SessionValidator {
 public:
  // Copies the resolved signing secret of `cfg.jwt`; the limiter starts empty on the
  // system clock.
  UseCase(sql::DB& db, const config::Config& cfg, middleware::OrganizationLookup& orgs);
  // The same with the limiter's clock replaced (tests).
  UseCase(sql::DB& db, const config::Config& cfg, middleware::OrganizationLookup& orgs,
          auth::LoginLimiter::Clock clock);

  // Checks the account (exactly as given) and password from `client_ip`. Throws
  // Error(kErrInvalidCredentials) for an unknown account, a user that is not enabled or
  // a wrong password, alike; Error(kErrTooManyAttempts) with the minutes to wait while
  // the account is locked for that address (even for the right password);
  // Error(auth::kErrHashingBusy), counted as no attempt, while `client_ip` already holds
  // kHashPlacesPerClient places in the hashing queue or the queue is full.
  LoginResult Login(const Ctx& ctx, std::string_view account, std::string_view password,
                    std::string_view client_ip);

  // The session of a token: a verified token of an enabled user whose token version
  // matches. Throws "登录已失效: session invalid" (wrapping kErrSessionInvalid) otherwise;
  // database errors propagate unchanged.
  middleware::Session ValidateSession(const Ctx& ctx, std::string_view token) override;
  // The same, giving the user's record as read for the check: every column but the
  // password hash and the signature image.
  middleware::Session ValidateSessionReading(const Ctx& ctx, std::string_view token,
                                             std::optional<model::User>* user) override;
  // The user a token names when its signature and times check, reading nothing of the
  // database (so the user may be disabled, the token outdated): whose turn a request
  // takes at the server's workers. None for any other token.
  std::optional<uint64_t> SignedUser(std::string_view token) const;

  // Replaces the user's password, ends every earlier session (the token version rises)
  // and clears the forced change; gives the new token.
  std::string ChangePassword(const Ctx& ctx, uint64_t user_id, std::string_view old_password,
                             std::string_view new_password);

  // Renames the user's account; gives the trimmed account as stored. Sessions stay.
  std::string ChangeAccount(const Ctx& ctx, uint64_t user_id, std::string_view account);

  // Who the user is and what they may do, in the organisation `org_id` (none: the
  // user's first). Throws Error(ucbase::kErrNoOrganizationAccess) for an organisation
  // that is not the user's.
  MeResult Me(const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id);
  // The same for a user whose record and organisations (by id ascending) this request
  // has read already (the session gate): only the roles and modules are read.
  MeResult Me(const Ctx& ctx, const model::User& user,
              std::vector<model::Organization> organizations, std::optional<uint64_t> org_id);

  // True when the user's roles grant `key` through an enabled permission; the account
  // "admin" always holds permission_management. An unknown user throws the mapper's
  // "record not found".
  bool HasModule(const Ctx& ctx, uint64_t user_id, std::string_view key);

  middleware::OrganizationLookup& organizations() const { return orgs_; }
  auth::LoginLimiter& limiter() { return limiter_; }
  auth::ClientPlaces& hashing_places() { return hashing_places_; }

 private:
  std::vector<model::Role> rolesOf(const Ctx& ctx, uint64_t user_id);
  // The module keys that enabled permissions of the roles grant, in no set order and
  // once per role that grants them.
  std::vector<std::string> modulesOf(const Ctx& ctx, const std::vector<uint64_t>& role_ids);

  sql::DB& db_;
  const std::string secret_;
  // The user's columns but the password hash and the signature image, which no reply
  // shows: what the session check and "me" read.
  const std::string user_columns_;
  middleware::OrganizationLookup& orgs_;
  auth::LoginLimiter limiter_;
  auth::ClientPlaces hashing_places_{kHashPlacesPerClient};
};

// The ids of the roles, in order.
std::vector<uint64_t> roleIDs(const std::vector<model::Role>& roles);
// The union of both lists, each key once, sorted ascending by bytes.
std::vector<std::string> ensureModules(std::vector<std::string> keys,
                                       const std::vector<std::string>& extra);

}  // namespace tamrel::authn

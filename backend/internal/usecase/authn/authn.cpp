#include "internal/usecase/authn/authn.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/auth/jwt.hpp"
#include "internal/auth/password.hpp"
#include "internal/constants/type.hpp"
#include "internal/database/database.hpp"
#include "internal/usecase/ucbase/current_org.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::authn {

namespace {

using model::Organization;
using model::Role;
using model::RoleModulePermission;
using model::User;

// The one failure of every token or user that is not acceptable.
const Error& SessionFailure() {
  static const Error e = Error::Wrap("登录已失效", Error(middleware::kErrSessionInvalid));
  return e;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t c;
    size_t len = utils::DecodeRune(s, i, &c);
    i += len == 0 ? 1 : len;
  }
  return n;
}

User LoadUser(const Ctx& ctx, sql::Executor& ex, uint64_t user_id) {
  return orm::From<User>(ctx, ex).Where("id = ?", user_id).First();
}

std::string PublicUserColumns(sql::Dialect d) {
  std::string out;
  for (const orm::Column& c : User::Schema().columns()) {
    if (!c.Mapped() || !c.InDialect(d) || c.name == "password_hash" || c.name == "signature") {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += d.QuoteIdent(c.name);
  }
  return out;
}

// The organisation `org_id` among the user's (none: the first), as ResolveCurrentForUser
// chooses it.
void PickCurrent(MeResult& r, std::optional<uint64_t> org_id) {
  r.organization = ucbase::CurrentOf(r.organizations, org_id);
}

}  // namespace

const std::vector<std::string_view>& WeakPasswords() {
  static const std::vector<std::string_view> list = {"velok572", "908172"};
  return list;
}

void WriteJSON(json::Writer& w, const LoginResult& r) {
  w.BeginObject().Member("token", r.token).Key("user");
  orm::WriteRecord(w, User::Schema(), &r.user);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const MeResult& r) {
  w.BeginObject().Key("user");
  orm::WriteRecord(w, User::Schema(), &r.user);
  w.Key("roles").BeginArray();
  for (const Role& role : r.roles) orm::WriteRecord(w, Role::Schema(), &role);
  w.EndArray().Key("modules").BeginArray();
  for (const std::string& m : r.modules) w.String(m);
  w.EndArray().Key("organization");
  if (r.organization) {
    orm::WriteRecord(w, Organization::Schema(), &*r.organization);
  } else {
    w.Null();
  }
  w.Key("organizations").BeginArray();
  for (const Organization& o : r.organizations) orm::WriteRecord(w, Organization::Schema(), &o);
  w.EndArray().EndObject();
}

UseCase::UseCase(sql::DB& db, const config::Config& cfg, middleware::OrganizationLookup& orgs)
    : db_(db),
      secret_(cfg.jwt.secret),
      user_columns_(PublicUserColumns(db.dialect())),
      orgs_(orgs) {}

UseCase::UseCase(sql::DB& db, const config::Config& cfg, middleware::OrganizationLookup& orgs,
                 auth::LoginLimiter::Clock clock)
    : db_(db),
      secret_(cfg.jwt.secret),
      user_columns_(PublicUserColumns(db.dialect())),
      orgs_(orgs),
      limiter_(std::move(clock)) {}

LoginResult UseCase::Login(const Ctx& ctx, std::string_view account, std::string_view password,
                           std::string_view client_ip) {
  std::optional<User> user =
      orm::From<User>(ctx, db_).Where("account = ?", std::string(account)).FirstOptional();
  std::optional<uint64_t> user_id;
  if (user) user_id = user->id;
  const std::string key = auth::LimiterKey(user_id, account, client_ip);

  auto remaining = limiter_.LockedFor(key);
  if (remaining > auth::LoginLimiter::Duration::zero()) {
    throw Error(kErrTooManyAttempts, fmt::format("{},请 {} 分钟后再试", kErrTooManyAttempts.text,
                                                 auth::LockMinutes(remaining)));
  }

  // Every attempt past the lock costs one bcrypt check, so that the time of the answer
  // tells neither whether the account exists nor whether it is enabled. The queue of
  // those checks is shared by every log-in, so one address may hold only a few places
  // in it: a flood from one client is refused at once and the others still get in.
  bool matches = false;
  {
    auth::ClientPlaces::Held place = hashing_places_.Take(client_ip);
    if (!place) throw Error(auth::kErrHashingBusy);
    if (user) {
      matches = auth::CheckPassword(user->password_hash, password);
    } else {
      auth::CheckAgainstDummyHash(password);
    }
  }
  if (matches && user->status == "enabled") {
    limiter_.Succeed(key);
    const auto& weak = WeakPasswords();
    if (!user->must_change_password &&
        std::find(weak.begin(), weak.end(), password) != weak.end()) {
      orm::From<User>(ctx, db_)
          .Where("id = ?", user->id)
          .Updates({{"must_change_password", sql::Value(true)}});
      user->must_change_password = true;
    }
    LoginResult r;
    r.token = auth::Issue(secret_, user->id, user->token_version);
    r.user = std::move(*user);
    return r;
  }
  limiter_.Fail(key, user.has_value());
  throw Error(kErrInvalidCredentials);
}

middleware::Session UseCase::ValidateSession(const Ctx& ctx, std::string_view token) {
  std::optional<User> user;
  return ValidateSessionReading(ctx, token, &user);
}

std::optional<uint64_t> UseCase::SignedUser(std::string_view token) const {
  try {
    return auth::Parse(secret_, token).user_id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

middleware::Session UseCase::ValidateSessionReading(const Ctx& ctx, std::string_view token,
                                                    std::optional<User>* out) {
  auth::TokenClaims claims;
  try {
    claims = auth::Parse(secret_, token);
  } catch (const std::exception&) {
    throw SessionFailure();
  }
  // The whole record but the two columns no reply shows, read once: the operations
  // behind the gate that show the user take it from here.
  std::optional<User> user = orm::From<User>(ctx, db_)
                                 .Select(user_columns_)
                                 .Where("id = ?", claims.user_id)
                                 .TakeOptional();
  if (!user || user->status != "enabled" || user->token_version != claims.token_version) {
    throw SessionFailure();
  }
  middleware::Session session{user->id, user->must_change_password};
  *out = std::move(user);
  return session;
}

std::string UseCase::ChangePassword(const Ctx& ctx, uint64_t user_id, std::string_view old_password,
                                    std::string_view new_password) {
  User user = LoadUser(ctx, db_, user_id);
  if (!auth::CheckPassword(ctx, user.password_hash, old_password)) {
    throw Error(kErrOldPasswordMismatch);
  }
  try {
    auth::ValidatePassword(new_password);
  } catch (const Error&) {
    throw Error(kErrNewPasswordLength);
  }
  if (new_password == old_password) throw Error(kErrSamePassword);
  std::string hash;
  try {
    hash = auth::HashPassword(ctx, new_password);
  } catch (const Error& e) {
    if (errors::Is(e, auth::kErrHashingBusy)) throw;
    throw Error(kErrNewPasswordLength);
  }
  uint64_t version = db_.Transaction(ctx, [&](sql::Tx& tx) {
    orm::From<User>(ctx, tx)
        .Where("id = ?", user_id)
        .Updates({{"password_hash", sql::Value(hash)},
                  {"token_version", orm::Expr{"token_version + 1", {}}},
                  {"must_change_password", sql::Value(false)}});
    return LoadUser(ctx, tx, user_id).token_version;
  });
  return auth::Issue(secret_, user_id, version);
}

std::string UseCase::ChangeAccount(const Ctx& ctx, uint64_t user_id, std::string_view account) {
  const std::string wanted(utils::TrimSpace(account));
  if (wanted.empty() || CharCount(wanted) > kMaxAccountChars) throw Error(kErrAccountInvalid);
  auth::ValidateAccountCharacters(wanted);
  User user = LoadUser(ctx, db_, user_id);
  if (wanted == user.account) return wanted;
  int64_t holders =
      orm::From<User>(ctx, db_).Where("account = ?", wanted).Where("id <> ?", user_id).Count();
  // "admin" carries permission_management by its name alone: nobody may take it over.
  if (holders > 0 || wanted == kAdminAccount) throw Error(kErrAccountTaken);
  try {
    orm::From<User>(ctx, db_).Where("id = ?", user_id).Updates({{"account", sql::Value(wanted)}});
  } catch (const std::exception& e) {
    // Another user took the account since the count.
    if (database::IsUniqueViolation(e)) throw Error(kErrAccountTaken);
    throw;
  }
  return wanted;
}

MeResult UseCase::Me(const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> org_id) {
  User user = orm::From<User>(ctx, db_).Select(user_columns_).Where("id = ?", user_id).Take();
  // The current organisation comes from the same list read (the rule of
  // ResolveCurrentForUser), so that it is always one of "organizations".
  return Me(ctx, user, orgs_.ListByUserID(ctx, user_id), org_id);
}

MeResult UseCase::Me(const Ctx& ctx, const User& user, std::vector<Organization> organizations,
                     std::optional<uint64_t> org_id) {
  MeResult r;
  r.user = user;
  r.roles = rolesOf(ctx, user.id);
  std::vector<std::string> extra;
  if (r.user.account == kAdminAccount) extra.emplace_back(constants::kModulePermissionManagement);
  r.modules = ensureModules(modulesOf(ctx, roleIDs(r.roles)), extra);
  r.organizations = std::move(organizations);
  PickCurrent(r, org_id);
  return r;
}

bool UseCase::HasModule(const Ctx& ctx, uint64_t user_id, std::string_view key) {
  User user = orm::From<User>(ctx, db_).Select("id, account").Where("id = ?", user_id).Take();
  if (user.account == kAdminAccount && key == constants::kModulePermissionManagement) return true;
  std::vector<std::string> modules = modulesOf(ctx, roleIDs(rolesOf(ctx, user_id)));
  return std::find(modules.begin(), modules.end(), key) != modules.end();
}

std::vector<Role> UseCase::rolesOf(const Ctx& ctx, uint64_t user_id) {
  return orm::From<Role>(ctx, db_)
      .Joins("JOIN user_roles ON user_roles.role_id = roles.id")
      .Where("user_roles.user_id = ?", user_id)
      .Find();
}

std::vector<std::string> UseCase::modulesOf(const Ctx& ctx, const std::vector<uint64_t>& role_ids) {
  if (role_ids.empty()) return {};
  // Neither DISTINCT nor ORDER BY: the database would sort by its collation, with a
  // sorter per request, and "me" puts the keys in byte order, each once, anyway
  // (ensureModules); the module test only looks a key up.
  return orm::From<RoleModulePermission>(ctx, db_)
      .Where("role_id IN ?", role_ids)
      .Where("enabled = ?", true)
      .Pluck<std::string>("module");
}

std::vector<uint64_t> roleIDs(const std::vector<Role>& roles) {
  std::vector<uint64_t> ids;
  ids.reserve(roles.size());
  for (const Role& r : roles) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> ensureModules(std::vector<std::string> keys,
                                       const std::vector<std::string>& extra) {
  keys.insert(keys.end(), extra.begin(), extra.end());
  // Byte order whatever the database's collation sorted by.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace tamrel::authn

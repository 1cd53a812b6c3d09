/*
 * Creates, changes, lists and deletes users, keeping the user row and its three link tables in
 * step. Creation and update write the user row and then, in the same transaction, writeLinks,
 * which replaces the three lists and throws when a project lies outside the given organisations,
 * so that nothing of the change stays. Reading goes the other way: users first, then ReadLinks for
 * all of them together, then MakeDTO, which joins both with the state of the signature at that
 * moment. A new password or a changed status raises token_version.
 */
#include <map>
#include <set>

#include "internal/model/project.hpp"
#include "internal/usecase/usercrud/usercrud.hpp"
#include "internal/utils/signature.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::usercrud {

// The user's columns and the added fields share one flat object. The signature written here is
// that of the DTO, which MakeDTO leaves empty for list rows.
void WriteJSON(json::Writer& w, const UserDTO& u) {
  w.BeginObject();
  orm::WriteMembers(w, model::User::Schema(), &u.user);
  w.Member("signature", u.signature);
  // Without an expiry the key is still written, with null, so that clients find the same keys for
  // each user.
  w.Key("signature_expires_at");
  if (u.signature_expires_at) {
    w.String(orm::FormatRfc3339(*u.signature_expires_at));
  } else {
    w.Null();
  }
  w.Member("signature_valid", u.signature_valid);
  auto ids = [&w](std::string_view key, const std::vector<uint64_t>& list) {
    w.Key(key).BeginArray();
    for (uint64_t id : list) w.Uint(id);
    w.EndArray();
  };
  ids("role_ids", u.role_ids);
  ids("organization_ids", u.organization_ids);
  ids("project_ids", u.project_ids);
  w.EndObject();
}

namespace {

// The ids without repeats, first occurrence first.
std::vector<uint64_t> Distinct(const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> out;
  std::set<uint64_t> seen;
  for (uint64_t id : ids) {
    // The second member of insert's result is true only for a new id, so {3, 1, 3} gives {3, 1}.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// The given list replaces the stored one: the old rows go first, and an empty list ends there with
// no roles. It must run in the caller's transaction, or a failed insert would leave the user
// without roles.
void setUserRoles(const Ctx& ctx, sql::Tx& tx, uint64_t user_id, const std::vector<uint64_t>& ids) {
  orm::From<model::UserRole>(ctx, tx).Where("user_id = ?", user_id).Delete();
  std::vector<model::UserRole> rows;
  for (uint64_t id : Distinct(ids)) rows.push_back({user_id, id});
  if (!rows.empty()) orm::CreateBatch(ctx, tx, rows);
}

void setUserOrganizations(const Ctx& ctx, sql::Tx& tx, uint64_t user_id,
                          const std::vector<uint64_t>& ids) {
  orm::From<model::OrganizationUser>(ctx, tx).Where("user_id = ?", user_id).Delete();
  std::vector<model::OrganizationUser> rows;
  // The organisation comes first in this row, the user first in the other two link rows. Both are
  // plain numbers, so a swapped pair would still compile.
  for (uint64_t id : Distinct(ids)) rows.push_back({id, user_id});
  if (!rows.empty()) orm::CreateBatch(ctx, tx, rows);
}

void setUserProjectPermissions(const Ctx& ctx, sql::Tx& tx, uint64_t user_id,
                               const std::vector<uint64_t>& ids) {
  orm::From<model::UserProjectPermission>(ctx, tx).Where("user_id = ?", user_id).Delete();
  std::vector<model::UserProjectPermission> rows;
  // Written as true because ReadLinks shows only permissions whose authorized is true.
  for (uint64_t id : Distinct(ids)) rows.push_back({user_id, id, true});
  if (!rows.empty()) orm::CreateBatch(ctx, tx, rows);
}

// Every project must belong to one of the organisations.
void validateProjectPermissions(const Ctx& ctx, sql::Tx& tx, const std::vector<uint64_t>& org_ids,
                                const std::vector<uint64_t>& project_ids) {
  // Repeats must go before the count is compared: {7, 7} matches one row and would fail against a
  // size of 2.
  const std::vector<uint64_t> projects = Distinct(project_ids);
  if (projects.empty()) return;
  const std::vector<uint64_t> orgs = Distinct(org_ids);
  // Without organisations no project can belong to one, so a non-empty project list is refused
  // without a query.
  if (!orgs.empty()) {
    // With projects 7 and 8, where only 7 belongs to a given organisation, the count is 1 against
    // 2 and the whole list is refused. An id of no project at all lowers the count in the same
    // way.
    const int64_t n =
        orm::From<model::Project>(ctx, tx).Where("id IN ? AND org_id IN ?", projects, orgs).Count();
    if (n == static_cast<int64_t>(projects.size())) return;
  }
  throw Error(kErrProjectNotInOrganization);
}

void writeLinks(const Ctx& ctx, sql::Tx& tx, uint64_t user_id, const std::vector<uint64_t>& roles,
                const std::vector<uint64_t>& orgs, const std::vector<uint64_t>& projects) {
  setUserRoles(ctx, tx, user_id, roles);
  setUserOrganizations(ctx, tx, user_id, orgs);
  // Checks the lists passed in, not what was stored before, so dropping an organisation while
  // keeping one of its projects is refused. The throw leaves through the caller's transaction and
  // takes the replaced roles and organisations with it.
  validateProjectPermissions(ctx, tx, orgs, projects);
  setUserProjectPermissions(ctx, tx, user_id, projects);
}

// The three id lists of the users, each in database order.
struct Links {
  // Keyed by user id. A user without links has no entry, which MakeDTO turns into an empty list.
  std::map<uint64_t, std::vector<uint64_t>> roles, orgs, projects;
};

// Three queries however many users are asked for, and none when there are no users.
Links ReadLinks(const Ctx& ctx, sql::Executor& ex, const std::vector<uint64_t>& user_ids) {
  Links l;
  if (user_ids.empty()) return l;
  for (const auto& r : orm::From<model::UserRole>(ctx, ex).Where("user_id IN ?", user_ids).Find()) {
    l.roles[r.user_id].push_back(r.role_id);
  }
  for (const auto& r :
       orm::From<model::OrganizationUser>(ctx, ex).Where("user_id IN ?", user_ids).Find()) {
    l.orgs[r.user_id].push_back(r.org_id);
  }
  // Rows that are not authorized stay out of the lists, yet setUserProjectPermissions deletes them
  // too when it replaces the user's permissions.
  for (const auto& r : orm::From<model::UserProjectPermission>(ctx, ex)
                           .Where("user_id IN ? AND authorized = ?", user_ids, true)
                           .Find()) {
    l.projects[r.user_id].push_back(r.project_id);
  }
  return l;
}

// Moves the user's lists out of `links`, so each user can be built only once from it; a second
// call would find them empty. `now` is passed in so that a page is judged at one moment.
UserDTO MakeDTO(model::User u, Links& links, signtoken::Time now, bool with_image) {
  UserDTO d;
  signtoken::SignatureInfo info =
      signtoken::BuildSignatureInfo(u.signature, u.signature_signed_at, now);
  // List rows drop the image but keep its expiry and validity.
  d.signature = with_image ? std::move(info.signature) : std::string();
  d.signature_expires_at = info.expires_at;
  d.signature_valid = info.valid;
  d.role_ids = std::move(links.roles[u.id]);
  d.organization_ids = std::move(links.orgs[u.id]);
  d.project_ids = std::move(links.projects[u.id]);
  // Moved last, since the lines above still read the signature and the id from it.
  d.user = std::move(u);
  return d;
}

// A cleared signature has no signing time, so the stored time never outlives the image.
std::optional<signtoken::Time> SigningTime(std::string_view signature) {
  if (signature.empty()) return std::nullopt;
  return orm::Now();
}

}  // namespace

model::User UserCrud::CreateUser(const Ctx& ctx, const CreateUserInput& in) {
  auth::ValidateAccountCharacters(in.account);
  auth::ValidatePassword(in.password);
  model::User base;
  base.account = in.account;
  base.name = in.name;
  // Validation and hashing stand outside the retried part, so a second run does not repeat the
  // costly hash.
  base.password_hash = auth::HashPassword(ctx, in.password);
  base.status = in.status.empty() ? "enabled" : in.status;
  base.must_change_password = true;
  base.token_version = 0;
  return ucbase::RetryOnDuplicate([&] {
    // Each run starts from a fresh copy, so that no code or id of a failed run is carried into the
    // next.
    model::User u = base;
    db_.Transaction(ctx, [&](sql::Tx& tx) {
      // Drawn first: the numbering's lock comes before the transaction's first read.
      u.code = ucbase::NextCode<model::User>(ctx, tx, "USR", std::nullopt);
      // A taken account is no clash that another code would cure: it is refused at once
      // (and after the lost race of two creations of one account, on the next run).
      if (orm::From<model::User>(ctx, tx).Where("account = ?", u.account).Exists()) {
        throw Error(kErrAccountTaken);
      }
      // Must come before the links, which need the id the new row receives.
      orm::Create(ctx, tx, u);
      writeLinks(ctx, tx, u.id, in.role_ids, in.organization_ids, in.project_ids);
    });
    return u;
  });
}

model::User UserCrud::UpdateUser(const Ctx& ctx, uint64_t id, const UpdateUserInput& in) {
  model::User u = orm::From<model::User>(ctx, db_).Where("id = ?", id).First();
  u.name = in.name;
  bool status_changed = false;
  // Sending the present status again is no change and so leaves token_version alone.
  if (!in.status.empty() && in.status != u.status) {
    u.status = in.status;
    status_changed = true;
  }
  // A new password and a new status in one call raise token_version once: 4 becomes 5, not 6.
  if (!in.password.empty()) {
    auth::ValidatePassword(in.password);
    u.password_hash = auth::HashPassword(ctx, in.password);
    u.must_change_password = true;
    u.token_version++;
  } else if (status_changed) {
    u.token_version++;
  }
  // An absent signature leaves image and time as they are; an empty one clears both, as
  // SigningTime then gives no time.
  if (in.signature) {
    utils::ValidatePNGDataURL(*in.signature, utils::kMaxSignatureBytes);
    u.signature = *in.signature;
    u.signature_signed_at = SigningTime(u.signature);
  }
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    orm::Save(ctx, tx, u);
    // The lists are replaced on each update, even if only the name was meant to change, so a
    // caller has to send them in full.
    writeLinks(ctx, tx, u.id, in.role_ids, in.organization_ids, in.project_ids);
  });
  return u;
}

std::string UserCrud::ResetPassword(const Ctx& ctx, uint64_t id) {
  std::string password = auth::RandomPassword();
  std::string hash = auth::HashPassword(ctx, password);
  // The row is not used: the read is there to fail for an unknown id before anything is written.
  orm::From<model::User>(ctx, db_).Select("id").Where("id = ?", id).First();
  // The database does the counting, so two resets at the same time both raise the version. Only
  // the hash is stored; the returned text is the one copy of the password.
  orm::From<model::User>(ctx, db_)
      .Where("id = ?", id)
      .Updates({{"password_hash", hash},
                {"token_version", orm::Expr{"token_version + 1", {}}},
                {"must_change_password", true}});
  return password;
}

UserDTO UserCrud::FindUserDetail(const Ctx& ctx, uint64_t id) {
  model::User u = orm::From<model::User>(ctx, db_).Where("id = ?", id).First();
  Links links;
  try {
    // The assignment happens only when all three reads succeeded, so a failure in the last one
    // leaves all lists empty and not just one.
    links = ReadLinks(ctx, db_, {id});
  } catch (const std::exception&) {
    // The lists stay empty; the user itself was found.
  }
  return MakeDTO(std::move(u), links, orm::Now(), true);
}

std::vector<UserDTO> UserCrud::FindUsers(const Ctx& ctx, const ucbase::ListQuery& lq,
                                         int64_t* total) {
  auto q = orm::From<model::User>(ctx, db_);
  ucbase::ApplyLike(q, lq.filters, {"name", "account", "code"});
  ucbase::ApplyKeywordLike(q, lq.filters, {"name", "account", "code"});
  std::vector<model::User> page;
  *total = ucbase::Paginate(q, lq, "created_at desc", page);
  std::vector<uint64_t> ids;
  for (const auto& u : page) ids.push_back(u.id);
  // Unlike in FindUserDetail, a failure here reaches the caller.
  Links links = ReadLinks(ctx, db_, ids);
  const signtoken::Time now = orm::Now();
  std::vector<UserDTO> out;
  out.reserve(page.size());
  for (auto& u : page) out.push_back(MakeDTO(std::move(u), links, now, false));
  return out;
}

std::vector<model::User> UserCrud::FindUserOptions(const Ctx& ctx, std::string_view keyword,
                                                   int64_t page, int64_t page_size,
                                                   int64_t* total) {
  // The total counts all matches, as it is taken before order, offset and limit are put on the
  // query.
  auto q = orm::From<model::User>(ctx, db_);
  ucbase::ApplyKeywordLike(q, {{"keyword", std::string(keyword)}}, {"name", "account"});
  *total = q.Count();
  // The paging of every list: page size 10 when 0 or less and at most 200, and an offset
  // that cannot overflow for any page number.
  ucbase::ListQuery lq;
  lq.page = page;
  lq.page_size = page_size;
  // Paged by id, so that a page never repeats or skips a user of another.
  std::vector<model::User> rows = q.Select("id, name, account, code")
                                      .Order(q.PrimaryKeyOrder() + " asc")
                                      .Offset(lq.Offset())
                                      .Limit(lq.Limit())
                                      .Find();
  // Only the four columns were read; the rest must not pretend to be data.
  for (auto& u : rows) u.status.clear();
  return rows;
}

SignatureInfo UserCrud::FindUserSignatureInfo(const Ctx& ctx, uint64_t id) {
  model::User u = orm::From<model::User>(ctx, db_)
                      .Select("signature, signature_signed_at")
                      .Where("id = ?", id)
                      .First();
  // Validity is worked out at each call from the signing time, so it lapses without any write.
  return signtoken::BuildSignatureInfo(std::move(u.signature), u.signature_signed_at, orm::Now());
}

void UserCrud::SaveUserSignature(const Ctx& ctx, uint64_t id, std::string_view signature) {
  utils::ValidatePNGDataURL(signature, utils::kMaxSignatureBytes);
  // Makes an unknown id an error, since the update's row count is not looked at.
  orm::From<model::User>(ctx, db_).Select("id").Where("id = ?", id).First();
  std::optional<signtoken::Time> at = SigningTime(signature);
  // Image and time go out in one statement, so no reader sees a new image with the old time.
  orm::From<model::User>(ctx, db_)
      .Where("id = ?", id)
      .Updates({{"signature", std::string(signature)},
                {"signature_signed_at", at ? sql::Value(*at) : sql::Value()}});
}

void UserCrud::DeleteUser(const Ctx& ctx, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    orm::From<model::UserRole>(ctx, tx).Where("user_id IN ?", ids).Delete();
    orm::From<model::OrganizationUser>(ctx, tx).Where("user_id IN ?", ids).Delete();
    orm::From<model::UserProjectPermission>(ctx, tx).Where("user_id IN ?", ids).Delete();
    // Ids are unique only within a target type, so without the type a link for another kind of
    // target with the same number would go too.
    orm::From<model::UserSignToken>(ctx, tx)
        .Where("target_type = ? AND target_id IN ?", std::string(signtoken::kTargetUser), ids)
        .Delete();
    // Comes last, so that its not-found error also undoes the deletions above.
    orm::From<model::User>(ctx, tx).Where("id IN ?", ids).DeleteOrNotFound();
  });
}

}  // namespace tamrel::usercrud

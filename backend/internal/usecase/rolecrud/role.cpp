/*
 * Stores roles together with their module permissions and their users, and writes them as JSON.
 * Permissions and user links are kept in tables of their own and are replaced as a whole: the
 * role's old rows are deleted and the new ones inserted in the same transaction. Reads treat the
 * role as essential and the related data as optional, so a failed lookup of permissions, users or
 * counts still returns the role.
 */
#include "internal/usecase/rolecrud/rolecrud.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::rolecrud {

void WriteJSON(json::Writer& w, const RoleDTO& r) {
  w.BeginObject();
  orm::WriteMembers(w, model::Role::Schema(), &r.role);
  w.Member("user_count", r.user_count);
  w.EndObject();
}

// The role's own columns are written straight into the outer object, with the permissions and user
// ids beside them as arrays, which are present even when empty.
void WriteJSON(json::Writer& w, const RoleDetail& r) {
  w.BeginObject();
  orm::WriteMembers(w, model::Role::Schema(), &r.role);
  w.Key("permissions").BeginArray();
  for (const auto& p : r.permissions) orm::WriteJson(w, p);
  w.EndArray();
  w.Key("user_ids").BeginArray();
  for (uint64_t id : r.user_ids) w.Uint(id);
  w.EndArray();
  w.EndObject();
}

namespace {

// The given list becomes the role's complete set, so an empty list leaves it with none. It needs
// the caller's transaction, because a failure between delete and insert would otherwise lose the
// old rows.
void replacePermissions(const Ctx& ctx, sql::Tx& tx, uint64_t role_id,
                        const std::vector<model::RoleModulePermission>& perms) {
  orm::From<model::RoleModulePermission>(ctx, tx).Where("role_id = ?", role_id).Delete();
  std::vector<model::RoleModulePermission> rows;
  rows.reserve(perms.size());
  for (const auto& p : perms) {
    // A fresh row takes only module and enabled from the input, and the role id always comes from
    // the argument, whatever id or role the input row carries.
    model::RoleModulePermission row;
    row.role_id = role_id;
    row.module = p.module;
    row.enabled = p.enabled;
    rows.push_back(std::move(row));
  }
  if (!rows.empty()) orm::CreateBatch(ctx, tx, rows);
}

}  // namespace

model::Role RoleCrud::CreateRole(const Ctx& ctx, const RoleInput& in) {
  // The role is built inside the retried function, so each attempt starts from a blank one and
  // asks for a new code.
  return ucbase::RetryOnDuplicate([&] {
    model::Role role;
    role.name = in.name;
    db_.Transaction(ctx, [&](sql::Tx& tx) {
      role.code = ucbase::NextCode<model::Role>(ctx, tx, "ROL", std::nullopt);
      // Has to run before the permissions are written, since they refer to role.id.
      orm::Create(ctx, tx, role);
      replacePermissions(ctx, tx, role.id, in.permissions);
    });
    return role;
  });
}

model::Role RoleCrud::UpdateRole(const Ctx& ctx, uint64_t id, const RoleInput& in) {
  // Loading the stored role first means the save carries its existing code and other columns, with
  // only the name changed.
  model::Role role = orm::From<model::Role>(ctx, db_).Where("id = ?", id).First();
  role.name = in.name;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    orm::Save(ctx, tx, role);
    replacePermissions(ctx, tx, role.id, in.permissions);
  });
  return role;
}

RoleDetail RoleCrud::FindRole(const Ctx& ctx, uint64_t id) {
  RoleDetail d;
  d.role = orm::From<model::Role>(ctx, db_).Where("id = ?", id).First();
  try {
    // In the order they were given.
    d.permissions = orm::From<model::RoleModulePermission>(ctx, db_)
                        .Where("role_id = ?", id)
                        .Order("id")
                        .Find();
  } catch (const std::exception&) {
    // The list stays empty; the role itself was found.
  }
  // Has its own try, so a failure here does not discard the permissions read above.
  try {
    d.user_ids =
        orm::From<model::UserRole>(ctx, db_).Where("role_id = ?", id).Pluck<uint64_t>("user_id");
  } catch (const std::exception&) {
  }
  return d;
}

void RoleCrud::DeleteRole(const Ctx& ctx, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Rows that refer to the roles go first, then the roles. If the last delete throws, the
    // transaction as a whole fails and the earlier deletes do not stand alone.
    orm::From<model::RoleModulePermission>(ctx, tx).Where("role_id IN ?", ids).Delete();
    orm::From<model::UserRole>(ctx, tx).Where("role_id IN ?", ids).Delete();
    orm::From<model::Role>(ctx, tx).Where("id IN ?", ids).DeleteOrNotFound();
  });
}

std::vector<RoleDTO> RoleCrud::FindRoles(const Ctx& ctx, const ucbase::ListQuery& lq,
                                         int64_t* total) {
  auto q = orm::From<model::Role>(ctx, db_);
  ucbase::ApplyLike(q, lq.filters, {"name"});
  std::vector<model::Role> page;
  *total = ucbase::Paginate(q, lq, "created_at desc", page);
  // Users are counted for the ids of this page only, in one call rather than one per role.
  std::vector<uint64_t> ids;
  for (const auto& r : page) ids.push_back(r.id);
  std::map<uint64_t, int64_t> counts;
  try {
    counts = ucbase::CountPerID<model::UserRole>(ctx, db_, "role_id", ids);
  } catch (const std::exception&) {
    // The counts are then 0; the list itself was read.
  }
  std::vector<RoleDTO> out;
  out.reserve(page.size());
  for (auto& r : page) {
    RoleDTO dto;
    // A role missing from the counts has no users and gets 0. The id is read before the role is
    // moved into the dto below.
    dto.user_count = counts.count(r.id) ? counts[r.id] : 0;
    dto.role = std::move(r);
    out.push_back(std::move(dto));
  }
  return out;
}

void RoleCrud::SetUsers(const Ctx& ctx, uint64_t role_id, const std::vector<uint64_t>& user_ids) {
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The given users replace the role's previous ones, so an empty list removes them all and
    // inserts nothing.
    orm::From<model::UserRole>(ctx, tx).Where("role_id = ?", role_id).Delete();
    std::vector<model::UserRole> rows;
    for (uint64_t uid : user_ids) rows.push_back({uid, role_id});
    if (!rows.empty()) orm::CreateBatch(ctx, tx, rows);
  });
}

}  // namespace tamrel::rolecrud

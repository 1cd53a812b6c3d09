/*
 * Reads and writes organisations together with their membership rows and the projects that point
 * at them. Reads map rows to model objects and add member ids or per-page counts; writes that span
 * several tables, or that must pick a fresh code, run in one transaction so that they land
 * together or not at all. The lookups for a user's organisations pass straight on to ucbase with
 * the same database handle.
 */
#include "internal/model/project.hpp"
#include "internal/usecase/organizationcrud/organizationcrud.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::organizationcrud {

// The organisation's own members are written flat into the same object as the two counts, not
// nested under a key.
void WriteJSON(json::Writer& w, const OrgDTO& o) {
  w.BeginObject();
  orm::WriteMembers(w, model::Organization::Schema(), &o.org);
  w.Member("user_count", o.user_count).Member("project_count", o.project_count);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const OrgDetail& o) {
  w.BeginObject();
  orm::WriteMembers(w, model::Organization::Schema(), &o.org);
  // Written even without members, then as an empty array.
  w.Key("user_ids").BeginArray();
  for (uint64_t id : o.user_ids) w.Uint(id);
  w.EndArray().EndObject();
}

namespace {

// Shared by create and update. It leaves the id and the code alone, which is why an update keeps
// the code.
void ApplyProfile(model::Organization& org, const OrganizationProfileInput& in) {
  org.name = in.name;
  org.credit_code = in.credit_code;
  org.province = in.province;
  org.city = in.city;
  org.district = in.district;
  org.address = in.address;
}

}  // namespace

model::Organization OrganizationCrud::CreateOrganization(const Ctx& ctx,
                                                         const OrganizationProfileInput& in) {
  // The retry wraps the whole transaction and starts from a new object, so a further attempt
  // computes its code again instead of repeating the one that collided.
  return ucbase::RetryOnDuplicate([&] {
    model::Organization org;
    ApplyProfile(org, in);
    db_.Transaction(ctx, [&](sql::Tx& tx) {
      org.code = ucbase::NextCode<model::Organization>(ctx, tx, "ORG", std::nullopt);
      orm::Create(ctx, tx, org);
    });
    return org;
  });
}

model::Organization OrganizationCrud::UpdateOrganization(const Ctx& ctx, uint64_t id,
                                                         const OrganizationProfileInput& in) {
  // The stored row is loaded first so that columns outside the profile, such as the code, survive
  // the save; an unknown id ends here.
  model::Organization org = orm::From<model::Organization>(ctx, db_).Where("id = ?", id).First();
  ApplyProfile(org, in);
  orm::Save(ctx, db_, org);
  return org;
}

OrgDetail OrganizationCrud::FindOrganization(const Ctx& ctx, uint64_t id) {
  OrgDetail d;
  d.org = orm::From<model::Organization>(ctx, db_).Where("id = ?", id).First();
  d.user_ids = orm::From<model::OrganizationUser>(ctx, db_)
                   .Where("org_id = ?", id)
                   .Pluck<uint64_t>("user_id");
  return d;
}

void OrganizationCrud::DeleteOrganization(const Ctx& ctx, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // References go before the rows they point at, so no membership or project is left holding the
    // id of a deleted organisation.
    orm::From<model::OrganizationUser>(ctx, tx).Where("org_id IN ?", ids).Delete();
    // The projects stay, without organisation.
    orm::From<model::Project>(ctx, tx)
        .Where("org_id IN ?", ids)
        .Updates({{"org_id", sql::Value()}});
    orm::From<model::Organization>(ctx, tx).Where("id IN ?", ids).DeleteOrNotFound();
  });
}

std::vector<OrgDTO> OrganizationCrud::FindOrganizations(const Ctx& ctx, const ucbase::ListQuery& lq,
                                                        int64_t* total) {
  auto q = orm::From<model::Organization>(ctx, db_);
  ucbase::ApplyLike(q, lq.filters, {"name"});
  std::vector<model::Organization> page;
  *total = ucbase::Paginate(q, lq, "created_at desc", page);
  std::vector<uint64_t> ids;
  for (const auto& o : page) ids.push_back(o.id);
  // One count query per table for the ids of this page, rather than two for each organisation.
  auto users = ucbase::CountPerID<model::OrganizationUser>(ctx, db_, "org_id", ids);
  auto projects = ucbase::CountPerID<model::Project>(ctx, db_, "org_id", ids);
  std::vector<OrgDTO> out;
  out.reserve(page.size());
  for (auto& o : page) {
    OrgDTO dto;
    // An organisation missing from a map counts as 0. The counts are read before `o` is moved into
    // the row.
    dto.user_count = users.count(o.id) ? users[o.id] : 0;
    dto.project_count = projects.count(o.id) ? projects[o.id] : 0;
    dto.org = std::move(o);
    out.push_back(std::move(dto));
  }
  return out;
}

void OrganizationCrud::SetUsers(const Ctx& ctx, uint64_t org_id,
                                const std::vector<uint64_t>& user_ids) {
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Delete and insert share the transaction: when the insert fails, as for {3, 3}, the old
    // members come back. An empty list stops after the delete and leaves no members.
    orm::From<model::OrganizationUser>(ctx, tx).Where("org_id = ?", org_id).Delete();
    std::vector<model::OrganizationUser> rows;
    for (uint64_t uid : user_ids) rows.push_back({org_id, uid});
    if (!rows.empty()) orm::CreateBatch(ctx, tx, rows);
  });
}

std::vector<model::Organization> OrganizationCrud::ListByUserID(const Ctx& ctx, uint64_t user_id) {
  return ucbase::ListByUserID(ctx, db_, user_id);
}

std::optional<model::Organization> OrganizationCrud::ResolveCurrentForUser(
    const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> requested) {
  return ucbase::ResolveCurrentForUser(ctx, db_, user_id, requested);
}

}  // namespace tamrel::organizationcrud

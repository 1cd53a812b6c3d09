/*
 * Reads and writes project records for lists, exports, option pickers and single-project views,
 * and decides how statuses and owners appear. The list and the export start from one filtered
 * query limited to an organisation, and normally to the user's authorised grants; the rows then
 * pass through withOwnerNames, which turns Project records into ProjectDTOs. Status text is folded
 * to its key on filtering, creation and status change, so all three match the same stored values.
 * Writes that touch both projects and grants share a transaction, because the grant rows determine
 * what the list shows.
 */
#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/projectcrud/form_export.hpp"
#include "internal/usecase/projectcrud/grant.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectcrud {

using model::Project;
using model::UserProjectPermission;
using ucbase::ValidationError;

namespace {

struct StatusName {
  std::string_view key, label;
};
// statusKeyOf and statusLabel both scan this table, so an entry added here is accepted as key or
// label and gets its label shown without further changes.
constexpr StatusName kStatuses[] = {{kStatusApplying, "立项中"},
                                    {kStatusImplementing, "实施中"},
                                    {kStatusAccepting, "验收中"},
                                    {kStatusAccepted, "已验收"}};

// An inner join, so a project without a matching grant row drops out of the result. The
// placeholders take the user id first, then the authorised flag; a row whose flag is false counts
// as no grant.
constexpr const char* kGrantJoin =
    "JOIN user_project_permissions ON user_project_permissions.project_id = projects.id AND "
    "user_project_permissions.user_id = ? AND user_project_permissions.authorized = ?";

constexpr std::string_view kDefaultOrder = "created_at desc";

// The condition on lower-cased code or name of the trimmed, lower-cased keyword; it goes
// through the shared keyword filter, which knows how the wildcard characters are taken.
template <typename Q>
void ApplyProjectFilters(Q& q, const ucbase::Filters& filters) {
  // An empty status means no filter. Otherwise a label is turned into its key first: "验收中"
  // compares against "accepting", the form the column holds.
  if (auto it = filters.find("status"); it != filters.end() && !it->second.empty()) {
    q.Where("projects.status = ?", normalizeProjectStatus(it->second));
  }
  ucbase::ApplyKeywordLike(q, filters, {"projects.code", "projects.name"});
  ucbase::ApplyLike(q, filters, {"code", "name"});
}

// The list query of the user's projects in the organisation (or of all of them).
orm::Query<Project> BaseProjectQuery(const Ctx& ctx, sql::Executor& ex, uint64_t user_id,
                                     std::optional<uint64_t> org_id, const ucbase::ListQuery& lq) {
  auto q = orm::From<Project>(ctx, ex);
  if (!org_id) {
    // A condition that is never true keeps the query usable: callers still page or fetch as usual
    // and simply get no rows, instead of the projects of every organisation.
    q.Where("1 = 0");
    return q;
  }
  // With project_scope_all the join is left out and user_id has no effect on which rows come back;
  // the organisation condition below still applies.
  if (!lq.project_scope_all) q.Joins(kGrantJoin, user_id, true);
  q.Where("projects.org_id = ?", *org_id);
  ApplyProjectFilters(q, lq.filters);
  return q;
}

// The typed fields onto the record, as given (no trimming).
void applyFields(Project& p, const ProjectFields& f) {
  // Each assignment overwrites, so on update an empty input clears the stored value and an absent
  // owner_id removes the owner.
  p.name = f.name;
  p.apply_unit = f.apply_unit;
  p.credit_code = f.credit_code;
  p.province = f.province;
  p.city = f.city;
  p.district = f.district;
  p.address = f.address;
  p.apply_category = f.apply_category;
  p.budget = f.budget;
  p.field_type = f.field_type;
  p.project_type = f.project_type;
  p.owner_id = f.owner_id;
  p.start_time = f.start_time;
  p.end_time = f.end_time;
  p.description = f.description;
}

}  // namespace

orm::Query<Project> baseProjectQuery(const Ctx& ctx, sql::Executor& ex, uint64_t user_id,
                                     std::optional<uint64_t> org_id, const ucbase::ListQuery& lq) {
  return BaseProjectQuery(ctx, ex, user_id, org_id, lq);
}

// Keeps one row per user and project: an existing row, even one with authorized false, is switched
// on again, and only a missing one is inserted. Creation passes its own transaction as the
// executor, so the grant commits or rolls back with the project.
void saveGrant(const Ctx& ctx, sql::Executor& ex, uint64_t user_id, uint64_t project_id) {
  auto row = orm::From<UserProjectPermission>(ctx, ex)
                 .Where("user_id = ? AND project_id = ?", user_id, project_id);
  if (row.Exists()) {
    row.Updates({{"authorized", true}}, false);
    return;
  }
  UserProjectPermission g{user_id, project_id, true};
  orm::Create(ctx, ex, g);
}

// Compares the text exactly, so the caller trims first: "实施中" gives "implementing", while " 实施中"
// gives nothing.
std::optional<std::string> statusKeyOf(std::string_view trimmed) {
  if (trimmed.empty()) return std::string(kStatusApplying);
  for (const StatusName& s : kStatuses) {
    if (trimmed == s.key || trimmed == s.label) return std::string(s.key);
  }
  return std::nullopt;
}

std::string normalizeProjectStatus(std::string_view status) {
  std::string_view t = utils::TrimSpace(status);
  // Blank text has to return here, because statusKeyOf would turn it into "applying". Callers rely
  // on the empty result: UpdateProjectStatus refuses it and CreateProject picks its own default.
  if (t.empty()) return "";
  if (auto key = statusKeyOf(t)) return *key;
  return std::string(t);
}

std::string statusLabel(std::string_view status) {
  for (const StatusName& s : kStatuses) {
    if (status == s.key) return std::string(s.label);
  }
  return std::string(status);
}

const std::vector<std::string>& levelSet() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> v{"国家计划", "地方计划", "自主研发", "合作研发", "集中研发"};
  return v;
}
const std::vector<std::string>& fieldSet() {
  static const std::vector<std::string> v{"新技术",   "新工艺",   "新产品",   "新材料",
                                          "新装备",   "其他应用技术", "国际标准", "行业标准",
                                          "地方标准", "企业标准"};
  return v;
}
const std::vector<std::string>& typeSet() {
  static const std::vector<std::string> v{"基础研究", "试验发展", "应用研究"};
  return v;
}

void WriteJSON(json::Writer& w, const ProjectDTO& p) {
  w.BeginObject();
  orm::WriteMembers(w, Project::Schema(), &p.project);
  w.Member("owner_name", p.owner_name).Member("has_access", p.has_access);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ProjectDetail& p) {
  w.BeginObject();
  orm::WriteMembers(w, Project::Schema(), &p.project);
  w.Member("owner_name", p.owner_name);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ProjectOption& p) {
  w.BeginObject().Member("id", p.id).Member("code", p.code).Member("name", p.name).Key("org_id");
  // A project without an organisation still gets the org_id key, with null as its value.
  if (p.org_id) {
    w.Uint(*p.org_id);
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ImportProjectsResult& r) {
  w.BeginObject().Member("imported_count", r.imported_count).EndObject();
}

// Looks up all owners together rather than once per row, and keeps the order and number of the
// rows. An owner id is searched in members first, then in users. If owner 7 has an empty name in
// members, 7 goes into the second lookup and takes the users name; an id found in neither table
// leaves owner_name empty.
std::vector<ProjectDTO> ProjectCrud::withOwnerNames(const Ctx& ctx, std::vector<Project> rows) {
  // A set, so an owner shared by many rows is asked for once.
  std::set<uint64_t> owner_ids;
  for (const Project& p : rows) {
    if (p.owner_id) owner_ids.insert(*p.owner_id);
  }
  std::map<uint64_t, std::string> names;
  if (!owner_ids.empty()) {
    std::vector<uint64_t> ids(owner_ids.begin(), owner_ids.end());
    sql::Rows members = db_.Query(ctx, "SELECT id, name FROM members WHERE id IN ?", {ids});
    for (const auto& r : members) {
      std::string name = r.Get<std::string>(1);
      // An empty member name is not recorded, which is what sends that id on to the users lookup.
      if (!name.empty()) names[r.Get<uint64_t>(0)] = std::move(name);
    }
    std::vector<uint64_t> rest;
    for (uint64_t id : ids) {
      if (!names.count(id)) rest.push_back(id);
    }
    if (!rest.empty()) {
      for (const auto& r : db_.Query(ctx, "SELECT id, name FROM users WHERE id IN ?", {rest})) {
        names[r.Get<uint64_t>(0)] = r.Get<std::string>(1);
      }
    }
  }
  std::vector<ProjectDTO> out;
  out.reserve(rows.size());
  for (Project& p : rows) {
    ProjectDTO d;
    // The owner is read before the record is moved into the DTO below; after the move p must not
    // be relied on.
    if (p.owner_id) {
      if (auto it = names.find(*p.owner_id); it != names.end()) d.owner_name = it->second;
    }
    d.project = std::move(p);
    out.push_back(std::move(d));
  }
  return out;
}

ProjectPage ProjectCrud::FindProjects(const Ctx& ctx, uint64_t user_id,
                                      std::optional<uint64_t> org_id, const ucbase::ListQuery& lq) {
  auto q = BaseProjectQuery(ctx, db_, user_id, org_id, lq);
  std::vector<Project> rows;
  ProjectPage page;
  page.total = ucbase::Paginate(q, lq, kDefaultOrder, rows);
  page.items = withOwnerNames(ctx, std::move(rows));
  // Here the grant join has already limited the rows to authorised projects, so each one is marked
  // without a further query.
  if (!lq.project_scope_all) {
    for (ProjectDTO& d : page.items) d.has_access = true;
    return page;
  }
  std::vector<uint64_t> ids;
  for (const ProjectDTO& d : page.items) ids.push_back(d.project.id);
  if (ids.empty()) return page;
  // Asks only about the projects on this page. If the page holds 4, 5 and 6 and the user has an
  // authorised grant for 5, only 5 gets has_access true.
  std::vector<uint64_t> granted =
      orm::From<UserProjectPermission>(ctx, db_)
          .Where("user_id = ? AND authorized = ? AND project_id IN ?", user_id, true, ids)
          .Pluck<uint64_t>("project_id");
  std::set<uint64_t> set(granted.begin(), granted.end());
  for (ProjectDTO& d : page.items) d.has_access = set.count(d.project.id) > 0;
  return page;
}

std::vector<ProjectDTO> ProjectCrud::ExportProjects(const Ctx& ctx, uint64_t user_id,
                                                    std::optional<uint64_t> org_id,
                                                    const ucbase::ListQuery& lq) {
  auto q = BaseProjectQuery(ctx, db_, user_id, org_id, lq);
  // An order given in the query replaces the default; it is not added to it.
  ucbase::OrderWithIdTieBreak(q, lq.order.empty() ? kDefaultOrder : std::string_view(lq.order));
  return withOwnerNames(ctx, q.Find());
}

OptionPage ProjectCrud::FindProjectOptions(const Ctx& ctx, std::optional<uint64_t> org_id,
                                           const std::vector<uint64_t>& org_ids,
                                           const ucbase::ListQuery& lq) {
  OptionPage page;
  auto q = orm::From<Project>(ctx, db_);
  // A list of organisations takes precedence over the current one: org_ids {3, 4} with org_id 1
  // gives the projects of 3 and 4 only. An org_id of 0 counts as none, and then the empty page is
  // returned without a query.
  if (!org_ids.empty()) {
    q.Where("org_id IN ?", org_ids);
  } else if (org_id && *org_id != 0) {
    q.Where("org_id = ?", *org_id);
  } else {
    return page;
  }
  ucbase::ApplyLike(q, lq.filters, {"code", "name"});
  ucbase::ApplyKeywordLike(q, lq.filters, {"code", "name"});
  std::vector<Project> rows;
  page.total = ucbase::Paginate(q, lq, kDefaultOrder, rows);
  for (const Project& p : rows) page.items.push_back({p.id, p.code, p.name, p.org_id});
  return page;
}

Project ProjectCrud::CreateProject(const Ctx& ctx, const CreateProjectInput& in) {
  Project p;
  std::string status = normalizeProjectStatus(in.status);
  // A blank status starts the project as "applying"; text that is neither a key nor a label is
  // stored trimmed.
  p.status = status.empty() ? std::string(kStatusApplying) : status;
  p.org_id = in.org_id;
  p.template_key = in.template_key;
  applyFields(p, in);
  p.other_participating_units = in.other_participating_units;
  p.expected_papers_patents = in.expected_papers_patents;
  // With creator id 0 the creator stays unset and no grant is written below, so the new project
  // shows up only in lists with project_scope_all until someone is granted it.
  if (in.creator_user_id != 0) p.creator_user_id = in.creator_user_id;
  // The retry wraps the whole transaction, so each attempt starts a new one and draws a new code
  // instead of repeating the one that clashed.
  ucbase::RetryOnDuplicate([&] {
    db_.Transaction(ctx, [&](sql::Tx& tx) {
      // An earlier attempt may have left an id in p, so it is reset before the next insert.
      p.id = 0;
      p.code = coderulecrud::NextCode<Project>(ctx, tx, p.org_id, "project");
      orm::Create(ctx, tx, p);
      // Must follow the insert, which supplies the project id the grant refers to.
      if (in.creator_user_id != 0) saveGrant(ctx, tx, in.creator_user_id, p.id);
    });
  });
  return p;
}

ProjectDetail ProjectCrud::FindProject(const Ctx& ctx, uint64_t id) {
  Project p = orm::From<Project>(ctx, db_).Where("id = ?", id).First();
  // One row goes in and one comes out, so front() always exists; a missing project has already
  // thrown in First().
  std::vector<ProjectDTO> named = withOwnerNames(ctx, {std::move(p)});
  return ProjectDetail{std::move(named.front().project), std::move(named.front().owner_name)};
}

Project ProjectCrud::UpdateProject(const Ctx& ctx, uint64_t id, const UpdateProjectInput& in) {
  return ucbase::MutateByID<Project>(ctx, db_, id, [&](Project& p) {
    applyFields(p, in);
    // Unlike the fields set by applyFields, these two are changed only when present.
    if (in.other_participating_units) p.other_participating_units = *in.other_participating_units;
    if (in.expected_papers_patents) p.expected_papers_patents = *in.expected_papers_patents;
  });
}

Project ProjectCrud::UpdateProjectStatus(const Ctx& ctx, uint64_t id, std::string_view status) {
  std::string key = normalizeProjectStatus(status);
  // Only blank text is refused; an unknown status is stored as trimmed.
  if (key.empty()) throw ValidationError("请选择项目状态");
  return ucbase::MutateByID<Project>(ctx, db_, id, [&](Project& p) { p.status = key; });
}

void ProjectCrud::DeleteProject(const Ctx& ctx, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The grants go first, inside the transaction, so an exception from the project deletion below
    // undoes their removal too.
    orm::From<UserProjectPermission>(ctx, tx).Where("project_id IN ?", ids).Delete();
    orm::From<Project>(ctx, tx).Where("id IN ?", ids).DeleteOrNotFound();
  });
}

std::string ProjectCrud::TemplateKey(const Ctx& ctx, uint64_t id) {
  // Only these two columns are loaded, so the other fields of this record must not be used.
  return orm::From<Project>(ctx, db_).Select("id, template_key").Where("id = ?", id).First().template_key;
}

ProjectAccess ProjectCrud::CheckProjectAccess(const Ctx& ctx, uint64_t user_id,
                                              std::optional<uint64_t> org_id,
                                              uint64_t project_id) {
  // Decided before any read, so without an organisation even a missing project is reported as
  // forbidden.
  if (!org_id) return ProjectAccess::kForbidden;
  return ucbase::ProjectAccessOf(ctx, db_, user_id, *org_id, project_id);
}

}  // namespace tamrel::projectcrud

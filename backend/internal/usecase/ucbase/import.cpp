/*
 * Checks an import's input, finds the project a row names and decides whether the user may import
 * into it. Row lookups go through per-import caches: names are queried one at a time, order
 * numbers come from an index built by a single read of the organisation's projects, and access
 * answers are kept per project id. ProjectLookup reports a missing project through its return
 * value and leaves the refusal to the caller; the other row checks throw ValidationError
 * themselves.
 */
#include "internal/usecase/ucbase/import.hpp"

#include <fmt/format.h>

#include <set>

#include "internal/model/identity.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::ucbase {

using model::Project;

namespace {

// The four columns the lookups need.
constexpr const char* kLookupColumns = "id, org_id, name, order_numbers";

// The organisation's projects of exactly the bound name: letter case and trailing blanks
// count on every back end, MySQL's collation of the column included.
std::string ExactNameCondition(sql::Dialect d) {
  // The placeholders are bound in the order organisation, name; both callers pass their arguments
  // that way.
  return "org_id = ? AND " + d.ExactText("name") + " = ?";
}

std::string JoinNames(const std::vector<Project>& projects) {
  std::string out;
  for (const Project& p : projects) {
    if (!out.empty()) out += "、";
    out += p.name;
  }
  return out;
}

}  // namespace

void ValidateImportInput(uint64_t org_id, std::string_view file) {
  if (org_id == 0) throw ValidationError("未找到当前公司，无法导入");
  if (file.empty()) throw ValidationError("导入文件不能为空");
}

Project FindProjectByName(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                          std::string_view name) {
  const std::string trimmed(utils::TrimSpace(name));
  std::optional<Project> p = orm::From<Project>(ctx, ex)
                                 .Where(ExactNameCondition(ex.dialect()), org_id, trimmed)
                                 .FirstOptional();
  if (!p) throw ValidationError(fmt::format("项目[{}]不存在，不能导入", trimmed));
  return *p;
}

std::optional<Project> ProjectLookup::ByName(const Ctx& ctx, std::string_view name) {
  const std::string trimmed(utils::TrimSpace(name));
  if (trimmed.empty()) return std::nullopt;
  // The cached value is itself optional, so a remembered miss returns nullopt here without a
  // second query.
  if (auto it = ByNameCache.find(trimmed); it != ByNameCache.end()) return it->second;
  std::optional<Project> p = orm::From<Project>(ctx, DB)
                                 .Select(kLookupColumns)
                                 .Where(ExactNameCondition(DB.dialect()), OrgID, trimmed)
                                 .FirstOptional();
  ByNameCache.emplace(trimmed, p);
  return p;
}

// The index keys are NormalizeOrderNumber results, so a raw "SO-1" would miss the entry "SO1". The
// index is not refreshed: projects written after the first call are not found through this object.
std::vector<Project> ProjectLookup::ByOrderNumber(const Ctx& ctx, std::string_view normalized) {
  if (!ByOrderNumberIndex) {
    std::vector<Project> all = orm::From<Project>(ctx, DB)
                                   .Select(kLookupColumns)
                                   .Where("org_id = ?", OrgID)
                                   .Order("id asc")
                                   .Find();
    std::map<std::string, std::vector<Project>, std::less<>> index;
    for (const Project& p : all) {
      // Kept per project: "SO-1" and "so1" both reduce to "SO1", and without this set one project
      // would be listed twice and MatchProjectByOrderNumber would call it ambiguous.
      std::set<std::string> seen;
      for (const std::string& part : SplitOrderNumbers(p.order_numbers)) {
        std::string key = NormalizeOrderNumber(part);
        // A piece made only of removed characters, such as "--", normalises to nothing and must
        // not become a key.
        if (key.empty() || !seen.insert(key).second) continue;
        index[key].push_back(p);
      }
    }
    // Stored only once complete, so an exception during the build leaves the index unset and the
    // next call starts again.
    ByOrderNumberIndex = std::move(index);
  }
  auto it = ByOrderNumberIndex->find(normalized);
  return it == ByOrderNumberIndex->end() ? std::vector<Project>{} : it->second;
}

Project MatchProjectByOrderNumber(const std::vector<Project>& found,
                                  std::string_view order_number) {
  if (found.empty()) {
    throw ValidationError(
        fmt::format("订单号[{}]未匹配到项目，请先在项目档案里维护该订单号", order_number));
  }
  if (found.size() > 1) {
    throw ValidationError(
        fmt::format("订单号[{}]同时匹配到项目[{}]，不能导入", order_number, JoinNames(found)));
  }
  return found.front();
}

bool HasProjectAccess(const Ctx& ctx, sql::Executor& ex, uint64_t user_id, uint64_t org_id,
                      uint64_t project_id) {
  // The inner join drops the project when no authorised grant matches, so a count above zero
  // proves the grant and the organisation together.
  const int64_t n =
      orm::From<Project>(ctx, ex)
          .Joins("JOIN user_project_permissions ON user_project_permissions.project_id = "
                 "projects.id AND user_project_permissions.user_id = ? AND "
                 "user_project_permissions.authorized = ?",
                 user_id, true)
          .Where("projects.id = ? AND projects.org_id = ?", project_id, org_id)
          .Count();
  return n > 0;
}

ProjectAccess ProjectAccessOf(const Ctx& ctx, sql::Executor& ex, uint64_t user_id,
                              uint64_t org_id, uint64_t project_id) {
  // The left join keeps the project's row when no grant matches. The user and authorised
  // conditions stand in ON for that reason: in WHERE they would drop the row, and a forbidden
  // project would look missing.
  std::optional<sql::Row> row = ex.QueryRow(
      ctx,
      "SELECT projects.org_id, user_project_permissions.project_id FROM projects "
      "LEFT JOIN user_project_permissions ON user_project_permissions.project_id = projects.id "
      "AND user_project_permissions.user_id = ? AND user_project_permissions.authorized = ? "
      "WHERE projects.id = ? LIMIT 1",
      {user_id, true, project_id});
  // This test comes before the one for the grant, so another organisation's project is reported as
  // not found whether or not the user holds a grant for it.
  if (!row || row->IsNull(0) || row->Uint64(0) != org_id) return ProjectAccess::kNotFound;
  return row->IsNull(1) ? ProjectAccess::kForbidden : ProjectAccess::kAllowed;
}

void ProjectAccessChecker::Ensure(const Ctx& ctx, const Project* project, int row_no) {
  if (project == nullptr) return;
  bool ok = false;
  if (auto it = Cache.find(project->id); it != Cache.end()) {
    ok = it->second;
  } else {
    ok = HasProjectAccess(ctx, DB, UserID, OrgID, project->id);
    Cache.emplace(project->id, ok);
  }
  // A remembered refusal is thrown again for a later row of the same project, with that row's own
  // number in the message.
  if (!ok) {
    throw ValidationError(
        fmt::format("第{}行项目[{}]你没有访问权限，不能导入", row_no, project->name));
  }
}

}  // namespace tamrel::ucbase

/*
 * Runs SELECTs with bound values and folds the rows into structures keyed by id or name, or
 * ordered like the caller's ids. Member loading cleans its inputs first, because the cleaned lists
 * decide which filter the query gets. The display-name and creator look-ups splice their table and
 * expression texts straight into the SQL, which is why those must be constants. The stock-subject
 * look-up reads a fixed table in memory.
 */
#include "internal/usecase/ucbase/member_directory.hpp"

#include <set>

#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::ucbase {

MemberDirectory LoadMemberDirectory(const Ctx& ctx, sql::Executor& ex,
                                    std::optional<uint64_t> org_id,
                                    const std::vector<uint64_t>& ids,
                                    const std::vector<std::string>& names) {
  MemberDirectory dir;
  if (!org_id || *org_id == 0) return dir;
  std::vector<uint64_t> clean_ids;
  std::set<uint64_t> seen_ids;
  for (uint64_t id : ids) {
    // insert reports whether the id is new, so {5, 0, 5, 2} becomes {5, 2} in the order given.
    if (id != 0 && seen_ids.insert(id).second) clean_ids.push_back(id);
  }
  std::vector<std::string> clean_names;
  std::set<std::string, std::less<>> seen_names;
  for (const std::string& n : names) {
    std::string t(utils::TrimSpace(n));
    if (!t.empty() && seen_names.insert(t).second) clean_names.push_back(std::move(t));
  }
  std::string q =
      "SELECT id, COALESCE(code, ''), TRIM(COALESCE(name, '')), COALESCE(position, ''), "
      "COALESCE(cost_center_code, ''), COALESCE(cost_center_name, ''), user_id FROM members "
      "WHERE org_id = ?";
  sql::Args args{*org_id};
  // The lists left after cleaning choose the filter. With both, one OR returns a member that
  // matches by id and by name a single time. With neither, only the org_id condition remains and
  // the whole organisation is loaded, also when the input held nothing but zeros and blanks.
  if (!clean_ids.empty() && !clean_names.empty()) {
    q += " AND (id IN ? OR TRIM(name) IN ?)";
    // Arguments must follow the placeholders: org_id, then ids, then names.
    args.emplace_back(clean_ids);
    args.emplace_back(clean_names);
  } else if (!clean_ids.empty()) {
    q += " AND id IN ?";
    args.emplace_back(clean_ids);
  } else if (!clean_names.empty()) {
    q += " AND TRIM(name) IN ?";
    args.emplace_back(clean_names);
  }
  // The ascending order lets the lowest id win a shared name, since emplace below leaves an
  // existing key alone.
  q += " ORDER BY id asc";
  for (const auto& r : ex.Query(ctx, q, args)) {
    MemberDirectoryRow m;
    m.ID = r.Get<uint64_t>(0);
    m.Code = r.Get<std::string>(1);
    m.Name = std::string(utils::TrimSpace(r.Get<std::string>(2)));
    m.Position = r.Get<std::string>(3);
    m.CostCenterCode = r.Get<std::string>(4);
    m.CostCenterName = r.Get<std::string>(5);
    m.UserID = r.Get<std::optional<uint64_t>>(6);
    dir.ByID[m.ID] = m;
    if (!m.Name.empty()) dir.ByName.emplace(m.Name, m);  // the lowest id stays
    // Moved last, as both maps above copy from m.
    dir.Rows.push_back(std::move(m));
  }
  return dir;
}

std::vector<std::string> DisplayNamesByID(const Ctx& ctx, sql::Executor& ex, std::string_view table,
                                          std::string_view name_expr, std::string_view code_expr,
                                          uint64_t org_id, const std::vector<uint64_t>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  const std::string q = "SELECT id, " + std::string(name_expr) + " AS name, " +
                        std::string(code_expr) + " AS code FROM " + std::string(table) +
                        " WHERE org_id = ? AND id IN ?";
  // The query sets no row order and gives no row for an unknown id, so texts are gathered by id
  // and read back along `ids`. For {4, 9, 4} with 9 unknown the result is the text of 4, an empty
  // text, and the text of 4 again.
  std::map<uint64_t, std::string> names;
  for (const auto& r : ex.Query(ctx, q, {org_id, ids})) {
    std::string name = r.Get<std::string>(1);
    names[r.Get<uint64_t>(0)] = name.empty() ? r.Get<std::string>(2) : name;
  }
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    auto it = names.find(id);
    out.push_back(it == names.end() ? std::string() : it->second);
  }
  return out;
}

std::optional<uint64_t> CreatorUserID(const Ctx& ctx, sql::Executor& ex, std::string_view table,
                                      uint64_t id) {
  std::optional<sql::Row> row = ex.QueryRow(
      ctx, "SELECT creator_user_id FROM " + std::string(table) + " WHERE id = ?", {id});
  // Two absences are kept apart: no row throws, while a row with a NULL creator gives nullopt.
  if (!row) throw Error(orm::kErrRecordNotFound);
  return row->Get<std::optional<uint64_t>>(0);
}

std::vector<std::string> InventorySubjectScope::DocTypes() const {
  std::vector<std::string> out = InboundTypes;
  out.insert(out.end(), OutboundTypes.begin(), OutboundTypes.end());
  return out;
}

std::optional<InventorySubjectScope> FindInventorySubject(std::string_view subject) {
  static const InventorySubjectScope kScopes[] = {
      {"原材料", {"receipt"}, {"issue"}},
      {"库存商品", {"inbound"}, {"outbound"}},
  };
  subject = utils::TrimSpace(subject);
  for (const InventorySubjectScope& s : kScopes) {
    if (s.Subject == subject) return s;
  }
  return std::nullopt;
}

}  // namespace tamrel::ucbase

/*
 * Finds account subject codes by name and turns them into query conditions. The lookups share one
 * path: a name condition, the organisation scope, then a scan that orders, trims and removes
 * repeats. Root codes limit the keyword lookup to subjects under them, and the carry-over lookup
 * is that same search with a fixed word, whose result feeds the exclusion.
 */
#include "internal/usecase/rdsubject/rdsubject.hpp"

#include <set>

#include "internal/model/account_subject.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::rdsubject {

using model::AccountSubject;

void scopeOrg(orm::QueryBase& q, std::optional<uint64_t> org) {
  if (org) {
    // The brackets matter once this is joined to other conditions by AND: without them, "name = ?
    // AND org_id = ? OR org_id IS NULL" would let in every system-wide row whatever its name.
    q.AddWhere(orm::Cond("(org_id = ? OR org_id IS NULL)", {sql::Value(*org)}), false);
  } else {
    q.AddWhere(orm::Cond("org_id IS NULL"), false);
  }
}

namespace {

// The organisation's rows first, then the system's, each by code and id; distinct
// trimmed non-empty codes in that order.
// `exact_name`, when set, is compared here too: MySQL's collations ignore trailing
// spaces in "=".
std::vector<std::string> scanCodes(orm::Query<AccountSubject> q,
                                   std::optional<std::string_view> exact_name = std::nullopt) {
  // The CASE gives organisation rows 0 and system rows 1, so when both hold a code, the
  // organisation's position is the one kept.
  q.Order("CASE WHEN org_id IS NULL THEN 1 ELSE 0 END, code asc, id asc");
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const AccountSubject& s : q.Select("id, org_id, code, name").Find()) {
    if (exact_name && s.name != *exact_name) continue;
    std::string code(utils::TrimSpace(s.code));
    // Trimming comes before the set lookup, so " 5301 " and "5301" count as one code.
    if (code.empty() || !seen.insert(code).second) continue;
    out.push_back(std::move(code));
  }
  return out;
}

}  // namespace

std::vector<std::string> RootCodes(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org) {
  constexpr std::string_view kRoot = "研发支出";
  auto q = orm::From<AccountSubject>(ctx, db).Where("name = ? AND parent_id IS NULL", std::string(kRoot));
  scopeOrg(q, org);
  return scanCodes(q, kRoot);
}

std::vector<std::string> CodesByNameKeyword(const Ctx& ctx, sql::Executor& db,
                                            std::optional<uint64_t> org,
                                            const std::vector<std::string>& root_codes,
                                            std::string_view keyword) {
  std::string_view word = utils::TrimSpace(keyword);
  // A blank word would become the pattern "%%", which matches any name.
  if (root_codes.empty() || word.empty()) return {};
  auto q = orm::From<AccountSubject>(ctx, db).Where("name LIKE ?", "%" + std::string(word) + "%");
  scopeOrg(q, org);
  ucbase::ApplyCodePrefixFilter(q, "code", root_codes);
  return scanCodes(q);
}

std::vector<std::string> CarryoverCodes(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org,
                                        const std::vector<std::string>& root_codes) {
  return CodesByNameKeyword(ctx, db, org, root_codes, "结转");
}

void ExcludeCarryoverSubjectsTo(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org,
                                const std::vector<std::string>& root_codes, orm::QueryBase& q,
                                std::string_view column) {
  // The codes are read while the arguments are evaluated, before the helper touches `q`; that is
  // why a failed read leaves the query unchanged.
  ucbase::ExcludeCodePrefixes(q, column, CarryoverCodes(ctx, db, org, root_codes));
}

}  // namespace tamrel::rdsubject

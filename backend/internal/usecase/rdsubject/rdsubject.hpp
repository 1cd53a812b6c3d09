#pragma once
// Finding the R&D expenditure subjects: the roots named "研发支出", subjects under them
// found by a word of their name, and leaving the month-end carry-over subjects ("结转")
// out of journal sums. Used by the reports, the cross-project views and the subject
// mappings; no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::rdsubject {

// With an organisation its rows and the system-wide rows ("org_id = ? OR org_id IS
// NULL" as one group), without one the system-wide rows only.
void scopeOrg(orm::QueryBase& q, std::optional<uint64_t> org);

// The codes of the roots named exactly "研发支出" without a parent, the organisation's
// first; trimmed, blanks and repeats dropped.
std::vector<std::string> RootCodes(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org);

// The codes of the subjects under the roots whose name contains the trimmed keyword;
// nothing (and no query) for no roots or a blank keyword.
std::vector<std::string> CodesByNameKeyword(const Ctx& ctx, sql::Executor& db,
                                            std::optional<uint64_t> org,
                                            const std::vector<std::string>& root_codes,
                                            std::string_view keyword);

// The codes of the month-end carry-over subjects ("结转") under the roots.
std::vector<std::string> CarryoverCodes(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org,
                                        const std::vector<std::string>& root_codes);

// Adds to `q` a condition that drops rows whose code in `column` begins with the code of
// a carry-over subject. On a read error the query stays as it was and the error is
// thrown after `q` is left untouched.
void ExcludeCarryoverSubjectsTo(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org,
                                const std::vector<std::string>& root_codes, orm::QueryBase& q,
                                std::string_view column);

template <typename Q>
Q& ExcludeCarryoverSubjects(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org,
                            const std::vector<std::string>& root_codes, Q& q,
                            std::string_view column) {
  ExcludeCarryoverSubjectsTo(ctx, db, org, root_codes, q, column);
  return q;
}

}  // namespace tamrel::rdsubject

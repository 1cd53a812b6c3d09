/*
 * Builds a project's yearly expense ledger from its journal lines. The project gives the company,
 * the company gives the R&D root codes, and these roots limit both the subject names and the
 * journal lines that are read. The database sums by code and month; FindProjectLedgers then folds
 * these sums into one row of twelve months per code, which WriteJSON prints. Nothing is cached
 * between calls, so each ledger shows the lines as they stand.
 */
#include "internal/usecase/projectledger/projectledger.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "internal/model/account_subject.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/ucbase/decimal_sum.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectledger {

namespace {

// Works on bytes: a full-width digit takes three in UTF-8, so four of them make 12 bytes and fail
// the length check.
bool isYear(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turns a null column into empty text, so callers have a single "nothing there" value to test for.
std::string textAt(const sql::Row& r, size_t i) { return r.IsNull(i) ? "" : r.At(i).ToText(); }

}  // namespace

// Returns the project's company, not the project. A project without a company gives nullopt, while
// a missing project throws, so the two cannot be confused.
std::optional<uint64_t> UseCase::findProject(const Ctx& ctx, uint64_t project_id) {
  auto row = orm::From<model::Project>(ctx, db_).Where("id = ?", project_id).Select("id, org_id").RunSelect();
  if (row.empty()) throw Error(orm::kErrRecordNotFound);
  if (row[0].IsNull(1)) return std::nullopt;
  return row[0].Uint64(1);
}

std::map<std::string, std::string> UseCase::findRDExpenseSubjects(const Ctx& ctx,
                                                                  std::optional<uint64_t> org,
                                                                  const std::vector<std::string>& roots) {
  auto q = orm::From<model::AccountSubject>(ctx, db_);
  rdsubject::scopeOrg(q, org);
  ucbase::ApplyCodePrefixFilter(q, "code", roots);
  // The company's own subjects first: its name for a code wins over the system's.
  q.Select("code, name").Order("CASE WHEN org_id IS NULL THEN 1 ELSE 0 END").Order("code asc").Order("id asc");
  std::map<std::string, std::string> out;
  // emplace keeps the first name stored for a code, so the query's order decides which one wins;
  // assigning through [] would let the system's name overwrite the company's.
  for (const sql::Row& r : q.RunSelect()) out.emplace(textAt(r, 0), textAt(r, 1));
  return out;
}

std::string UseCase::findLatestLedgerYear(const Ctx& ctx, uint64_t project_id,
                                          const std::vector<std::string>& roots) {
  auto q = orm::From<model::JournalEntry>(ctx, db_);
  q.Where("project_id = ?", project_id);
  ucbase::ApplyCodePrefixFilter(q, "account_code", roots);
  // The years are compared as text, which agrees with their numeric order as long as they have
  // four digits. With no matching line MAX is null and the result is empty.
  q.Select("MAX(SUBSTR(entry_date, 1, 4)) AS latest_year");
  sql::Rows rows = q.RunSelect();
  return rows.empty() ? "" : textAt(rows[0], 0);
}

std::vector<aggregatedLedgerRow> UseCase::aggregateJournalEntries(const Ctx& ctx, uint64_t project_id,
                                                                  const std::vector<std::string>& roots,
                                                                  const std::string& year) {
  const sql::Dialect d = db_.dialect();
  auto q = orm::From<model::JournalEntry>(ctx, db_);
  q.Where("project_id = ?", project_id).Where("SUBSTR(entry_date, 1, 4) = ?", year);
  ucbase::ApplyCodePrefixFilter(q, "account_code", roots);
  // SUBSTR counts from 1, so characters 6 and 7 of "2024-03-20" give "03". A debit of 100 and a
  // credit of 30 in that month sum to 70.
  q.Select("account_code, SUBSTR(entry_date, 6, 2) AS entry_month, COALESCE(SUM(" +
           ucbase::summableDecimal(d, "debit") + " - " + ucbase::summableDecimal(d, "credit") + "), 0) AS amount");
  // The expression is repeated because not every database accepts a select alias in GROUP BY.
  q.Group("account_code, SUBSTR(entry_date, 6, 2)");
  q.Order("account_code asc").Order("entry_month asc");
  std::vector<aggregatedLedgerRow> out;
  for (const sql::Row& r : q.RunSelect()) {
    out.push_back({textAt(r, 0), textAt(r, 1), ucbase::decimalSum(d, r.At(2))});
  }
  return out;
}

std::vector<ProjectLedgerRow> UseCase::FindProjectLedgers(const Ctx& ctx, uint64_t project_id,
                                                          std::string_view year_text) {
  std::string year(utils::TrimSpace(year_text));
  // Checked ahead of the first query, so a malformed year is reported even when the project does
  // not exist.
  if (!year.empty() && !isYear(year)) throw ucbase::ValidationError(std::string(kYearMessage));
  const std::optional<uint64_t> org = findProject(ctx, project_id);
  const std::vector<std::string> roots = rdsubject::RootCodes(ctx, db_, org);
  // Without roots no line can count as R&D; returning here also keeps an empty prefix list out of
  // the filters below.
  if (roots.empty()) return {};
  const std::map<std::string, std::string> names = findRDExpenseSubjects(ctx, org, roots);
  if (year.empty()) year = findLatestLedgerYear(ctx, project_id, roots);
  if (year.empty()) return {};

  std::vector<ProjectLedgerRow> rows;
  std::map<std::string, size_t> by_code;
  for (const aggregatedLedgerRow& sum : aggregateJournalEntries(ctx, project_id, roots, year)) {
    // The map holds row indexes, not pointers, since rows may reallocate as it grows. rows.size()
    // is the index a new row is about to get; for a known code the stored index stays. The sums
    // arrive sorted by code, so seq follows code order.
    auto [it, fresh] = by_code.emplace(sum.account_code, rows.size());
    if (fresh) {
      ProjectLedgerRow row;
      row.seq = static_cast<int64_t>(rows.size()) + 1;
      auto name = names.find(sum.account_code);
      // A subject whose name is empty falls back to the code, just like a code without a subject.
      row.expense = name != names.end() && !name->second.empty() ? name->second : sum.account_code;
      row.year = year;
      rows.push_back(std::move(row));
    }
    // The month of a "YYYY-MM-DD" date; a date written otherwise falls in no month.
    std::string_view m = utils::TrimSpace(sum.month);
    int month = 0;
    auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), month);
    // The whole text must be a number: "2024-3-05" yields "3-", where parsing stops at the dash.
    // That sum is left out, but the code's row remains.
    if (ec == std::errc() && end == m.data() + m.size() && month >= 1 && month <= 12) {
      rows[it->second].months[static_cast<size_t>(month - 1)] = sum.amount;
    }
  }
  return rows;
}

void WriteJSON(json::Writer& w, const ProjectLedgerRow& r) {
  w.BeginObject();
  w.Member("seq", r.seq).Member("expense", r.expense).Member("year", r.year);
  for (size_t i = 0; i < r.months.size(); ++i) {
    // Numbered from 1 with two digits, so index 0 becomes "month_01"; months without entries are
    // written as well.
    w.Key(fmt::format("month_{:02d}", i + 1));
    decimal::WriteJson(w, r.months[i]);
  }
  w.EndObject();
}

}  // namespace tamrel::projectledger

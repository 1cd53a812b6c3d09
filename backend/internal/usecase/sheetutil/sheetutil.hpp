#pragma once
// What every project sheet shares: the closed set of sheet types, the budget
// computation that reports, documents and overviews total a budget sheet with, and the
// whole-sheet replacement of the row sheets (delete the sheet's rows, insert the new
// ones, in one transaction).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/project_sheet.hpp"
#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::sheetutil {

using decimal::Decimal;

// The seven sheet types of a project, compared exactly (no trimming, case-sensitive).
inline constexpr std::array<std::string_view, 7> kSheetTypes = {
    "application", "members", "budget", "final_budget", "goals", "final_goals", "stage_targets"};

bool IsSheetType(std::string_view sheet_type);
// Throws Error "unsupported sheet type: <quoted value>" for a value outside the set.
void ValidateAll(std::string_view sheet_type);

// The preset detail names of a budget subject, in order; null for a subject without
// presets (its sheet lines carry no details).
const std::vector<std::string>* PresetDetails(std::string_view subject);

// The totals of one budget sheet, computed from its stored lines. Two subjects carry
// preset details; once any of those has an amount, the subject is worth the sum of its
// details whatever its own lines say. Every sum is rounded to 2 places (halves away
// from zero) as it grows.
class BudgetSheet {
 public:
  // Subject names (trimmed) in order of first appearance among the subject lines.
  const std::vector<std::string>& Subjects() const { return subjects_; }
  // True when a preset detail of the subject has a non-zero amount.
  bool DetailDriven(std::string_view subject) const;
  // The summed amount of that preset detail; 0 when absent.
  Decimal DetailAmount(std::string_view subject, std::string_view detail) const;
  Decimal SubjectTotal(std::string_view subject) const;
  Decimal Total() const;

 private:
  friend BudgetSheet NewBudgetSheet(const std::vector<model::ProjectBudgetItem>& rows);

  std::vector<std::string> subjects_;
  std::map<std::string, Decimal, std::less<>> own_;
  std::map<std::pair<std::string, std::string>, Decimal, std::less<>> details_;
};

// Lines with an empty subject are skipped; so are details whose parent is not a subject
// line among the rows, or whose name is no preset of the parent's subject.
BudgetSheet NewBudgetSheet(const std::vector<model::ProjectBudgetItem>& rows);

// Project id -> Total of that project's lines. The rows must be of one sheet type: they
// are grouped by project alone.
std::map<uint64_t, Decimal> BudgetTotalsByProject(const std::vector<model::ProjectBudgetItem>& rows);

// The batch size of the row inserts.
inline constexpr size_t kInsertBatch = 200;

// In one transaction: deletes every row of T's table with the project and sheet type,
// then runs `insert` (when given) on the transaction. Anything thrown rolls both back,
// so the old rows stay.
template <typename T>
void ReplaceRowsTwoPhase(const Ctx& ctx, sql::DB& db, uint64_t project_id,
                         std::string_view sheet_type,
                         const std::function<void(sql::Tx&)>& insert = nullptr) {
  db.Transaction(ctx, [&](sql::Tx& tx) {
    orm::From<T>(ctx, tx)
        .Where("project_id = ? AND sheet_type = ?", project_id, std::string(sheet_type))
        .Delete();
    if (insert) insert(tx);
  });
}

// ReplaceRowsTwoPhase inserting `rows` in batches of 200 (nothing for an empty list).
template <typename T>
void ReplaceRows(const Ctx& ctx, sql::DB& db, uint64_t project_id, std::string_view sheet_type,
                 std::vector<T> rows) {
  ReplaceRowsTwoPhase<T>(ctx, db, project_id, sheet_type,
                         [&](sql::Tx& tx) { orm::CreateBatch(ctx, tx, rows, kInsertBatch); });
}

}  // namespace tamrel::sheetutil

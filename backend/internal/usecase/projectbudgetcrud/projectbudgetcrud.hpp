#pragma once
// The budget and final-budget sheets of a project: their lines, checked and replaced as
// a whole. A sheet is a list of subject lines; the two subjects with preset details may
// carry those details below them, and a subject with any non-zero detail is stored at
// the sum of its details.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/project_sheet.hpp"
#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectbudgetcrud {

// One line of a save request.
struct BudgetRow {
  int seq = 0;
  std::string subject;
  decimal::Decimal amount;
  int parent_seq = 0;  // 0 for a subject line
};

class ProjectBudgetCrud {
 public:
  explicit ProjectBudgetCrud(sql::DB& db) : db_(db) {}

  // Throws Error "unsupported budget sheet type: <quoted value>" unless the type is
  // exactly "budget" or "final_budget".
  static void ValidateSheetType(std::string_view sheet_type);

  // The sheet's lines by seq, then id.
  std::vector<model::ProjectBudgetItem> FindProjectBudgetItems(const Ctx& ctx, uint64_t project_id,
                                                               std::string_view sheet_type);
  // Checks every line (a ValidationError naming the line's seq), then replaces the whole
  // sheet in one transaction; a failure leaves the old lines.
  void Replace(const Ctx& ctx, uint64_t project_id, std::string_view sheet_type,
               const std::vector<BudgetRow>& rows);

 private:
  sql::DB& db_;
};

inline ProjectBudgetCrud New(sql::DB& db) { return ProjectBudgetCrud(db); }

// The line checks of Replace, on their own (no database access).
void ValidateRows(const std::vector<BudgetRow>& rows);

}  // namespace tamrel::projectbudgetcrud

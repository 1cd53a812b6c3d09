#pragma once
// The goals and final goals sheets of a project: the expected function goals and, at
// acceptance, their actual results. Saving replaces the whole sheet.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/project_sheet.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectgoalcrud {

// One line of a save request.
struct GoalRow {
  int seq = 0;
  std::string goal;
  std::string expected_effect;
  std::string actual_result;
};

class ProjectGoalCrud {
 public:
  explicit ProjectGoalCrud(sql::DB& db) : db_(db) {}

  // Throws Error "unsupported goal sheet type: <quoted value>" unless the type is
  // exactly "goals" or "final_goals".
  static void ValidateSheetType(std::string_view sheet_type);

  // The sheet's lines by seq (then id).
  std::vector<model::ProjectGoalItem> FindProjectGoalItems(const Ctx& ctx, uint64_t project_id,
                                                           std::string_view sheet_type);
  // Replaces the sheet with the lines as sent, in one transaction; the goals sheet keeps
  // no actual result.
  void Replace(const Ctx& ctx, uint64_t project_id, std::string_view sheet_type,
               const std::vector<GoalRow>& rows);

 private:
  sql::DB& db_;
};

inline ProjectGoalCrud New(sql::DB& db) { return ProjectGoalCrud(db); }

}  // namespace tamrel::projectgoalcrud

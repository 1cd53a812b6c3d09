/*
 * Reads and replaces goal sheets, whose lines share one model and are told apart by project and
 * sheet type. Both paths check the type first, so no line is stored or looked up under an unknown
 * one. A save builds the complete new set in memory before it hands it over for replacement.
 */
#include "internal/usecase/projectgoalcrud/projectgoalcrud.hpp"

#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectgoalcrud {

using model::ProjectGoalItem;

void ProjectGoalCrud::ValidateSheetType(std::string_view sheet_type) {
  if (sheet_type != "goals" && sheet_type != "final_goals") {
    // The value is quoted so that an empty type or a stray space can be seen in the message.
    throw Error("unsupported goal sheet type: " + utils::Quote(sheet_type));
  }
}

std::vector<ProjectGoalItem> ProjectGoalCrud::FindProjectGoalItems(const Ctx& ctx,
                                                                   uint64_t project_id,
                                                                   std::string_view sheet_type) {
  ValidateSheetType(sheet_type);
  return orm::From<ProjectGoalItem>(ctx, db_)
      .Where("project_id = ? AND sheet_type = ?", project_id, std::string(sheet_type))
      .Order("seq asc, id asc")
      .Find();
}

void ProjectGoalCrud::Replace(const Ctx& ctx, uint64_t project_id, std::string_view sheet_type,
                              const std::vector<GoalRow>& rows) {
  // Checked before anything is replaced, so a wrong type leaves the stored lines as they are.
  ValidateSheetType(sheet_type);
  const bool final_goals = sheet_type == "final_goals";
  std::vector<ProjectGoalItem> items;
  items.reserve(rows.size());
  for (const GoalRow& r : rows) {
    ProjectGoalItem item;
    item.project_id = project_id;
    item.sheet_type = std::string(sheet_type);
    item.seq = r.seq;
    item.goal = r.goal;
    item.expected_effect = r.expected_effect;
    // Actual results belong to acceptance, which only the final goals sheet records.
    if (final_goals) item.actual_result = r.actual_result;
    items.push_back(std::move(item));
  }
  // An empty list is a valid save and clears the sheet.
  sheetutil::ReplaceRows(ctx, db_, project_id, sheet_type, std::move(items));
}

}  // namespace tamrel::projectgoalcrud

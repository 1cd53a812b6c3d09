// The descriptors of the project sheet records.
#include "internal/model/project_sheet.hpp"

namespace tamrel::model {

const orm::Table<ProjectSheetState>& ProjectSheetState::Schema() {
  // clang-format off
  static const auto t = orm::Table<ProjectSheetState>("project_sheet_states")
                            .Id(&ProjectSheetState::id)
                            .Col("project_id", &ProjectSheetState::project_id)
                            .Unique("idx_project_sheet_type")
                            .Col("sheet_type", &ProjectSheetState::sheet_type).Size(32)
                            .Unique("idx_project_sheet_type")
                            .Col("status", &ProjectSheetState::status).Default("'draft'").Index()
                            .Col("template_key", &ProjectSheetState::template_key).Size(64)
                            .Col("snapshot_url", &ProjectSheetState::snapshot_url)
                            .Timestamps(&ProjectSheetState::created_at,
                                        &ProjectSheetState::updated_at);
  // clang-format on
  return t;
}

const orm::Table<ProjectBudgetItem>& ProjectBudgetItem::Schema() {
  // clang-format off
  static const auto t = orm::Table<ProjectBudgetItem>("project_budget_items")
                            .Id(&ProjectBudgetItem::id)
                            .Col("project_id", &ProjectBudgetItem::project_id)
                            .Index("idx_project_budget_items_project_sheet")
                            .Col("sheet_type", &ProjectBudgetItem::sheet_type)
                            .Index("idx_project_budget_items_project_sheet")
                            .Col("parent_id", &ProjectBudgetItem::parent_id).Index()
                            .Col("seq", &ProjectBudgetItem::seq)
                            .Col("subject", &ProjectBudgetItem::subject)
                            .Col("amount", &ProjectBudgetItem::amount)
                            .Timestamps(&ProjectBudgetItem::created_at,
                                        &ProjectBudgetItem::updated_at);
  // clang-format on
  return t;
}

}  // namespace tamrel::model

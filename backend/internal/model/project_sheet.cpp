// The descriptors of the project sheet records.
#include "internal/model/project_sheet.hpp"

namespace tamrel::model {

// Maps the records behind a project's sheets to tables: one state row per sheet, and separate
// tables for budget lines, members, goals and stage targets. The state is keyed by project_id and
// sheet_type together, through one unique index named on both columns, so a project can hold
// several sheet types but only one state for each. Budget, goal and stage rows carry the same pair
// of columns and are matched to their sheet by value, not by the id of the state row. A change to
// a sheet type therefore has to reach all of these tables.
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

// The shared index name makes project_id and sheet_type one composite index, which fits reading
// all lines of one sheet. It is not unique, since a sheet has many lines. The separate index on
// parent_id serves finding the lines below a given line; no foreign key is declared, so removing a
// parent does not by itself remove them.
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

// There is no sheet_type here, so a member row belongs to the project as a whole and not to one of
// its sheets. Name, title, education and the like are columns of this row, so the list can be
// shown without reading another table. Only project_id is indexed: looking up the projects of one
// member_id has no index to use, and nothing in the table stops the same member from being entered
// twice.
const orm::Table<ProjectMember>& ProjectMember::Schema() {
  // clang-format off
  static const auto t = orm::Table<ProjectMember>("project_members")
                            .Id(&ProjectMember::id)
                            .Col("project_id", &ProjectMember::project_id).Index()
                            .Col("member_id", &ProjectMember::member_id)
                            .Col("member_source", &ProjectMember::member_source)
                            .Col("name", &ProjectMember::name)
                            .Col("work_unit", &ProjectMember::work_unit)
                            .Col("gender", &ProjectMember::gender)
                            .Col("title", &ProjectMember::title)
                            .Col("education", &ProjectMember::education)
                            .Col("position", &ProjectMember::position)
                            .Col("major", &ProjectMember::major)
                            .Col("project_role", &ProjectMember::project_role)
                            .Col("research_content", &ProjectMember::research_content)
                            .Col("invest_months", &ProjectMember::invest_months)
                            .Timestamps(&ProjectMember::created_at, &ProjectMember::updated_at);
  // clang-format on
  return t;
}

// The expected effect and the actual result sit in the same row as the goal, so they need no
// matching afterwards. Because sheet_type is part of the row, two sheets of one project keep
// separate sets of goals. The index on the pair does not include seq, and equal seq values are
// accepted.
const orm::Table<ProjectGoalItem>& ProjectGoalItem::Schema() {
  // clang-format off
  static const auto t = orm::Table<ProjectGoalItem>("project_goal_items")
                            .Id(&ProjectGoalItem::id)
                            .Col("project_id", &ProjectGoalItem::project_id)
                            .Index("idx_project_goal_items_project_sheet")
                            .Col("sheet_type", &ProjectGoalItem::sheet_type)
                            .Index("idx_project_goal_items_project_sheet")
                            .Col("seq", &ProjectGoalItem::seq)
                            .Col("goal", &ProjectGoalItem::goal)
                            .Col("expected_effect", &ProjectGoalItem::expected_effect)
                            .Col("actual_result", &ProjectGoalItem::actual_result)
                            .Timestamps(&ProjectGoalItem::created_at, &ProjectGoalItem::updated_at);
  // clang-format on
  return t;
}

// Rows are grouped by project and sheet type in the same way as the goals. The table does not
// check that start_time comes before end_time or that stages do not overlap, so such rules have to
// be applied before saving.
const orm::Table<ProjectStageTarget>& ProjectStageTarget::Schema() {
  // clang-format off
  static const auto t = orm::Table<ProjectStageTarget>("project_stage_targets")
                            .Id(&ProjectStageTarget::id)
                            .Col("project_id", &ProjectStageTarget::project_id)
                            .Index("idx_project_stage_targets_project_sheet")
                            .Col("sheet_type", &ProjectStageTarget::sheet_type)
                            .Index("idx_project_stage_targets_project_sheet")
                            .Col("seq", &ProjectStageTarget::seq)
                            .Col("start_time", &ProjectStageTarget::start_time)
                            .Col("end_time", &ProjectStageTarget::end_time)
                            .Col("target", &ProjectStageTarget::target)
                            .Timestamps(&ProjectStageTarget::created_at,
                                        &ProjectStageTarget::updated_at);
  // clang-format on
  return t;
}

}  // namespace tamrel::model

#pragma once
// The planning sheets of a project: the draft or effective state of each sheet, and the
// lines of the budget, members, goals and stage-target sheets.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

// One row per project and sheet type; a sheet without a row is a draft.
struct ProjectSheetState {
  uint64_t id = 0;
  uint64_t project_id = 0;
  std::string sheet_type;
  std::string status = "draft";
  std::string template_key;
  std::string snapshot_url;
  Time created_at;
  Time updated_at;

  static const orm::Table<ProjectSheetState>& Schema();
};

// One line of a budget or final-budget sheet: a subject row (no parent) or a preset
// detail row under its subject row of the same sheet.
struct ProjectBudgetItem {
  uint64_t id = 0;
  uint64_t project_id = 0;
  std::string sheet_type;
  std::optional<uint64_t> parent_id;
  int seq = 0;
  std::string subject;
  orm::Decimal amount;
  Time created_at;
  Time updated_at;

  static const orm::Table<ProjectBudgetItem>& Schema();
};

// One line of the members sheet: a person of the register (member_id) or an outside
// person (member_id 0).
struct ProjectMember {
  uint64_t id = 0;
  uint64_t project_id = 0;
  uint64_t member_id = 0;
  std::string member_source;  // "internal" or "external"
  std::string name;
  std::string work_unit;
  std::string gender;
  std::string title;
  std::string education;
  std::string position;
  std::string major;
  std::string project_role;
  std::string research_content;
  std::string invest_months;
  Time created_at;  // when the person first joined the sheet; kept across saves
  Time updated_at;

  static const orm::Table<ProjectMember>& Schema();
};

// One line of the goals ("goals") or final goals ("final_goals") sheet.
struct ProjectGoalItem {
  uint64_t id = 0;
  uint64_t project_id = 0;
  std::string sheet_type;
  int seq = 0;
  std::string goal;
  std::string expected_effect;
  std::string actual_result;  // final goals only
  Time created_at;
  Time updated_at;

  static const orm::Table<ProjectGoalItem>& Schema();
};

// One line of the stage targets sheet (sheet type "stage_targets").
struct ProjectStageTarget {
  uint64_t id = 0;
  uint64_t project_id = 0;
  std::string sheet_type;
  int seq = 0;
  std::string start_time;
  std::string end_time;
  std::string target;
  Time created_at;
  Time updated_at;

  static const orm::Table<ProjectStageTarget>& Schema();
};

}  // namespace tamrel::model

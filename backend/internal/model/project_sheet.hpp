#pragma once
// The planning sheets of a project: the draft or effective state of each sheet, and the
// lines of the two budget sheets.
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

}  // namespace tamrel::model

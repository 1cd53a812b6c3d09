/*
 * Declares the steps from stored project data to table rows: the table functions take loaded
 * records and return finished tables, calling the row and text helpers below them. All are free
 * functions without shared state, which lets the tests call the helpers directly.
 */
#pragma once
// The table builders and the texts they show, one function each.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectmembercrud/projectmembercrud.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/docx/table.hpp"

namespace tamrel::projectreportfill {

using Member = projectmembercrud::ProjectMemberDTO;

// One element of other_participating_units.
struct otherUnit {
  // 0 or less means unnumbered; otherUnitRows then shows the unit's place in the list.
  int64_t seq = 0;
  std::string unit_name;
  std::string duty;
};

docx::Table applicationTable(const projectcrud::ProjectDetail& p,
                             const std::vector<Member>& members);
// Gives a header row and at least two unit rows.
std::vector<docx::Row> otherUnitRows(std::string_view units);
docx::Table stageTargetTable(const std::vector<model::ProjectStageTarget>& stages);
docx::Table goalTable(const std::vector<model::ProjectGoalItem>& goals);
docx::Table budgetTable(const std::vector<model::ProjectBudgetItem>& rows);
docx::Table memberTable(const projectcrud::ProjectDetail& p, const std::vector<Member>& members);
docx::Row memberRow(std::string_view apply_unit, const Member& m);

// Blank units are dropped; text that is no JSON list becomes one unit.
std::vector<otherUnit> parseOtherUnits(std::string_view text);
// The owner's line among the members, if any.
const Member* findOwner(const projectcrud::ProjectDetail& p, const std::vector<Member>& members);
std::string positionTitle(const Member& m);
// `chosen` is separated by ASCII commas; values outside `options` are ignored.
std::string checkedOptionsText(std::string_view chosen, const std::vector<std::string>& options);
std::string fullAddress(const model::Project& p);
std::string dateRangeText(std::string_view start, std::string_view end);
// Two decimals with thousands separators, as in "1,000.00".
std::string formatAmount(const decimal::Decimal& d);
// Each count that is not a non-blank string shows as "-".
std::string expectedText(std::string_view json_text);

}  // namespace tamrel::projectreportfill

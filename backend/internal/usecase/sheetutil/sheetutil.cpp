/*
 * Turns the flat lines of a budget sheet into subject and detail sums, and checks sheet type
 * names. NewBudgetSheet fills the maps in two passes, subject lines first and then details, and
 * the totals are computed from those maps on each call. Whether a subject counts with its own
 * amount or with its details is decided only when a total is asked for.
 */
#include "internal/usecase/sheetutil/sheetutil.hpp"

#include <algorithm>
#include <unordered_map>

#include "internal/model/budget.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::sheetutil {

bool IsSheetType(std::string_view sheet_type) {
  return std::find(kSheetTypes.begin(), kSheetTypes.end(), sheet_type) != kSheetTypes.end();
}

void ValidateAll(std::string_view sheet_type) {
  if (!IsSheetType(sheet_type)) throw Error("unsupported sheet type: " + utils::Quote(sheet_type));
}

const std::vector<std::string>* PresetDetails(std::string_view subject) {
  for (const auto& [s, details] : model::RDBudgetDetailItems()) {
    if (s == subject) return &details;
  }
  return nullptr;
}

bool BudgetSheet::DetailDriven(std::string_view subject) const {
  const std::vector<std::string>* presets = PresetDetails(subject);
  if (presets == nullptr) return false;
  // One non-zero detail is enough, not a non-zero sum: details of 5 and -5 make the subject worth
  // 0, whatever its own lines say.
  return std::any_of(presets->begin(), presets->end(),
                     [&](const std::string& d) { return !DetailAmount(subject, d).IsZero(); });
}

Decimal BudgetSheet::DetailAmount(std::string_view subject, std::string_view detail) const {
  auto it = details_.find(std::make_pair(std::string(subject), std::string(detail)));
  return it == details_.end() ? Decimal() : it->second;
}

Decimal BudgetSheet::SubjectTotal(std::string_view subject) const {
  if (DetailDriven(subject)) {
    Decimal sum;
    // The pointer cannot be null here, because DetailDriven is false for a subject without
    // presets.
    for (const std::string& d : *PresetDetails(subject)) {
      sum = (sum + DetailAmount(subject, d)).Round(2);
    }
    return sum;
  }
  auto it = own_.find(subject);
  return it == own_.end() ? Decimal() : it->second;
}

Decimal BudgetSheet::Total() const {
  Decimal sum;
  for (const std::string& s : subjects_) sum = (sum + SubjectTotal(s)).Round(2);
  return sum;
}

BudgetSheet NewBudgetSheet(const std::vector<model::ProjectBudgetItem>& rows) {
  BudgetSheet sheet;
  std::unordered_map<uint64_t, std::string> subject_of;
  for (const auto& r : rows) {
    // Details wait for the second pass, so a detail may come before its parent in the rows.
    if (r.parent_id) continue;
    std::string name(utils::TrimSpace(r.subject));
    if (name.empty()) continue;
    auto [it, added] = sheet.own_.try_emplace(name);
    // A repeated name only adds to the amount. Listing it twice would make Total count the subject
    // twice.
    if (added) sheet.subjects_.push_back(name);
    it->second = (it->second + r.amount).Round(2);
    // Blank subjects never get here, so their details find no parent below and are dropped.
    subject_of[r.id] = name;
  }
  for (const auto& r : rows) {
    if (!r.parent_id) continue;
    auto parent = subject_of.find(*r.parent_id);
    if (parent == subject_of.end()) continue;
    std::string detail(utils::TrimSpace(r.subject));
    const std::vector<std::string>* presets = PresetDetails(parent->second);
    if (presets == nullptr || std::find(presets->begin(), presets->end(), detail) == presets->end()) {
      continue;
    }
    // Keyed by the subject's name, not the parent's id, so details under two lines of one subject
    // add up in one entry.
    Decimal& amount = sheet.details_[{parent->second, detail}];
    amount = (amount + r.amount).Round(2);
  }
  return sheet;
}

std::map<uint64_t, Decimal> BudgetTotalsByProject(const std::vector<model::ProjectBudgetItem>& rows) {
  std::map<uint64_t, std::vector<model::ProjectBudgetItem>> groups;
  for (const auto& r : rows) groups[r.project_id].push_back(r);
  std::map<uint64_t, Decimal> out;
  // A project without lines has no entry in the result, not a zero.
  for (const auto& [project, items] : groups) out[project] = NewBudgetSheet(items).Total();
  return out;
}

}  // namespace tamrel::sheetutil

/*
 * Reads the budget sheets of a project and replaces them as a whole. Replace checks the sheet type
 * and then all rows before it opens the transaction, and the insert step relies on those checks
 * when it links details to their subject lines. In a request, lines refer to each other by seq; in
 * the table, details refer to the id of their subject line, so subjects are inserted first.
 */
#include "internal/usecase/projectbudgetcrud/projectbudgetcrud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectbudgetcrud {

using decimal::Decimal;
using model::ProjectBudgetItem;
using ucbase::ValidationError;

void ProjectBudgetCrud::ValidateSheetType(std::string_view sheet_type) {
  if (sheet_type != "budget" && sheet_type != "final_budget") {
    throw Error("unsupported budget sheet type: " + utils::Quote(sheet_type));
  }
}

std::vector<ProjectBudgetItem> ProjectBudgetCrud::FindProjectBudgetItems(
    const Ctx& ctx, uint64_t project_id, std::string_view sheet_type) {
  ValidateSheetType(sheet_type);
  return orm::From<ProjectBudgetItem>(ctx, db_)
      .Where("project_id = ? AND sheet_type = ?", project_id, std::string(sheet_type))
      .Order("seq asc, id asc")
      .Find();
}

// Works in two passes because a detail may come before its parent in the request. The first
// indexes the rows by seq, so a numbering error anywhere is reported before any detail error.
void ValidateRows(const std::vector<BudgetRow>& rows) {
  std::map<int, const BudgetRow*> by_seq;
  for (const auto& r : rows) {
    if (r.seq < 1) throw ValidationError(fmt::format("预算表行序号必须为正整数(第 {} 行)", r.seq));
    if (!by_seq.emplace(r.seq, &r).second) {
      throw ValidationError(fmt::format("预算表行序号重复:{}", r.seq));
    }
  }
  for (const auto& r : rows) {
    if (r.parent_seq == 0) continue;
    if (r.parent_seq == r.seq) throw ValidationError(fmt::format("第 {} 行不能以自己为父级", r.seq));
    // Trimmed only for the check and the message; Replace stores the subject as it was sent.
    const std::string detail(utils::TrimSpace(r.subject));
    if (detail.empty()) throw ValidationError(fmt::format("第 {} 行的二级明细名不能为空", r.seq));
    auto parent = by_seq.find(r.parent_seq);
    if (parent == by_seq.end()) {
      throw ValidationError(
          fmt::format("第 {} 行引用的父级行(序号 {})不存在", r.seq, r.parent_seq));
    }
    // Limits the tree to two levels: a parent must itself have parent_seq 0.
    if (parent->second->parent_seq != 0) {
      throw ValidationError(fmt::format(
          "只支持一级二级明细:第 {} 行的父级(序号 {})不是一级科目行", r.seq, r.parent_seq));
    }
    // The parent's subject is looked up untrimmed, and a null result means it has no presets, so
    // any detail below it is refused.
    const std::vector<std::string>* presets = sheetutil::PresetDetails(parent->second->subject);
    if (presets == nullptr || std::find(presets->begin(), presets->end(), detail) == presets->end()) {
      throw ValidationError(fmt::format("第 {} 行的二级明细[{}]不是[{}]的预置明细", r.seq, detail,
                                        parent->second->subject));
    }
  }
}

void ProjectBudgetCrud::Replace(const Ctx& ctx, uint64_t project_id, std::string_view sheet_type,
                                const std::vector<BudgetRow>& rows) {
  ValidateSheetType(sheet_type);
  ValidateRows(rows);
  auto make = [&](const BudgetRow& r, const Decimal& amount) {
    ProjectBudgetItem item;
    item.project_id = project_id;
    item.sheet_type = std::string(sheet_type);
    item.seq = r.seq;
    item.subject = r.subject;
    item.amount = amount;
    return item;
  };
  sheetutil::ReplaceRowsTwoPhase<ProjectBudgetItem>(ctx, db_, project_id, sheet_type, [&](sql::Tx& tx) {
    // With no rows nothing is inserted, and the sheet ends up empty.
    if (rows.empty()) return;
    std::map<int, Decimal> detail_sum;
    std::set<int> detail_driven;
    for (const auto& r : rows) {
      if (r.parent_seq == 0) continue;
      // Rounds to two places after each addition: 20.005 gives 20.01, and 30 more gives 50.01.
      detail_sum[r.parent_seq] = (detail_sum[r.parent_seq] + r.amount).Round(2);
      // Kept apart from the sum because details of 5 and -5 add up to 0 and must still override
      // the subject's own amount.
      if (!r.amount.IsZero()) detail_driven.insert(r.parent_seq);
    }
    // Subject lines one by one: their new ids are the details' parent ids.
    std::map<int, uint64_t> id_of_seq;
    for (const auto& r : rows) {
      if (r.parent_seq != 0) continue;
      ProjectBudgetItem item = make(r, detail_driven.count(r.seq) ? detail_sum[r.seq] : r.amount);
      orm::Create(ctx, tx, item);
      id_of_seq[r.seq] = item.id;
    }
    std::vector<ProjectBudgetItem> details;
    for (const auto& r : rows) {
      if (r.parent_seq == 0) continue;
      ProjectBudgetItem item = make(r, r.amount);
      // The lookup cannot miss, since ValidateRows has made sure that the parent exists and is a
      // subject line.
      item.parent_id = id_of_seq.at(r.parent_seq);
      details.push_back(std::move(item));
    }
    // Nothing needs the details' ids afterwards, so they can go in batches.
    orm::CreateBatch(ctx, tx, details, sheetutil::kInsertBatch);
  });
}

}  // namespace tamrel::projectbudgetcrud

// The proposed lines of a project's final budget sheet: what the project's R&D journal
// booked under each budget subject and preset detail, in ten-thousand yuan. The user
// reviews them and saves them as any other sheet lines; nothing is stored here.
#include "internal/model/budget.hpp"
#include "internal/usecase/reporting/budget_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"

namespace tamrel::reporting {

// clang-format off
const orm::Table<FinalBudgetGeneratedRow>& FinalBudgetGeneratedRow::Schema() {
  using T = FinalBudgetGeneratedRow;
  static const auto t = orm::Table<T>("final_budget_generated_rows")
      .Col("seq", &T::seq).Col("subject", &T::subject).Col("amount", &T::amount)
      .Col("parent_seq", &T::parent_seq);
  return t;
}
// clang-format on

std::vector<FinalBudgetGeneratedRow> GenerateFinalBudgetRows(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t project_id) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  if (project_id == 0) throw ucbase::ValidationError("项目不能为空");
  const rdAuxSummarySubjectLookup lookup = findRDAuxSummarySubjectLookup(uc, ctx, org_id);
  const std::vector<rdAuxLedgerJournalRow> rows =
      findProjectJournalSourceRows(uc, ctx, org_id, project_id);
  if (rows.empty()) throw ucbase::ValidationError("该项目暂无研发支出序时账数据");

  // Yuan per subject, or per (subject, detail) for the subjects with preset details.
  // Undated entries count, and equipment bought as direct input stays where it was
  // booked: the sheet accounts for everything the journal holds.
  std::map<std::pair<std::string, std::string>, Decimal> sums;
  for (const rdAuxLedgerJournalRow& row : rows) {
    const Decimal amount = row.Amount.Round(2);
    if (amount.IsZero()) continue;
    const budgetCompareClass cls =
        classifyBudgetCompareJournalRow(buildRDAuxSummarySubjectPath(row.AccountCode, lookup));
    if (!cls.classified() || !model::IsRDBudgetFinalSubject(cls.subject)) continue;
    const std::string detail = sheetutil::PresetDetails(cls.subject) ? cls.detail : std::string();
    Decimal& sum = sums[{cls.subject, detail}];
    sum = (sum + amount).Round(2);
  }
  auto tenThousands = [&](const std::string& subject, const std::string& detail) {
    auto it = sums.find({subject, detail});
    if (it == sums.end()) return Decimal();
    return it->second.Div(kDecimal10000(), kDivisionPlaces).Round(2);
  };

  std::vector<FinalBudgetGeneratedRow> out;
  for (const std::string& subject : model::RDBudgetFinalSubjects()) {
    FinalBudgetGeneratedRow head;
    head.seq = static_cast<int>(out.size()) + 1;
    head.subject = subject;
    const std::vector<std::string>* details = sheetutil::PresetDetails(subject);
    if (details == nullptr) {
      head.amount = tenThousands(subject, "");
      out.push_back(std::move(head));
      continue;
    }
    // The subject line is the sum of its rounded detail lines, as the sheet totals it.
    const size_t head_at = out.size();
    out.push_back(head);
    Decimal total;
    for (const std::string& d : *details) {
      FinalBudgetGeneratedRow line;
      line.seq = static_cast<int>(out.size()) + 1;
      line.subject = d;
      line.amount = tenThousands(subject, d);
      line.parent_seq = head.seq;
      total = (total + line.amount).Round(2);
      out.push_back(std::move(line));
    }
    out[head_at].amount = total;
  }
  return out;
}

}  // namespace tamrel::reporting

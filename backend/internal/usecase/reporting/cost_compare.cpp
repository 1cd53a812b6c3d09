// The cost compare: how a project's R&D spending divides over the third-level subjects
// of the account tree, in yuan, with each subject's share of the total.
#include "internal/usecase/reporting/budget_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

// Turns a project's journal entries into one amount and one share per subject, and stores the
// result as a numbered report. GenerateCostCompare checks the organisation, project and grant,
// lets buildCostCompareItems group the entries through extractCostCompareSubject, then saves
// header, rows and their source entries in one transaction. The list and get functions read
// reports back under the same type string that the save used, so that string has to stay stable.
constexpr std::string_view kCostCompareType = "cost_compare";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace

// clang-format off
const orm::Table<CostCompareReport>& CostCompareReport::Schema() {
  using T = CostCompareReport;
  static const auto t = orm::Table<T>("cost_compare_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("project_id", &T::project_id).Col("project_code", &T::project_code)
      .Col("project_name", &T::project_name).Col("generated_by", &T::generated_by)
      .Col("created_by", &T::created_by).Col("created_at", &T::created_at)
      .Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<CostCompareReportItem>& CostCompareReportItem::Schema() {
  using T = CostCompareReportItem;
  static const auto t = orm::Table<T>("cost_compare_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("subject", &T::subject).Col("amount", &T::amount).Col("ratio", &T::ratio)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}
// clang-format on

std::string extractCostCompareSubject(std::string_view account_code,
                                      const rdAuxSummarySubjectLookup& lookup) {
  const std::vector<std::string> path = buildRDAuxSummarySubjectPath(account_code, lookup);
  if (path.empty()) return "";
  // Only the name is returned, so the same third-level name under the expensed and the capitalised
  // branch falls into one group. A two-element path yields its expense-type name.
  return trimmed(path.size() > 2 ? path[2] : path.back());
}

// Works in two passes: entries are first summed per subject, then the shares are computed, because
// each ratio needs the finished total. Items come out in the map's name order, numbered from 1.
costCompareItems buildCostCompareItems(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                       uint64_t project_id) {
  costCompareItems out;
  const rdAuxSummarySubjectLookup lookup = findRDAuxSummarySubjectLookup(uc, ctx, org_id);
  const std::vector<rdAuxLedgerJournalRow> rows =
      findProjectJournalSourceRows(uc, ctx, org_id, project_id);
  std::map<std::string, Decimal, std::less<>> totals;  // byte order of the names
  for (const rdAuxLedgerJournalRow& row : rows) {
    // Each entry is rounded to cents before summing, so two entries of 0.004 add nothing instead
    // of 0.01.
    const Decimal amount = row.Amount.Round(2);
    if (amount.IsZero()) continue;
    const std::string subject = extractCostCompareSubject(row.AccountCode, lookup);
    if (subject.empty()) continue;
    Decimal& sum = totals[subject];
    sum = (sum + amount).Round(2);
    // The source carries the rounded amount, so the sources of a subject add up to its row.
    out.sources[subject].push_back(buildJournalEntrySource(
        row.ID, row.AccountCode, row.EntryDate, row.VoucherNo, row.Summary, amount,
        {{"subject", subject},
         {"project_id", row.ProjectID},
         {"project_code", trimmed(row.ProjectCode)},
         {"project_name", trimmed(row.ProjectName)}}));
  }
  std::vector<std::pair<std::string, Decimal>> selected;
  for (const auto& [subject, total] : totals) {
    // A subject whose debits and credits cancel gets no row, though its entries stay in the
    // sources map.
    if (total.Round(2).IsZero()) continue;
    selected.emplace_back(subject, total.Round(2));
    out.total = (out.total + total.Round(2)).Round(2);
  }
  // Subjects can also cancel each other, such as 500 and -500; without this exit the division
  // below would have a zero divisor.
  if (selected.empty() || out.total.Round(2).IsZero()) {
    out.total = Decimal();
    return out;
  }
  int seq = 0;
  for (const auto& [subject, amount] : selected) {
    CostCompareReportItem& item = out.items.emplace_back();
    item.seq = ++seq;
    item.subject = subject;
    item.amount = amount;
    // Amounts of 1 and 2 give 0.3333 and 0.6667. Ratios are rounded separately, so three equal
    // amounts sum to 0.9999, and with amounts 300 and -100 they are 1.5 and -0.5.
    item.ratio = amount.Div(out.total, kDivisionPlaces).Round(4);
  }
  return out;
}

CostCompareReport GenerateCostCompare(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                      std::optional<uint64_t> org_id, uint64_t project_id) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  if (project_id == 0) throw ucbase::ValidationError("项目不能为空");
  // Matching the organisation too makes another organisation's project look the same as a missing
  // one.
  std::optional<model::Project> project = orm::From<model::Project>(ctx, uc.db())
                                              .Where("id = ? AND org_id = ?", project_id, *org_id)
                                              .FirstOptional();
  if (!project) throw ucbase::ValidationError("项目不存在");
  // The shares show the project's spending: the same grant as the project's own pages.
  requireProjectGrant(uc, ctx, user_id, *org_id, project->id);
  costCompareItems built = buildCostCompareItems(uc, ctx, org_id, project->id);
  // Refuses before anything is stored, also when entries exist but net to zero.
  if (built.items.empty() || built.total.Round(2).IsZero()) {
    throw ucbase::ValidationError("所选项目暂无序时账第三级科目数据");
  }
  const std::string generated_by = findUserName(uc, ctx, user_id);

  CostCompareReport header;
  header.org_id = org_id;
  header.project_id = project->id;
  header.project_code = project->code;
  header.project_name = project->name;
  header.generated_by = generated_by;
  aggregateReportInput in = newReportInput(kCostCompareType, org_id, "", generated_by, user_id, header);
  in.ProjectID = project->id;
  in.ProjectCode = project->code;
  in.ProjectName = project->name;
  in.Rows.reserve(built.items.size());
  for (CostCompareReportItem& item : built.items) {
    aggregateReportRowInput& r = in.Rows.emplace_back();
    // Sources are keyed by the trimmed subject, so the row key must be trimmed the same way for
    // the lookup to hit.
    r.RowKey = trimmed(item.subject);
    r.ItemPtr = Payload(item);
    if (auto it = built.sources.find(r.RowKey); it != built.sources.end()) r.Sources = it->second;
  }
  AggregateReport stored;
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { stored = uc.saveAggregateReport(ctx, tx, std::move(in)); });
  // The id and number exist only after the save, so the returned header is completed here.
  header.id = stored.id;
  header.report_no = stored.report_no;
  return header;
}

std::vector<CostCompareReport> ListCostCompare(UseCase& uc, const Ctx& ctx,
                                               std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<CostCompareReport>(ctx, org_id, kCostCompareType);
}

CostCompareReportDetail GetCostCompare(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                       uint64_t id) {
  return uc.getAggregateReportDetail<CostCompareReport, CostCompareReportItem>(
      ctx, org_id, kCostCompareType, id);
}

}  // namespace tamrel::reporting

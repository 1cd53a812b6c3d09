// The budget compare: per project, the budget sheet's amount of every expense subject
// against the spending booked in the R&D journal, month by month, all in ten-thousand
// yuan (the sheet as stored, journal yuan divided by 10000).
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "internal/model/budget.hpp"
#include "internal/usecase/reporting/budget_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

// Saving, listing and loading all pass this value; changing it would leave reports already stored
// under it out of the list.
constexpr std::string_view kBudgetCompareType = "budget_compare";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

using SourceList = std::vector<aggregateReportRowSourceInput>;

// The standard rows: every subject, and after each subject with preset details its
// details.
std::vector<budgetCompareRowSpec> standardRowSpecs() {
  std::vector<budgetCompareRowSpec> out;
  for (const std::string& subject : model::RDBudgetFinalSubjects()) {
    out.push_back({subject, 0});
    // The size after the push is the subject's 1-based position, which equals the seq that
    // computeFor later gives it. If the first subject has three details, they carry parent 1 and
    // the next subject sits at 5. A parent of 0 marks a top-level row.
    const int parent = static_cast<int>(out.size());
    if (const auto* details = sheetutil::PresetDetails(subject)) {
      for (const std::string& d : *details) out.push_back({d, parent});
    }
  }
  return out;
}

bool isStandardRowName(std::string_view name) {
  for (const budgetCompareRowSpec& s : standardRowSpecs()) {
    // Compared exactly, so callers pass a trimmed name.
    if (s.subject == name) return true;
  }
  return false;
}

// Copies instead of moving, because one list can feed both a detail's sources and its subject's.
void appendAll(SourceList& to, const SourceList& from) { to.insert(to.end(), from.begin(), from.end()); }

// Reads a decimal out of a stored JSON value; anything else is 0.
Decimal jsonDecimal(const boost::json::value& v) {
  // A value that cannot be read as a decimal ends as 0 instead of an exception, so one bad amount
  // does not stop a stored report from loading.
  try {
    if (auto d = decimal::ReadJson(boost::json::serialize(v))) return *d;
  } catch (const std::exception&) {
  }
  return Decimal();
}

// The organisation's project named by the request, after the checks every generation
// and the preview share.
model::Project requireReportProject(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                    uint64_t project_id) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  if (project_id == 0) throw ucbase::ValidationError("项目不能为空");
  // The organisation is part of the lookup, so a project of another organisation gets the same
  // "does not exist" error as an unknown id.
  std::optional<model::Project> p = orm::From<model::Project>(ctx, uc.db())
                                        .Where("id = ? AND org_id = ?", project_id, *org_id)
                                        .FirstOptional();
  if (!p) throw ucbase::ValidationError("项目不存在");
  return std::move(*p);
}

// Builds the figures shared by the preview and the stored report. The project comes in by value
// and is moved into the result last, after its id has served both reads.
budgetCompareComputation computeFor(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                    model::Project project) {
  budgetCompareComputation c;
  std::vector<model::ProjectBudgetItem> rows =
      orm::From<model::ProjectBudgetItem>(ctx, uc.db())
          .Where("project_id = ? AND sheet_type = ?", project.id, std::string("budget"))
          .Order("seq asc, id asc")
          .Find();
  c.budget = summarizeBudgetCompareBudget(rows);
  c.actual = buildBudgetCompareActualTotals(uc, ctx, org_id, project.id);
  int seq = 0;
  // The rows need both sides, since a subject outside the standard list may appear only in the
  // budget or only in the journal.
  for (const budgetCompareRowSpec& spec : budgetCompareRowSpecs(c.budget.Totals, c.actual.Monthly)) {
    BudgetCompareReportItem& item = c.items.emplace_back();
    // Numbering starts at 1 and follows the order of the specs; parent_seq relies on that, so rows
    // must not be sorted or dropped here.
    item.seq = ++seq;
    item.parent_seq = spec.parentSeq;
    item.subject = spec.subject;
    item.monthly = budgetCompareRowMonthly(c.actual.Monthly, spec.subject);
    // A subject missing from the budget totals keeps the item's initial budget amount.
    if (auto it = c.budget.Totals.find(spec.subject); it != c.budget.Totals.end()) {
      item.budget_num = it->second.Round(2);
    }
    item.actual_num = budgetCompareMonthlyTotal(item.monthly);
    // Budget minus actual, so overspending is negative: 3.00 against 4.25 gives -1.25.
    item.diff_num = (item.budget_num - item.actual_num).Round(2);
  }
  // The item list cannot answer this, because the standard rows are there even for a project with
  // no data. Budget rows count even when their amounts are zero.
  c.hasSource = !rows.empty() || !c.actual.Months.empty();
  c.project = std::move(project);
  return c;
}

}  // namespace

// clang-format off
const orm::Table<BudgetCompareReport>& BudgetCompareReport::Schema() {
  using T = BudgetCompareReport;
  // Built once on the first call and shared afterwards. The month list has no column here; it
  // travels through the extra JSON functions below.
  static const auto t = orm::Table<T>("budget_compare_reports")
      .Col("id", &T::id).Col("org_id", &T::org_id).Col("report_no", &T::report_no)
      .Col("project_id", &T::project_id).Col("project_code", &T::project_code)
      .Col("project_name", &T::project_name).Col("generated_by", &T::generated_by)
      .Col("created_by", &T::created_by).Col("created_at", &T::created_at)
      .Col("updated_at", &T::updated_at);
  return t;
}

const orm::Table<BudgetCompareReportItem>& BudgetCompareReportItem::Schema() {
  using T = BudgetCompareReportItem;
  // The monthly amounts have no column either and go through the extra JSON. booked_num is still
  // mapped because GetBudgetCompare falls back on it.
  static const auto t = orm::Table<T>("budget_compare_report_items")
      .Col("id", &T::id).Col("report_id", &T::report_id).Col("seq", &T::seq)
      .Col("parent_seq", &T::parent_seq).Col("subject", &T::subject)
      .Col("budget_num", &T::budget_num).Col("actual_num", &T::actual_num)
      .Col("diff_num", &T::diff_num).Col("booked_num", &T::booked_num)
      .Col("created_at", &T::created_at).Col("updated_at", &T::updated_at);
  return t;
}
// clang-format on

void BudgetCompareReport::WriteExtraJson(json::Writer& w, const BudgetCompareReport& v) {
  w.Key("months").BeginArray();
  for (const std::string& m : v.months) w.String(m);
  w.EndArray();
}

void BudgetCompareReport::ReadExtraJson(const boost::json::object& o, BudgetCompareReport& v) {
  // Cleared first so that a reused object does not keep old months. A missing or non-array value
  // leaves the list empty, and elements that are not strings are skipped.
  v.months.clear();
  if (const auto* a = o.if_contains("months"); a && a->is_array()) {
    for (const auto& m : a->get_array()) {
      if (m.is_string()) v.months.emplace_back(m.get_string());
    }
  }
}

void BudgetCompareReportItem::WriteExtraJson(json::Writer& w, const BudgetCompareReportItem& v) {
  w.Key("monthly").BeginObject();
  for (const auto& [month, amount] : v.monthly) {
    w.Key(month);
    decimal::WriteJson(w, amount);
  }
  w.EndObject();
}

void BudgetCompareReportItem::ReadExtraJson(const boost::json::object& o,
                                            BudgetCompareReportItem& v) {
  v.monthly.clear();
  if (const auto* m = o.if_contains("monthly"); m && m->is_object()) {
    for (const auto& [month, amount] : m->get_object()) {
      // Numbers and strings are both taken as amounts. Other kinds, such as null, add no entry for
      // the month at all, whereas an unreadable string adds one of 0.
      if (amount.is_number() || amount.is_string()) v.monthly[std::string(month)] = jsonDecimal(amount);
    }
  }
}

// Describes one budget row as a source of a report row. The trimmed subject serves as both sub-id
// and code, and the amount is kept in the metadata.
aggregateReportRowSourceInput buildBudgetCompareBudgetSource(const model::ProjectBudgetItem& row) {
  const std::string subject = trimmed(row.subject);
  aggregateReportRowSourceInput s;
  s.SourceType = "project_budget";
  s.SourceID = row.id;
  s.SourceSubID = subject;
  s.SourceCode = subject;
  s.Meta = MetaJSON([&](json::Writer& w) {
    w.BeginObject().Member("subject", subject).Member("seq", row.seq).Key("budget_amount");
    // Brought to the column's scale before rounding to two places, in the same way as the amounts
    // behind the totals.
    decimal::WriteJson(w, atColumnScale(row.amount).Round(2));
    w.EndObject();
  });
  return s;
}

// Works in two passes over the same scaled rows: first the totals, computed by the budget sheet,
// then the rows to show as the sources of each total.
budgetCompareBudget summarizeBudgetCompareBudget(const std::vector<model::ProjectBudgetItem>& rows) {
  budgetCompareBudget out;
  // Amounts as the column holds them on every back end.
  std::vector<model::ProjectBudgetItem> scaled = rows;
  for (model::ProjectBudgetItem& r : scaled) r.amount = atColumnScale(r.amount);
  const sheetutil::BudgetSheet sheet = sheetutil::NewBudgetSheet(scaled);
  for (const std::string& subject : sheet.Subjects()) out.Totals[subject] = sheet.SubjectTotal(subject);
  // Details are entered under their bare name, the key by which computeFor looks up a detail row.
  for (const auto& [subject, details] : model::RDBudgetDetailItems()) {
    for (const std::string& d : details) out.Totals[d] = sheet.DetailAmount(subject, d);
  }

  // Filled completely before the grouping loop, so a child is matched even when its parent comes
  // later in the list. The pointers refer into `scaled`, which must not change size from here on.
  std::map<uint64_t, const model::ProjectBudgetItem*> by_id;
  for (const model::ProjectBudgetItem& r : scaled) by_id[r.id] = &r;
  std::map<std::string, SourceList, std::less<>> own;                      // top-level rows
  std::map<std::pair<std::string, std::string>, SourceList> detail_rows;  // (subject, detail)
  for (const model::ProjectBudgetItem& r : scaled) {
    const std::string subject = trimmed(r.subject);
    if (subject.empty()) continue;
    // Rows without a parent are grouped under their own subject, the others under the pair of
    // parent and detail.
    if (!r.parent_id) {
      own[subject].push_back(buildBudgetCompareBudgetSource(r));
      continue;
    }
    auto parent = by_id.find(*r.parent_id);
    // A child whose parent is not among the rows, or whose name is not a known detail of that
    // parent, adds no source.
    if (parent == by_id.end()) continue;
    const std::string parent_subject = trimmed(parent->second->subject);
    if (!model::IsRDBudgetDetailSubject(parent_subject, subject)) continue;
    detail_rows[{parent_subject, subject}].push_back(buildBudgetCompareBudgetSource(r));
  }
  // Remembers the subjects handled in this loop, so the last loop adds only those without details.
  std::set<std::string> detail_subjects;
  for (const auto& [subject, details] : model::RDBudgetDetailItems()) {
    detail_subjects.insert(subject);
    SourceList all_details;
    for (const std::string& d : details) {
      auto it = detail_rows.find({subject, d});
      if (it == detail_rows.end()) continue;
      appendAll(out.Sources[d], it->second);
      appendAll(all_details, it->second);
    }
    // The sources follow the way the sheet gets the subject's amount: the detail rows when it is
    // driven by details, otherwise the subject's own rows. A driven subject without any detail
    // rows gets no entry.
    if (sheet.DetailDriven(subject)) {
      if (!all_details.empty()) out.Sources[subject] = std::move(all_details);
    } else if (auto it = own.find(subject); it != own.end()) {
      out.Sources[subject] = it->second;
    }
  }
  for (auto& [subject, list] : own) {
    if (detail_subjects.count(subject) == 0) out.Sources[subject] = std::move(list);
  }
  return out;
}

// Adds up the project's journal entries by name and month in yuan, and converts to ten-thousand
// yuan only at the end. Each counted entry also becomes a source.
budgetCompareActual buildBudgetCompareActualTotals(UseCase& uc, const Ctx& ctx,
                                                   std::optional<uint64_t> org_id,
                                                   uint64_t project_id) {
  budgetCompareActual out;
  const rdAuxSummarySubjectLookup lookup = findRDAuxSummarySubjectLookup(uc, ctx, org_id);
  const std::vector<rdAuxLedgerJournalRow> rows =
      findProjectJournalSourceRows(uc, ctx, org_id, project_id);
  std::set<std::string> months;
  for (const rdAuxLedgerJournalRow& row : rows) {
    const budgetCompareEntryClass e =
        classifyBudgetCompareEntry(buildRDAuxSummarySubjectPath(row.AccountCode, lookup), row);
    // Entries that match no subject, amount to zero or yield no month are left out of sums,
    // sources and the month list alike.
    if (!e.cls.classified() || e.amount.IsZero()) continue;
    const std::optional<std::string> month = budgetCompareEntryMonth(row.EntryDate);
    if (!month) continue;
    // The amount is booked once, under the detail if there is one, otherwise under the subject.
    // budgetCompareRowMonthly later adds the details up for the subject's row.
    const std::string& key = e.cls.detail.empty() ? e.cls.subject : e.cls.detail;
    Decimal& sum = out.Monthly[key][*month];
    sum = (sum + e.amount).Round(2);
    // The same entry may be listed under two names; only the "subject" value in its metadata
    // differs.
    auto source = [&](const std::string& filed_under) {
      return buildJournalEntrySource(
          row.ID, row.AccountCode, row.EntryDate, row.VoucherNo, row.Summary, e.amount,
          {{"subject", filed_under},
           {"month", *month},
           {"cost_element_name", trimmed(row.CostElementName)},
           {"project_id", row.ProjectID},
           {"project_code", trimmed(row.ProjectCode)},
           {"project_name", trimmed(row.ProjectName)}});
    };
    out.SourcesBySubject[e.cls.subject].push_back(source(e.cls.subject));
    // An entry with a detail is listed under both subject and detail, so either row can be traced
    // back to it. When the two names are equal, a second push would list it twice.
    if (!e.cls.detail.empty() && e.cls.detail != e.cls.subject) {
      out.SourcesBySubject[e.cls.detail].push_back(source(e.cls.detail));
    }
    months.insert(*month);
  }
  // The set makes the months distinct and sorted as text.
  out.Months.assign(months.begin(), months.end());
  for (auto& [name, by_month] : out.Monthly) {
    for (auto& [month, amount] : by_month) {
      // Converted after summing, so small entries are not rounded away one by one: three of 40
      // yuan make 120, which becomes 0.012 and then 0.01, while each alone would round to 0.00.
      amount = amount.Div(kDecimal10000(), kDivisionPlaces).Round(2);
    }
  }
  return out;
}

// The standard rows come first and are always present; other names follow at top level, only with
// an amount that is not zero.
std::vector<budgetCompareRowSpec> budgetCompareRowSpecs(
    const std::map<std::string, Decimal, std::less<>>& budget_totals,
    const std::map<std::string, std::map<std::string, Decimal>, std::less<>>& monthly) {
  std::vector<budgetCompareRowSpec> out = standardRowSpecs();
  std::set<std::string> extras;  // byte order
  for (const auto& [name, total] : budget_totals) {
    const std::string n = trimmed(name);
    // The test is made after rounding, so an extra subject with 0.004 gets no row and one with
    // 0.01 does. The set keeps a name found in both budget and journal to one row.
    if (!n.empty() && !isStandardRowName(n) && !total.Round(2).IsZero()) extras.insert(n);
  }
  for (const auto& [name, by_month] : monthly) {
    const std::string n = trimmed(name);
    if (n.empty() || isStandardRowName(n)) continue;
    if (!budgetCompareMonthlyTotal(by_month).Round(2).IsZero()) extras.insert(n);
  }
  for (const std::string& n : extras) out.push_back({n, 0});
  return out;
}

std::map<std::string, Decimal> budgetCompareRowMonthly(
    const std::map<std::string, std::map<std::string, Decimal>, std::less<>>& monthly,
    std::string_view name) {
  std::map<std::string, Decimal> out;
  if (const auto* details = sheetutil::PresetDetails(name)) {
    // A subject with preset details is the sum of its detail rows, month by month.
    for (const std::string& d : *details) {
      auto it = monthly.find(d);
      // A detail without bookings is passed over. Two details with 1.20 and 0.35 in the same month
      // give the subject 1.55 for it.
      if (it == monthly.end()) continue;
      for (const auto& [month, amount] : it->second) out[month] = (out[month] + amount).Round(2);
    }
    return out;
  }
  // Any other name takes its own months; one without bookings gives an empty map, which totals
  // zero.
  if (auto it = monthly.find(name); it != monthly.end()) out = it->second;
  return out;
}

Decimal budgetCompareMonthlyTotal(const std::map<std::string, Decimal>& monthly) {
  Decimal sum;
  for (const auto& [month, amount] : monthly) sum = (sum + amount).Round(2);
  return sum;
}

budgetCompareComputation computeBudgetCompare(UseCase& uc, const Ctx& ctx,
                                              std::optional<uint64_t> org_id, uint64_t project_id) {
  return computeFor(uc, ctx, org_id, requireReportProject(uc, ctx, org_id, project_id));
}

BudgetCompareReport GenerateBudgetCompare(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                          std::optional<uint64_t> org_id, uint64_t project_id) {
  // Must run first: it throws when the organisation is missing, and the dereference of org_id
  // below depends on that.
  model::Project project = requireReportProject(uc, ctx, org_id, project_id);
  // The report shows the project's spending: the same grant as the project's own pages.
  requireProjectGrant(uc, ctx, user_id, *org_id, project.id);
  budgetCompareComputation c = computeFor(uc, ctx, org_id, std::move(project));
  // Without this check a project with no data would be stored as a report of standard rows without
  // any amounts.
  if (!c.hasSource) throw ucbase::ValidationError("所选项目暂无预算或序时账数据");
  const std::string generated_by = findUserName(uc, ctx, user_id);

  BudgetCompareReport header;
  header.org_id = org_id;
  // Read from c.project, since the local `project` was moved into the computation.
  header.project_id = c.project.id;
  header.project_code = c.project.code;
  header.project_name = c.project.name;
  header.generated_by = generated_by;
  header.months = c.actual.Months;
  // The header goes in before it has an id or a report number; both are copied from the stored
  // report at the end, for the returned value only.
  aggregateReportInput in = newReportInput(kBudgetCompareType, org_id, "", generated_by, user_id, header);
  in.ProjectID = c.project.id;
  in.ProjectCode = c.project.code;
  in.ProjectName = c.project.name;
  in.Rows.reserve(c.items.size());
  for (BudgetCompareReportItem& item : c.items) {
    aggregateReportRowInput& r = in.Rows.emplace_back();
    // Trimmed because the source maps are keyed by trimmed names.
    r.RowKey = trimmed(item.subject);
    r.ItemPtr = Payload(item);
    // Budget rows are listed before journal entries; a row found in neither map keeps an empty
    // source list.
    if (auto it = c.budget.Sources.find(r.RowKey); it != c.budget.Sources.end()) {
      appendAll(r.Sources, it->second);
    }
    if (auto it = c.actual.SourcesBySubject.find(r.RowKey); it != c.actual.SourcesBySubject.end()) {
      appendAll(r.Sources, it->second);
    }
  }
  AggregateReport stored;
  // `in` is moved into the save, so nothing after this may read it. If the save throws, no header
  // is returned.
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { stored = uc.saveAggregateReport(ctx, tx, std::move(in)); });
  header.id = stored.id;
  header.report_no = stored.report_no;
  return header;
}

std::vector<BudgetCompareReport> ListBudgetCompare(UseCase& uc, const Ctx& ctx,
                                                   std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<BudgetCompareReport>(ctx, org_id, kBudgetCompareType);
}

BudgetCompareReportDetail GetBudgetCompare(UseCase& uc, const Ctx& ctx,
                                           std::optional<uint64_t> org_id, uint64_t id) {
  BudgetCompareReportDetail d =
      uc.getAggregateReportDetail<BudgetCompareReport, BudgetCompareReportItem>(
          ctx, org_id, kBudgetCompareType, id);
  for (BudgetCompareReportItem& item : d.items) {
    // Earlier versions kept the booked yuan apart from the actual amount.
    if (item.actual_num.IsZero() && !item.booked_num.IsZero()) {
      // Booked yuan become ten-thousand yuan here: 12500 gives 1.25.
      item.actual_num = item.booked_num.Div(kDecimal10000(), kDivisionPlaces).Round(2);
    }
    // Recomputed for every row, because the stored difference would not match an actual amount
    // replaced just above: 2.00 against 1.25 gives 0.75.
    item.diff_num = (item.budget_num - item.actual_num).Round(2);
  }
  return d;
}

// Computes the same rows as a generated report but stores nothing, so id, report number and
// generated_by are not filled in. hasSource is not checked: a project without data shows the
// standard rows instead of an error.
BudgetCompareReportDetail PreviewBudgetCompare(UseCase& uc, const Ctx& ctx,
                                               std::optional<uint64_t> org_id,
                                               uint64_t project_id) {
  budgetCompareComputation c = computeBudgetCompare(uc, ctx, org_id, project_id);
  BudgetCompareReportDetail d;
  d.report.org_id = org_id;
  d.report.project_id = c.project.id;
  d.report.project_code = c.project.code;
  d.report.project_name = c.project.name;
  d.report.months = c.actual.Months;
  d.items = std::move(c.items);
  return d;
}

}  // namespace tamrel::reporting

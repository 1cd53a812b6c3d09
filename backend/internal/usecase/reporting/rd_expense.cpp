/*
 * Builds and serves two research expense reports from journal entries: a monthly ledger with one
 * row per project, and an annual summary with one row per category across twelve months. Each
 * generator validates its input, scans journal rows, accumulates debit minus credit into in-memory
 * maps or month arrays, rounds, and saves a header with its rows in one transaction. The list and
 * detail functions read the saved reports back through shared aggregate-report helpers, finding
 * them by the same type string the generator saved them under. Schema tables and the extra JSON
 * hooks describe how headers and rows are stored and turned into replies. Input without an
 * organization, with a malformed period or without usable journal data ends in a ValidationError
 * before anything is saved.
 */
#include "internal/usecase/reporting/rd_expense.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>
#include <tuple>

#include "internal/model/intangible_asset.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/reporting/budget_reports.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/reporting/rd_journal.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

// Generate, List and Get of the monthly ledger share this key. Changing the text would leave
// reports saved under the old one out of reach of List and Get.
constexpr std::string_view kMonthlyType = "rd_monthly_expense_ledger";
constexpr std::string_view kAnnualType = "rd_annual_expense_summary";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Payloads

const orm::Table<RDMonthlyExpenseLedgerReport>& RDMonthlyExpenseLedgerReport::Schema() {
  using H = RDMonthlyExpenseLedgerReport;
  // Built on the first call and shared afterwards, which is why Schema can hand out a reference.
  static const auto t = orm::Table<H>("rd_monthly_expense_ledger_report")
                            .Col("id", &H::id)
                            .Col("org_id", &H::org_id)
                            .Col("report_no", &H::report_no)
                            .Col("year", &H::year)
                            .Col("report_month", &H::report_month)
                            .Col("generated_by", &H::generated_by)
                            .Col("created_by", &H::created_by)
                            .Col("created_at", &H::created_at)
                            .Col("updated_at", &H::updated_at);
  return t;
}

// The amount columns hold final, rounded values computed by GenerateRDMonthlyExpenseLedger, so a
// saved row does not follow later changes in the journal, project or budget data.
const orm::Table<RDMonthlyExpenseLedgerReportItem>& RDMonthlyExpenseLedgerReportItem::Schema() {
  using I = RDMonthlyExpenseLedgerReportItem;
  static const auto t = orm::Table<I>("rd_monthly_expense_ledger_report_item")
                            .Col("id", &I::id)
                            .Col("report_id", &I::report_id)
                            .Col("seq", &I::seq)
                            .Col("project_id", &I::project_id)
                            .Col("project_code", &I::project_code)
                            .Col("project_name", &I::project_name)
                            .Col("order_numbers", &I::order_numbers)
                            .Col("project_status", &I::project_status)
                            .Col("nature", &I::nature)
                            .Col("owner_name", &I::owner_name)
                            .Col("start_time", &I::start_time)
                            .Col("end_time", &I::end_time)
                            .Col("budget", &I::budget)
                            .Col("opening_balance", &I::opening_balance)
                            .Col("year_increase", &I::year_increase)
                            .Col("month_increase", &I::month_increase)
                            .Col("intangible_asset", &I::intangible_asset)
                            .Col("year_profit_loss", &I::year_profit_loss)
                            .Col("month_profit_loss", &I::month_profit_loss)
                            .Col("closing_balance", &I::closing_balance)
                            .Col("cumulative_amount", &I::cumulative_amount)
                            .Col("created_at", &I::created_at)
                            .Col("updated_at", &I::updated_at);
  return t;
}

const orm::Table<RDAnnualExpenseSummaryReport>& RDAnnualExpenseSummaryReport::Schema() {
  using H = RDAnnualExpenseSummaryReport;
  static const auto t = orm::Table<H>("rd_annual_expense_summary_report")
                            .Col("id", &H::id)
                            .Col("org_id", &H::org_id)
                            .Col("report_no", &H::report_no)
                            .Col("year", &H::year)
                            .Col("generated_by", &H::generated_by)
                            .Col("created_by", &H::created_by)
                            .Col("created_at", &H::created_at)
                            .Col("updated_at", &H::updated_at);
  return t;
}

// The described members end at item_name: months, total and the two times follow in
// the extra members, so that the reply keeps the row's field order.
const orm::Table<RDAnnualExpenseSummaryReportItem>& RDAnnualExpenseSummaryReportItem::Schema() {
  using I = RDAnnualExpenseSummaryReportItem;
  static const auto t = orm::Table<I>("rd_annual_expense_summary_report_item")
                            .Col("id", &I::id)
                            .Col("report_id", &I::report_id)
                            .Col("seq", &I::seq)
                            .Col("item_key", &I::item_key)
                            .Col("item_name", &I::item_name);
  return t;
}

// Months are written by position, January first, and ReadExtraJson relies on that same order
// because the array carries no month labels.
void RDAnnualExpenseSummaryReportItem::WriteExtraJson(json::Writer& w,
                                                      const RDAnnualExpenseSummaryReportItem& v) {
  w.Key("months").BeginArray();
  for (const Decimal& m : v.months) decimal::WriteJson(w, m);
  w.EndArray().Key("total");
  decimal::WriteJson(w, v.total);
  w.Member("created_at", orm::FormatRfc3339(v.created_at))
      .Member("updated_at", orm::FormatRfc3339(v.updated_at));
}

namespace {
// Accepts a number or a numeric text. A null, a boolean, a nested value or a text that does not
// parse becomes zero instead of an error, so one odd cell does not make the whole row unreadable.
Decimal jsonDecimal(const boost::json::value& v) {
  if (v.is_int64()) return Decimal(v.get_int64());
  if (v.is_uint64()) return Decimal(v.get_uint64());
  if (v.is_double()) return Decimal::FromDouble(v.get_double());
  if (v.is_string()) return Decimal::TryParse(v.get_string()).value_or(Decimal());
  return Decimal();
}
}  // namespace

// Reads back months and total. The two times that WriteExtraJson also emits are not taken from the
// object here.
void RDAnnualExpenseSummaryReportItem::ReadExtraJson(const boost::json::object& o,
                                                     RDAnnualExpenseSummaryReportItem& v) {
  // Clearing first means that a missing or short array leaves zeros rather than values from an
  // earlier use of v.
  v.months.fill(Decimal());
  if (const auto* a = o.if_contains("months"); a && a->is_array()) {
    const auto& arr = a->get_array();
    // Both bounds are needed: an array of 3 fills January to March and leaves nine zeros, while a
    // 13th element would be ignored.
    for (size_t i = 0; i < arr.size() && i < v.months.size(); ++i) v.months[i] = jsonDecimal(arr[i]);
  }
  // Unlike months, total keeps its previous value when the key is absent.
  if (const auto* t = o.if_contains("total")) v.total = jsonDecimal(*t);
}

// ---------------------------------------------------------------------------------------
// Monthly cumulative ledger

namespace {

// One scanned journal line. The fields are optional because the columns may be NULL; the generator
// turns a missing amount into zero and a missing text into an empty one.
struct monthlyJournalQueryRow {
  std::optional<uint64_t> project_id;
  std::optional<std::string> account_code;
  std::optional<std::string> entry_date;
  std::optional<Decimal> debit;
  std::optional<Decimal> credit;
  static const orm::Table<monthlyJournalQueryRow>& Schema() {
    using R = monthlyJournalQueryRow;
    // The column names equal those in the Select list of GenerateRDMonthlyExpenseLedger, so a
    // column added to one has to be added to the other.
    static const auto t = orm::Table<R>("rd_monthly_expense_journal")
                              .Col("project_id", &R::project_id)
                              .Col("account_code", &R::account_code)
                              .Col("entry_date", &R::entry_date)
                              .Col("debit", &R::debit)
                              .Col("credit", &R::credit);
    return t;
  }
};

// Sums of debit minus credit for one project. Opening covers the time before January of the report
// year, Year runs from January through the report month, and Month is the report month alone, so
// Month is already contained in Year.
struct rdMonthlyExpenseLedgerAmounts {
  Decimal Opening, Year, Month;
};

// Trims before checking, so surrounding blanks are accepted. The caller cuts the year from
// characters 0 to 3 and the month from 5 to 6, and depends on this check for that shape.
std::string normalizeRDMonthlyExpenseLedgerMonth(std::string_view month) {
  std::string m = trimmed(month);
  if (!validReportMonth(m)) throw ucbase::ValidationError("月份格式错误");
  return m;
}

// Puts one order number on each line, with a newline between numbers and none at the end. A text
// without numbers gives an empty string.
std::string normalizeRDMonthlyExpenseLedgerOrderNumbers(std::string_view text) {
  std::string out;
  for (const std::string& n : ucbase::SplitOrderNumbers(text)) {
    if (!out.empty()) out += '\n';
    out += n;
  }
  return out;
}

}  // namespace

// Sums the journal per project first, then loads projects, owners, budgets and assets for what
// remains, and finally derives one row per project. Projects without a journal line up to the
// report month do not appear, even when they have a budget or an asset.
RDMonthlyExpenseLedgerReport GenerateRDMonthlyExpenseLedger(UseCase& uc, const Ctx& ctx,
                                                            uint64_t user_id,
                                                            std::optional<uint64_t> org_id,
                                                            std::string_view report_month) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  const uint64_t org = *org_id;
  const std::string month = normalizeRDMonthlyExpenseLedgerMonth(report_month);
  const std::string year = month.substr(0, 4);
  // start and key are year and month run together, so comparing them as strings is comparing by
  // time. For month 2024-03, start is 202401 and key is 202403.
  const std::string start = year + "01";
  const std::string key = year + month.substr(5, 2);
  // Prepared once because two later checks report it: no usable journal amounts, and no project of
  // the organization that matches them.
  const std::string no_data = fmt::format("{} 暂无研发支出序时账数据，无法统计", month);

  const std::vector<std::string> roots = rdsubject::RootCodes(ctx, uc.db(), org);
  if (roots.empty()) throw ucbase::ValidationError("当前公司暂无「研发支出」科目，无法统计");

  // Journal rows up to the year; the first four characters are compared here, by bytes.
  auto q = orm::From<model::JournalEntry>(ctx, uc.db())
               .Select("project_id, account_code, entry_date, debit, credit")
               .Where("org_id = ? AND project_id IS NOT NULL AND project_id <> 0", org);
  // Restricts the query to accounts under the research expense roots, after which the carryover
  // subjects are taken out. Without that second step carryover postings would enter the sums.
  ucbase::ApplyCodePrefixFilter(q, "account_code", roots);
  rdsubject::ExcludeCarryoverSubjects(ctx, uc.db(), org, roots, q, "account_code");
  std::vector<monthlyJournalQueryRow> rows;
  q.Scan(rows);
  std::map<uint64_t, rdMonthlyExpenseLedgerAmounts> amounts;
  for (const monthlyJournalQueryRow& r : rows) {
    const std::string date = r.entry_date.value_or("");
    // Four-digit years compare correctly as text. The account prefix is tested again on the
    // scanned row, so a row counts only if it passes both the query and this check.
    if (date.substr(0, 4) > year || !hasCodePrefix(r.account_code.value_or(""), roots)) continue;
    const std::optional<std::string> m = budgetCompareEntryMonth(date);
    if (!m) continue;
    // Credits reduce the expense: a debit of 500 and a credit of 120 give 380. Both sides are
    // brought to the column scale before subtracting, so the sums are built from values at that
    // scale.
    const Decimal amount = atColumnScale(r.debit.value_or(Decimal())) - atColumnScale(r.credit.value_or(Decimal()));
    const uint64_t pid = r.project_id.value_or(0);
    // With report month 2024-03, a line from 202312 goes to Opening, 202402 to Year, 202403 to
    // both Year and Month, and 202404 nowhere. The last case adds no map entry, which keeps
    // projects with later lines alone off the report.
    if (*m < start) {
      amounts[pid].Opening += amount;
    } else if (*m <= key) {
      rdMonthlyExpenseLedgerAmounts& a = amounts[pid];
      a.Year += amount;
      if (*m == key) a.Month += amount;
    }
  }
  // Tests for entries, not for a nonzero sum: a project whose debits and credits cancel out is
  // still listed.
  if (amounts.empty()) throw ucbase::ValidationError(no_data);

  std::vector<model::Project> projects =
      orm::From<model::Project>(ctx, uc.db())
          .Select("id, code, name, order_numbers, status, owner_id, start_time, end_time")
          .Where("org_id = ?", org)
          .Find();
  // Sorts by code and then id, in byte order, so that the row numbers given out below are the same
  // for the same data.
  std::stable_sort(projects.begin(), projects.end(), [](const auto& a, const auto& b) {
    return std::tie(a.code, a.id) < std::tie(b.code, b.id);
  });
  // Also settles the reverse case: amounts booked on a project id that is not among this
  // organization's projects have no row to go to. That is why the list can be empty although
  // amounts is not.
  std::erase_if(projects, [&](const model::Project& p) { return !amounts.count(p.id); });
  if (projects.empty()) throw ucbase::ValidationError(no_data);

  // The owners of the projects that are listed.
  std::set<uint64_t> owner_set;
  for (const model::Project& p : projects) {
    if (p.owner_id && *p.owner_id != 0) owner_set.insert(*p.owner_id);
  }

  // The set makes the ids unique and ascending. The names are matched to them by position, so this
  // vector must stay unchanged between the lookup and the loop.
  const std::vector<uint64_t> owner_ids(owner_set.begin(), owner_set.end());
  std::map<uint64_t, std::string> owners;
  if (!owner_ids.empty()) {
    const std::vector<std::string> names =
        ucbase::DisplayNamesByID(ctx, uc.db(), "members", "name", "code", org, owner_ids);
    // The second bound covers a reply with fewer names than ids; owners left without a name get an
    // empty owner_name.
    for (size_t i = 0; i < owner_ids.size() && i < names.size(); ++i) owners[owner_ids[i]] = names[i];
  }

  // Never empty here, since the case without projects has already thrown, so the IN list below has
  // at least one id.
  std::vector<uint64_t> kept_ids;
  for (const model::Project& p : projects) kept_ids.push_back(p.id);
  std::map<uint64_t, Decimal> budgets = sheetutil::BudgetTotalsByProject(
      orm::From<model::ProjectBudgetItem>(ctx, uc.db())
          .Where("project_id IN ? AND sheet_type = ?", kept_ids, std::string("budget"))
          .Order("project_id asc, seq asc, id asc")
          .Find());

  // Several assets may carry the same order number; their amounts are added up under one
  // normalized key, which the project loop looks up.
  std::map<std::string, Decimal> assets;  // by order-number key
  for (const model::IntangibleAsset& a :
       orm::From<model::IntangibleAsset>(ctx, uc.db())
           .Select("id, order_number, capitalization_date, amount")
           .Where("org_id = ? AND capitalization_date LIKE ?", org, year + "%")
           .Find()) {
    // Repeats the year test of the LIKE pattern by bytes, so the result does not hang on how the
    // database compares text.
    if (a.capitalization_date.compare(0, 4, year) != 0) continue;
    const std::optional<std::string> c = budgetCompareEntryMonth(a.capitalization_date);
    // Uses the same January-to-report-month window as Year. In a 2024-03 report an asset
    // capitalized in June 2024 is left out.
    if (!c || *c < start || *c > key) continue;
    const std::string k = ucbase::OrderNumberKey(a.order_number);
    // Assets without a usable order number would otherwise share the empty key and be summed
    // together.
    if (k.empty()) continue;
    assets[k] += atColumnScale(a.amount);
  }

  RDMonthlyExpenseLedgerReport header;
  header.org_id = org;
  header.year = year;
  header.report_month = month;
  header.generated_by = findUserName(uc, ctx, user_id);
  std::vector<RDMonthlyExpenseLedgerReportItem> items;
  items.reserve(projects.size());
  for (const model::Project& p : projects) {
    // The entry exists because projects missing from amounts were erased above, so this lookup
    // does not insert.
    const rdMonthlyExpenseLedgerAmounts& a = amounts[p.id];
    RDMonthlyExpenseLedgerReportItem& it = items.emplace_back();
    // Taken after emplace_back, so numbering starts at 1 and follows the sorted project order.
    it.seq = static_cast<int>(items.size());
    it.project_id = p.id;
    it.project_code = trimmed(p.code);
    it.project_name = trimmed(p.name);
    it.order_numbers = normalizeRDMonthlyExpenseLedgerOrderNumbers(p.order_numbers);
    it.project_status = trimmed(p.status);
    it.nature = rdOrderNumberNature(p.order_numbers);
    if (p.owner_id) {
      if (auto o = owners.find(*p.owner_id); o != owners.end()) it.owner_name = trimmed(o->second);
    }
    it.start_time = trimmed(p.start_time);
    it.end_time = trimmed(p.end_time);
    Decimal intangible;
    // Two spellings that normalize to the same key count once, so an asset is not added twice to a
    // project that repeats an order number.
    std::set<std::string> seen;
    for (const std::string& n : ucbase::SplitOrderNumbers(p.order_numbers)) {
      const std::string k = ucbase::OrderNumberKey(n);
      if (k.empty() || !seen.insert(k).second) continue;
      if (auto s = assets.find(k); s != assets.end()) intangible += s->second;
    }
    // An expensed project carries no opening balance and moves its year and month increases to
    // profit or loss. A project of another nature keeps the balance and shows zero profit or loss.
    const bool expensed = it.nature == "expensed";
    const Decimal opening = expensed ? Decimal() : a.Opening;
    const Decimal year_pl = expensed ? a.Year : Decimal();
    const Decimal month_pl = expensed ? a.Month : Decimal();
    Decimal budget;
    // Budget totals are multiplied by kDecimal10000() to reach the unit of the report; a project
    // without budget items shows zero.
    if (auto b = budgets.find(p.id); b != budgets.end()) budget = b->second * kDecimal10000();
    it.budget = budget.Round(2);
    it.opening_balance = opening.Round(2);
    it.year_increase = a.Year.Round(2);
    it.month_increase = a.Month.Round(2);
    it.intangible_asset = intangible.Round(2);
    it.year_profit_loss = year_pl.Round(2);
    it.month_profit_loss = month_pl.Round(2);
    // With Opening 100, Year 50 and an asset of 30, a project that is not expensed closes at 120.
    // For an expensed one, opening is zero and Year cancels against year_pl, which leaves zero
    // when there is no asset. Rounding comes last, on the full-precision parts.
    it.closing_balance = (opening + a.Year - intangible - year_pl).Round(2);
    // Takes a.Opening rather than the local opening, so expensed projects also show their spending
    // from earlier years here.
    it.cumulative_amount = (a.Opening + a.Year).Round(2);
  }

  aggregateReportInput in =
      newReportInput(kMonthlyType, org, month, header.generated_by, user_id, header);
  in.Rows.reserve(items.size());
  for (RDMonthlyExpenseLedgerReportItem& it : items) {
    aggregateReportRowInput& r = in.Rows.emplace_back();
    // The project id makes the key unique within the report, since a project has one row.
    r.RowKey = fmt::format("project-{}", it.project_id);
    r.ItemPtr = Payload(it);
  }
  // Header and rows go through the same transaction. The input is moved into the save and must not
  // be used afterwards.
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<RDMonthlyExpenseLedgerReport> ListRDMonthlyExpenseLedger(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDMonthlyExpenseLedgerReport>(ctx, org_id, kMonthlyType);
}

RDMonthlyExpenseLedgerReportDetail GetRDMonthlyExpenseLedger(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t id) {
  return uc.getAggregateReportDetail<RDMonthlyExpenseLedgerReport, RDMonthlyExpenseLedgerReportItem>(
      ctx, org_id, kMonthlyType, id);
}

// ---------------------------------------------------------------------------------------
// Annual summary

namespace {

// Serves both as the name for lines with a blank project type and as the name the ordering
// function puts last, so the two uses have to stay the same text.
constexpr std::string_view kUnclassified = "未分类";

// One scanned journal line with the type of its project. project_type is NULL when the LEFT JOIN
// finds no project.
struct annualJournalQueryRow {
  std::optional<std::string> account_code;
  std::optional<std::string> cost_element_name;
  std::optional<std::string> project_type;
  std::optional<std::string> entry_date;
  std::optional<Decimal> debit;
  std::optional<Decimal> credit;
  static const orm::Table<annualJournalQueryRow>& Schema() {
    using R = annualJournalQueryRow;
    static const auto t = orm::Table<R>("rd_annual_expense_journal")
                              .Col("account_code", &R::account_code)
                              .Col("cost_element_name", &R::cost_element_name)
                              .Col("project_type", &R::project_type)
                              .Col("entry_date", &R::entry_date)
                              .Col("debit", &R::debit)
                              .Col("credit", &R::credit);
    return t;
  }
};

using Months = std::array<Decimal, 12>;

Months roundDecimalSlice(const Months& m, int32_t places) {
  Months out;
  for (size_t i = 0; i < m.size(); ++i) out[i] = m[i].Round(places);
  return out;
}

// 1 to 12, or 0 for a date without month.
int rdAnnualExpenseSummaryMonth(std::string_view date) {
  const std::optional<std::string> m = budgetCompareEntryMonth(date);
  if (!m) return 0;
  // Relies on the month being the fifth and sixth characters: 202411 gives 1 * 10 + 1 = 11.
  return ((*m)[4] - '0') * 10 + ((*m)[5] - '0');
}

// "capitalized", "expensed" or "" for a trimmed account code; the cache holds each code's
// answer, so a year of lines looks each code up once.
const std::string& classifyRDAnnualExpenseSummaryLevel2(
    std::string_view code, const rdAuxSummarySubjectLookup& lookup,
    std::map<std::string, std::string, std::less<>>& cache) {
  // The function returns a reference, so the answer for an empty code needs an object that
  // outlives the call.
  static const std::string kNone;
  if (code.empty()) return kNone;
  if (auto it = cache.find(code); it != cache.end()) return it->second;
  std::string cls;
  const std::vector<std::string> path = buildRDAuxSummarySubjectPath(code, lookup);
  if (path.size() >= 2) {
    // The second path element decides by its name. If a name holds both words, capitalized wins
    // because it is tested first.
    const std::string level2 = trimmed(path[1]);
    if (level2.find("资本化") != std::string::npos) cls = "capitalized";
    else if (level2.find("费用化") != std::string::npos) cls = "expensed";
  }
  // Reached when the path is shorter than two levels or the name holds neither word. Code 43010205
  // then counts as expensed by its prefix, and a code with neither prefix stays unclassified.
  if (cls.empty()) {
    if (code.starts_with("430101")) cls = "capitalized";
    else if (code.starts_with("430102")) cls = "expensed";
  }
  // Unclassified answers are cached too, so those codes are not looked up again. References into a
  // std::map survive later inserts, so the caller may keep the result while the cache grows.
  return cache.emplace(std::string(code), std::move(cls)).first->second;
}

}  // namespace

// Puts three fixed types first, then the others in byte order, then the unclassified one. Types
// that are absent are not added, and duplicates in the input collapse in the set.
std::vector<std::string> orderedRDAnnualExpenseSummaryProjectTypes(
    const std::vector<std::string>& types) {
  static constexpr std::string_view kFirst[] = {"基础研究", "试验发展", "应用研究"};
  std::set<std::string> all(types.begin(), types.end());
  std::vector<std::string> out;
  for (std::string_view f : kFirst) {
    // erase tells whether the type was present and also removes it, so the loop over the remaining
    // names cannot list it again.
    if (all.erase(std::string(f))) out.emplace_back(f);
  }
  const bool unclassified = all.erase(std::string(kUnclassified)) > 0;
  for (const std::string& t : all) out.push_back(t);  // std::set: ascending by bytes
  if (unclassified) out.emplace_back(kUnclassified);
  return out;
}

// Scans one year of journal lines into month arrays, then builds five fixed lines followed by one
// line per project type. In contrast to the monthly ledger, missing root codes are no error:
// accounts are classified by subject name or code prefix, and the roots go only to the carryover
// filter.
RDAnnualExpenseSummaryReport GenerateRDAnnualExpenseSummary(UseCase& uc, const Ctx& ctx,
                                                            uint64_t user_id,
                                                            std::optional<uint64_t> org_id,
                                                            std::string_view year_text) {
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  const uint64_t org = *org_id;
  const std::string year = trimmed(year_text);
  if (!validReportYear(year)) throw ucbase::ValidationError("统计年度格式错误");

  const std::vector<std::string> roots = rdsubject::RootCodes(ctx, uc.db(), org);
  auto q = orm::From<model::JournalEntry>(ctx, uc.db())
               .As("j")
               .Select("j.account_code AS account_code, j.cost_element_name AS cost_element_name, "
                       "p.project_type AS project_type, j.entry_date AS entry_date, "
                       "j.debit AS debit, j.credit AS credit")
               .Joins("LEFT JOIN projects p ON p.id = j.project_id")
               .Where("j.org_id = ? AND j.entry_date LIKE ?", org, year + "%");
  rdsubject::ExcludeCarryoverSubjects(ctx, uc.db(), org, roots, q, "j.account_code");
  std::vector<annualJournalQueryRow> rows;
  q.Scan(rows);
  const rdAuxSummarySubjectLookup lookup = findRDAuxSummarySubjectLookup(uc, ctx, org);

  Months capitalized{}, expensed{}, equipment{};
  std::map<std::string, Months, std::less<>> by_type;
  std::map<std::string, std::string, std::less<>> cache;
  bool any = false;
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::string_view(*s) : std::string_view();
  };
  for (const annualJournalQueryRow& r : rows) {
    const std::string_view date = view(r.entry_date);
    if (!date.starts_with(year)) continue;
    const Decimal debit = atColumnScale(r.debit.value_or(Decimal()));
    const Decimal credit = atColumnScale(r.credit.value_or(Decimal()));
    // A line with both sides zero is dropped before it can count as data. A line with equal
    // nonzero sides goes on, and counts although its net amount is zero.
    if (debit.IsZero() && credit.IsZero()) continue;
    const int month = rdAnnualExpenseSummaryMonth(date);
    if (month == 0) continue;
    const size_t m = static_cast<size_t>(month - 1);
    const Decimal amount = debit - credit;
    const std::string& cls =
        classifyRDAnnualExpenseSummaryLevel2(utils::TrimSpace(view(r.account_code)), lookup, cache);
    if (cls == "capitalized") capitalized[m] += amount;
    else if (cls == "expensed") expensed[m] += amount;
    bool counted = !cls.empty();
    // Independent of the account class, so one line can add to equipment as well as to capitalized
    // or expensed. Only the debit is taken here, not the net amount.
    if (!debit.IsZero() && view(r.cost_element_name).find("设备") != std::string_view::npos) {
      equipment[m] += debit;
      counted = true;
    }
    // Restricted to classified lines and fed with the same net amount, so before rounding the
    // types together equal capitalized plus expensed for the month.
    if (!cls.empty()) {
      std::string_view type = utils::TrimSpace(view(r.project_type));
      if (type.empty()) type = kUnclassified;
      auto it = by_type.find(type);
      // try_emplace value-initializes the array, so a new type starts with twelve zeros.
      if (it == by_type.end()) it = by_type.try_emplace(std::string(type)).first;
      it->second[m] += amount;
    }
    // Stays false if no line was classified or counted as equipment, and the report is then
    // refused rather than saved full of zeros.
    any = any || counted;
  }
  if (!any) throw ucbase::ValidationError(fmt::format("{} 年度暂无研发支出序时账数据，无法统计", year));

  // Lines.
  const Months cap = roundDecimalSlice(capitalized, 2);
  // Rounding happens before the totals are formed, so both total lines add up exactly from the
  // rounded figures shown above them.
  const Months exp = roundDecimalSlice(expensed, 2);
  const Months equ = roundDecimalSlice(equipment, 2);
  Months without{}, with{};
  for (size_t m = 0; m < 12; ++m) {
    without[m] = cap[m] + exp[m];
    with[m] = cap[m] + exp[m] + equ[m];
  }
  std::vector<RDAnnualExpenseSummaryReportItem> items;
  // Appends one row, with its total summed from the months as given. seq comes from the list size,
  // so the order of the calls below is the order of the rows.
  const auto line = [&](std::string key, std::string name, const Months& months) {
    RDAnnualExpenseSummaryReportItem& it = items.emplace_back();
    it.item_key = std::move(key);
    it.item_name = std::move(name);
    it.months = months;
    Decimal total;
    for (const Decimal& v : months) total += v;
    it.total = total.Round(2);
    it.seq = static_cast<int>(items.size());
  };
  line("capitalized", "资本化", cap);
  line("expensed", "费用化", exp);
  line("equipment", "研发设备", equ);
  line("total_with_equipment", "合计（含设备）", with);
  line("total_without_equipment", "合计（不含设备）", without);
  std::vector<std::string> type_names;
  for (const auto& [t, _] : by_type) type_names.push_back(t);
  const std::vector<std::string> ordered = orderedRDAnnualExpenseSummaryProjectTypes(type_names);
  std::vector<Months> type_months;
  // ordered was built from the keys of by_type, so this access does not create entries.
  for (const std::string& t : ordered) type_months.push_back(roundDecimalSlice(by_type[t], 2));
  if (!type_months.empty()) {
    // The rounding differences go to the last type, so that the types add up to the
    // total without equipment month by month.
    for (size_t m = 0; m < 12; ++m) {
      Decimal sum;
      for (const Months& tm : type_months) sum += tm[m];
      // sum includes the last type itself. If the total is 10.00 and three types round to 3.33
      // each, sum is 9.99 and the last one becomes 3.34.
      type_months.back()[m] += without[m] - sum;
    }
  }
  for (size_t i = 0; i < ordered.size(); ++i) {
    // The prefix keeps a project type from colliding with the fixed row keys, for example a type
    // that is itself named equipment.
    line("project_type:" + ordered[i], "项目类型：" + ordered[i], type_months[i]);
  }

  RDAnnualExpenseSummaryReport header;
  header.org_id = org;
  header.year = year;
  header.generated_by = findUserName(uc, ctx, user_id);
  // The period handed over is the plain year, where the monthly ledger passes year and month.
  aggregateReportInput in = newReportInput(kAnnualType, org, year, header.generated_by, user_id, header);
  in.Rows.reserve(items.size());
  for (RDAnnualExpenseSummaryReportItem& it : items) {
    aggregateReportRowInput& r = in.Rows.emplace_back();
    r.RowKey = it.item_key;
    r.ItemPtr = Payload(it);
  }
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<RDAnnualExpenseSummaryReport> ListRDAnnualExpenseSummary(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDAnnualExpenseSummaryReport>(ctx, org_id, kAnnualType);
}

// Needs the same row type that the generator saved, because the stored rows are read back as
// RDAnnualExpenseSummaryReportItem.
RDAnnualExpenseSummaryReportDetail GetRDAnnualExpenseSummary(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t id) {
  return uc.getAggregateReportDetail<RDAnnualExpenseSummaryReport, RDAnnualExpenseSummaryReportItem>(
      ctx, org_id, kAnnualType, id);
}

}  // namespace tamrel::reporting

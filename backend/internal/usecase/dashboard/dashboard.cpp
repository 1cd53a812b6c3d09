/*
 * Builds the company dashboard summary for one organisation and writes it as JSON. The scoped
 * queries fix the organisation condition first, and Summary then counts, groups or sums on top of
 * them. The journal is summed before the project rows are built, because its per-project spends
 * are matched to the projects by id. Those rows feed both the overrun alerts and the budget
 * comparison. Sums stay in Decimal until they are stored in the result, where the summary figures
 * become doubles and the per-project amounts are rounded to 2 places.
 */
#include "internal/usecase/dashboard/dashboard.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/usecase/ucbase/decimal_sum.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::dashboard {

namespace {

constexpr std::string_view kNoOverrunText = "暂无超预算项目";
// Compared with the stored document category by equality, so a change here must go together with
// the stored values.
constexpr std::string_view kResultCategory = "项目成果";

// Places of every division before its final rounding.
constexpr int32_t kDivPlaces = 16;

// Reads the single value of a one-row aggregate; a result with no row or no column counts as 0.
Decimal firstSum(sql::Dialect d, const sql::Rows& rows) {
  if (rows.empty() || rows[0].size() == 0) return {};
  return ucbase::decimalSum(d, rows[0].At(0));
}

// SUM(debit - credit) as an exact term.
std::string netTerm(sql::Dialect d, std::string_view qualifier = "") {
  // The qualifier goes in front of the column name as it is, so it must bring its own dot: "j."
  // gives "j.debit".
  const std::string q(qualifier);
  return ucbase::summableDecimal(d, q + "debit") + " - " + ucbase::summableDecimal(d, q + "credit");
}

// Adds up an SQL term over the rows the query already selects. The term becomes part of the
// statement text, so it must be built from fixed column names, not from input.
template <typename T>
Decimal sumOf(orm::Query<T> q, const std::string& term) {
  const sql::Dialect d = q.dialect();
  // SUM over no rows is NULL in SQL; COALESCE turns that into 0.
  q.Select("COALESCE(SUM(" + term + "), 0) AS total");
  return firstSum(d, q.RunSelect());
}

// The integer part of the smallest integer not below `v`.
int64_t ceilToInt(const Decimal& v) {
  // Rounds to the nearest integer, then steps up if that fell below the value: 23.4 rounds to 23,
  // which is smaller, so the result is 24, while 23.7 rounds to 24 and stays.
  Decimal r = v.Round(0);
  if (r < v) r += 1;
  return static_cast<int64_t>(std::stoll(r.ToString()));
}

void writeBudget(json::Writer& w, std::string_view key, const Decimal& d) {
  w.Key(key);
  decimal::WriteJson(w, d);
}

}  // namespace

// Runs the query grouped by one column. The column name is put into the SQL text unchecked, so
// callers must pass a fixed name.
std::map<std::string, int64_t> groupCounts(orm::QueryBase q, std::string_view column) {
  q.SetSelect(orm::Cond(std::string(column) + " AS group_value, COUNT(*) AS group_count"));
  q.SetGroup(std::string(column));
  std::map<std::string, int64_t> out;
  for (const sql::Row& r : q.RunSelect()) {
    // NULL and the empty string are separate groups in SQL but share the key "" here, hence the
    // addition instead of an assignment.
    out[r.IsNull(0) ? std::string() : r.At(0).ToText()] += r.Int64(1);
  }
  return out;
}

// ---- scoped queries ------------------------------------------------------------------------

orm::Query<model::Project> UseCase::scopedAllProjects(const Ctx& ctx, std::optional<uint64_t> org) {
  auto q = orm::From<model::Project>(ctx, db_);
  // A condition that is false for each row lets callers count, group or sum without a special case
  // for a missing organisation.
  if (!org) return q.Where("1 = 0");
  return q.Where("projects.org_id = ?", *org);
}

orm::Query<model::Member> UseCase::scopedActiveEmployeeMembers(const Ctx& ctx,
                                                               std::optional<uint64_t> org) {
  auto q = orm::From<model::Member>(ctx, db_);
  if (!org) return q.Where("1 = 0");
  // An employee counts as active while no leave date is recorded, which may be stored as NULL or
  // as an empty string. The parentheses keep the OR together beside the other conditions.
  return q.Where("members.org_id = ?", *org)
      .Where("members.category = ?", "employee")
      .Where("(members.leave_date IS NULL OR members.leave_date = '')");
}

orm::Query<model::WorkLogTask> UseCase::scopedWorkLogTaskHours(const Ctx& ctx,
                                                               std::optional<uint64_t> org) {
  auto q = orm::From<model::WorkLogTask>(ctx, db_).As("t");
  // Tasks carry no organisation of their own here; it is reached through the log and its project.
  // These are inner joins, so a task whose log has no matching project drops out of the hours.
  q.Joins("JOIN work_logs w ON w.id = t.work_log_id").Joins("JOIN projects p ON p.id = w.project_id");
  if (!org) return q.Where("1 = 0");
  return q.Where("p.org_id = ?", *org);
}

orm::Query<model::ProjectDocument> UseCase::scopedProjectDocuments(const Ctx& ctx,
                                                                   std::optional<uint64_t> org) {
  auto q = orm::From<model::ProjectDocument>(ctx, db_);
  q.Joins("JOIN projects ON projects.id = project_documents.project_id");
  if (!org) return q.Where("1 = 0");
  return q.Where("projects.org_id = ?", *org);
}

// ---- summary ------------------------------------------------------------------------------

DashboardDTO UseCase::Summary(const Ctx& ctx, std::optional<uint64_t> org_id) {
  DashboardDTO out;
  const sql::Dialect d = db_.dialect();

  const auto stages = groupCounts(scopedAllProjects(ctx, org_id), "projects.status");
  // A status with no project has no entry in the map and reads as 0. Statuses not asked for below
  // are ignored, so the four stage counts can add up to less than project_count.
  auto count = [&](const char* status) {
    auto it = stages.find(status);
    return it == stages.end() ? int64_t{0} : it->second;
  };
  out.stage_counts.approving = count("applying");
  out.stage_counts.implementing = count("implementing");
  out.stage_counts.accepting = count("accepting");
  out.stage_counts.completed = count("accepted");

  out.metrics.staff_count = scopedActiveEmployeeMembers(ctx, org_id).Count();
  out.metrics.project_count = scopedAllProjects(ctx, org_id).Count();
  // Stays at its zero defaults without an organisation, so the figures below need no further
  // check.
  rdJournalSums journal;
  if (org_id) journal = sumRDJournal(ctx, *org_id);
  out.metrics.rd_expense = journal.rd_expense.ToDouble();
  out.metrics.direct_input_expense = journal.direct_input.ToDouble();

  out.rd_cost.rd_expense = journal.rd_expense.ToDouble();
  out.rd_cost.labor_cost = journal.labor_cost.ToDouble();
  // Adds the hours of all task rows of the organisation's projects; no year or log status narrows
  // them.
  out.rd_cost.labor_hours = sumOf(scopedWorkLogTaskHours(ctx, org_id), ucbase::summableDecimal(d, "t.hours")).ToDouble();

  auto results = scopedProjectDocuments(ctx, org_id);
  results.Where("project_documents.category = ?", std::string(kResultCategory));
  const auto kinds = groupCounts(results, "project_documents.cert_type");
  auto kind = [&](const char* cert) {
    auto it = kinds.find(cert);
    return it == kinds.end() ? int64_t{0} : it->second;
  };
  out.achievements.software_copyright = kind("软著");
  out.achievements.patent = kind("专利");
  out.achievements.paper = kind("论文");
  out.achievements.new_product = kind("新产品");

  // Left empty without an organisation; fillAlerts then still returns its single placeholder
  // alert.
  std::vector<budgetCompareRow> rows;
  if (org_id) rows = findProjectBudgetSpendRows(ctx, *org_id, journal.spends);
  out.alerts = fillAlerts(rows);
  out.budget_compare = fillBudgetCompare(rows);
  return out;
}

// Pairs each project of the organisation with its budget and its spend, in project id order. A
// spend whose id is not among these projects gets no row.
std::vector<budgetCompareRow> UseCase::findProjectBudgetSpendRows(
    const Ctx& ctx, uint64_t org, const std::map<uint64_t, Decimal>& spends) {
  std::vector<projectRow> projects;
  for (const sql::Row& r : scopedAllProjects(ctx, org)
                               .Select("projects.id, projects.code, projects.name, projects.budget")
                               .Order("projects.id asc")
                               .RunSelect()) {
    projectRow p;
    p.id = r.Uint64(0);
    p.code = r.IsNull(1) ? "" : r.At(1).ToText();
    p.name = r.IsNull(2) ? "" : r.At(2).ToText();
    // A NULL budget leaves the default 0, which fillAlerts later skips.
    if (!r.IsNull(3)) p.budget = Decimal::Parse(utils::TrimSpace(r.At(3).ToText()));
    projects.push_back(std::move(p));
  }
  // Returning here also keeps the IN condition below from getting an empty list.
  if (projects.empty()) return {};

  // sumProjectBudgetSheetTotals: every project's budget sheet in one read.
  std::vector<uint64_t> ids;
  ids.reserve(projects.size());
  for (const projectRow& p : projects) ids.push_back(p.id);
  const std::map<uint64_t, Decimal> sheet_totals = sheetutil::BudgetTotalsByProject(
      orm::From<model::ProjectBudgetItem>(ctx, db_)
          .Where("project_id IN ?", ids)
          .Where("sheet_type = ?", "budget")
          .Order("project_id asc, seq asc, id asc")
          .Find());

  std::vector<budgetCompareRow> rows;
  rows.reserve(projects.size());
  for (projectRow& p : projects) {
    budgetCompareRow row;
    row.project_id = p.id;
    row.code = std::move(p.code);
    row.name = std::move(p.name);
    auto sheet = sheet_totals.find(p.id);
    // A total from the budget sheet wins over the budget on the project whenever the map has an
    // entry, even if that total is 0. The project's own figure is only the fallback.
    row.budget = sheet != sheet_totals.end() ? sheet->second : p.budget;
    // A project without journal lines keeps a spend of 0.
    if (auto s = spends.find(p.id); s != spends.end()) row.spend = s->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

rdJournalSums UseCase::sumRDJournal(const Ctx& ctx, uint64_t org) {
  // A failed look-up of the roots, the carry-over or the direct-input subjects fails the
  // summary (the spends need them); one of the labour-cost subjects only leaves that
  // figure at 0.
  const std::vector<std::string> roots = rdsubject::RootCodes(ctx, db_, org);
  // Without root codes there is no prefix to narrow the journal by, so the figures stay 0 and the
  // journal is not read.
  if (roots.empty()) return {};
  const std::vector<std::string> carryover = rdsubject::CarryoverCodes(ctx, db_, org, roots);
  const std::vector<std::string> direct = rdsubject::CodesByNameKeyword(ctx, db_, org, roots, "直接投入");
  std::vector<std::string> labour;
  try {
    labour = rdsubject::CodesByNameKeyword(ctx, db_, org, roots, "人员人工费用");
  } catch (const std::exception&) {
    labour.clear();
  }
  const sql::Dialect d = db_.dialect();

  // The subjects under the roots are found by the roots' code prefix, so every line of
  // the carry-over, direct-input and labour-cost subjects is among the roots' lines. One
  // pass over those sums them per project, account code and whether the cost element
  // is equipment; the outer statement puts each of these few groups, by its code, into
  // the figures it belongs to, so the code conditions are tested per group, not per line.
  auto lines = orm::From<model::JournalEntry>(ctx, db_);
  lines.Where("org_id = ?", org);
  ucbase::ApplyCodePrefixFilter(lines, "account_code", roots);
  // The LIKE result is NULL when the cost element name is NULL; such lines form their own group,
  // and the CASE below treats them as not equipment.
  lines.SetSelect(orm::Cond("project_id, account_code, cost_element_name LIKE ? AS is_equipment, SUM(" + netTerm(d) +
                                ") AS net, SUM(" + ucbase::summableDecimal(d, "debit") + ") AS debit",
                            {sql::Value("%设备%")}));
  lines.SetGroup("project_id, account_code, is_equipment");

  const orm::Cond in_carryover = ucbase::CodePrefixCondition("account_code", carryover);
  const orm::Cond in_direct = ucbase::CodePrefixCondition("account_code", direct);
  const orm::Cond in_labour = ucbase::CodePrefixCondition("account_code", labour);
  // These flags decide which columns are written into the statement and, in the loop below, which
  // are read back. Both places must test them alike or the column positions shift.
  const bool has_direct = !in_direct.sql.empty(), has_labour = !in_labour.sql.empty();
  // SUM of `column` over the groups that meet `when` (every group when it is empty).
  std::string sql = "SELECT project_id";
  sql::Args args;
  // Appends one output column together with its arguments. The order of the calls fixes the column
  // positions that the result loop relies on.
  auto add = [&](const orm::Cond& when, std::string_view column) {
    if (when.sql.empty()) {
      sql += fmt::format(", COALESCE(SUM({}), 0)", column);
      return;
    }
    sql += fmt::format(", COALESCE(SUM(CASE WHEN {} THEN {} ELSE 0 END), 0)", when.sql, column);
    // Placeholders are filled by position, so the arguments must be added in the same order as the
    // conditions appear in the text.
    args.insert(args.end(), when.args.begin(), when.args.end());
  };
  // Joins two conditions with AND, the arguments of the first ahead of those of the second. Only
  // the first may be empty; the second is used as it stands.
  auto both = [](const orm::Cond& a, const orm::Cond& b) {
    if (a.sql.empty()) return b;
    orm::Cond c(a.sql + " AND " + b.sql, a.args);
    c.args.insert(c.args.end(), b.args.begin(), b.args.end());
    return c;
  };
  // AND binds tighter than OR, so a condition with alternatives needs parentheses before it is
  // joined to another.
  auto group = [](const orm::Cond& c) { return orm::Cond("(" + c.sql + ")", c.args); };
  const orm::Cond kept =
      in_carryover.sql.empty() ? orm::Cond() : orm::Cond("NOT (" + in_carryover.sql + ")", in_carryover.args);
  add(kept, "net");                                // R&D expense, and each spend
  // Direct input and labour cost are summed without the carry-over exclusion, unlike the R&D
  // expense above.
  if (has_direct) add(group(in_direct), "net");    // direct input
  if (has_labour) add(group(in_labour), "net");    // labour cost
  // Equipment bought as direct input counts its debit once more in its project's spend.
  if (has_direct) add(both(both(kept, group(in_direct)), orm::Cond("is_equipment")), "debit");
  // The inner statement gets the same argument list last, because its placeholders come after
  // those of the outer columns.
  sql += " FROM (" + lines.SelectSql(args) + ") AS g GROUP BY project_id";

  rdJournalSums out;
  for (const sql::Row& r : db_.Query(ctx, sql, args)) {
    // Column 0 is the project id, so the sums start at 1 and follow the order of the add calls.
    size_t col = 1;
    const Decimal net = ucbase::decimalSum(d, r.At(col++));
    out.rd_expense += net;
    if (has_direct) out.direct_input += ucbase::decimalSum(d, r.At(col++));
    if (has_labour) out.labor_cost += ucbase::decimalSum(d, r.At(col++));
    if (r.IsNull(0)) continue;  // lines without a project count for the company only
    Decimal spend = net;
    // For an equipment group under direct input with debit 500 and credit 0, outside the
    // carry-over, net is 500 and this column is 500: the R&D expense grows by 500, the project's
    // spend by 1000.
    if (has_direct) spend += ucbase::decimalSum(d, r.At(col++));
    // The outer GROUP BY yields one row per project, so a plain assignment loses nothing.
    out.spends[r.Uint64(0)] = spend;
  }
  return out;
}

std::vector<Alert> fillAlerts(const std::vector<budgetCompareRow>& rows) {
  std::vector<overrunCandidate> candidates;
  for (const budgetCompareRow& row : rows) {
    // Besides skipping projects without a budget, this keeps the limit above 0 for the divisions
    // below.
    if (row.budget.Sign() <= 0) continue;
    // Brings the budget into the unit of the spend; a spend equal to the limit is not an overrun.
    const Decimal limit = row.budget * kMoneyUnit;
    if (row.spend <= limit) continue;
    overrunCandidate c;
    c.project_id = row.project_id;
    c.name = row.name;
    // With a budget of 10 the limit is 100000; a spend of 123400 is 23400 over, which is 23.4
    // percent and shown as 24. The ratio kept for sorting is 1.234 and the actual amount 12.34.
    c.pct = ceilToInt((row.spend - limit).Div(limit, kDivPlaces) * 100);
    c.ratio = row.spend.Div(limit, kDivPlaces);
    c.budget = row.budget.Round(2);
    c.actual = row.spend.Div(kMoneyUnit, kDivPlaces).Round(2);
    candidates.push_back(std::move(c));
  }
  // Sorts by the unrounded ratio, not the displayed percentage. Being stable, it leaves projects
  // with equal ratios in row order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const overrunCandidate& a, const overrunCandidate& b) { return a.ratio > b.ratio; });
  std::vector<Alert> out;
  for (overrunCandidate& c : candidates) {
    out.push_back({c.project_id, fmt::format("{} 项目花费已超预算 {}%", c.name, c.pct), c.budget, c.actual});
  }
  // Project id 0 marks the placeholder, and WriteJSON leaves the id out for it.
  if (out.empty()) out.push_back({0, std::string(kNoOverrunText), Decimal(), Decimal()});
  return out;
}

std::vector<BudgetCompareItem> fillBudgetCompare(const std::vector<budgetCompareRow>& rows) {
  std::vector<BudgetCompareItem> out;
  for (const budgetCompareRow& row : rows) {
    // Tested before rounding, so a project with budget 0 and spend 30 is still listed, although
    // its actual amount of 0.003 is shown as 0.
    if (row.budget.IsZero() && row.spend.IsZero()) continue;
    out.push_back({row.project_id, row.code, row.name, row.budget.Round(2),
                   row.spend.Div(kMoneyUnit, kDivPlaces).Round(2)});
  }
  return out;
}

// ---- JSON ---------------------------------------------------------------------------------

void WriteJSON(json::Writer& w, const DashboardDTO& d) {
  w.BeginObject();
  w.Key("stage_counts").BeginObject();
  w.Member("approving", d.stage_counts.approving)
      .Member("implementing", d.stage_counts.implementing)
      .Member("accepting", d.stage_counts.accepting)
      .Member("completed", d.stage_counts.completed);
  w.EndObject();
  w.Key("metrics").BeginObject();
  w.Member("rd_expense", d.metrics.rd_expense)
      .Member("direct_input_expense", d.metrics.direct_input_expense)
      .Member("staff_count", d.metrics.staff_count)
      .Member("project_count", d.metrics.project_count);
  w.EndObject();
  w.Key("rd_cost").BeginObject();
  w.Member("rd_expense", d.rd_cost.rd_expense)
      .Member("labor_cost", d.rd_cost.labor_cost)
      .Member("labor_hours", d.rd_cost.labor_hours);
  w.EndObject();
  w.Key("achievements").BeginObject();
  w.Member("software_copyright", d.achievements.software_copyright)
      .Member("patent", d.achievements.patent)
      .Member("paper", d.achievements.paper)
      .Member("new_product", d.achievements.new_product);
  w.EndObject();
  w.Key("alerts").BeginArray();
  for (const Alert& a : d.alerts) {
    w.BeginObject();
    if (a.project_id != 0) w.Member("project_id", a.project_id);
    w.Member("text", a.text);
    writeBudget(w, "budget", a.budget);
    writeBudget(w, "actual", a.actual);
    w.EndObject();
  }
  w.EndArray();
  w.Key("budget_compare").BeginArray();
  for (const BudgetCompareItem& b : d.budget_compare) {
    w.BeginObject();
    w.Member("project_id", b.project_id)
        .Member("project_code", b.project_code)
        .Member("project_name", b.project_name);
    writeBudget(w, "budget", b.budget);
    writeBudget(w, "actual", b.actual);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace tamrel::dashboard

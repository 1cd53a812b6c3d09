#pragma once
// The company dashboard: project counts by status, staff, R&D expense, labour cost and
// hours, recorded achievements, budget overrun alerts and budget against actual per
// project, and two views of one calendar year (R&D expense per project, R&D worktime of
// people against 183 days). Everything is read straight from the other features' tables
// and recomputed on every call; every figure comes from an aggregate statement, and the
// journal, the largest table, is read once.
//
// Money: project budgets are kept in ten-thousands of the currency unit (万元), journal
// amounts in the currency unit; the views convert between them with kMoneyUnit.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/journal_entry.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_document.hpp"
#include "internal/model/work_log.hpp"
#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::dashboard {

using decimal::Decimal;

// Currency units per budget unit (万元).
inline constexpr int64_t kMoneyUnit = 10000;

struct StageCounts {
  int64_t approving = 0;     // "applying"
  int64_t implementing = 0;  // "implementing"
  int64_t accepting = 0;     // "accepting"
  int64_t completed = 0;     // "accepted"
};

struct Metrics {
  double rd_expense = 0;
  double direct_input_expense = 0;
  int64_t staff_count = 0;
  int64_t project_count = 0;
};

struct RDCost {
  double rd_expense = 0;
  double labor_cost = 0;
  double labor_hours = 0;
};

struct Achievements {
  int64_t software_copyright = 0;
  int64_t patent = 0;
  int64_t paper = 0;
  int64_t new_product = 0;
};

struct Alert {
  uint64_t project_id = 0;  // left out of the JSON when 0
  std::string text;
  Decimal budget;  // ten-thousands
  Decimal actual;  // ten-thousands
};

struct BudgetCompareItem {
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  Decimal budget;
  Decimal actual;
};

struct DashboardDTO {
  StageCounts stage_counts;
  Metrics metrics;
  RDCost rd_cost;
  Achievements achievements;
  std::vector<Alert> alerts;
  std::vector<BudgetCompareItem> budget_compare;
};

struct ProjectRDExpenseItem {
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  Decimal amount;  // ten-thousands, 2 places
};

struct ProjectRDRatioDTO {
  std::string year;
  std::vector<std::string> years;
  Decimal total;
  std::vector<ProjectRDExpenseItem> items;
};

struct RDWorktimeProgressBucket {
  std::string key;
  std::string label;
  int64_t from_days = 0;
  int64_t to_days = 0;  // 0: open upwards
  int64_t count = 0;
  bool reached = false;
};

inline constexpr int64_t kTargetDays = 183;
inline constexpr int64_t kHoursPerDay = 8;

struct RDWorktimeProgressDTO {
  std::string year;
  int64_t target_days = kTargetDays;
  int64_t hours_per_day = kHoursPerDay;
  int64_t staff_count = 0;
  int64_t log_person_count = 0;
  int64_t reached_count = 0;
  std::vector<RDWorktimeProgressBucket> buckets;
};

void WriteJSON(json::Writer& w, const DashboardDTO& d);
void WriteJSON(json::Writer& w, const ProjectRDRatioDTO& d);
void WriteJSON(json::Writer& w, const RDWorktimeProgressDTO& d);

// ---- internal records -------------------------------------------------------------------

struct projectRow {
  uint64_t id = 0;
  std::string code;
  std::string name;
  Decimal budget;
};
struct budgetCompareRow {
  uint64_t project_id = 0;
  std::string code;
  std::string name;
  Decimal budget;  // ten-thousands
  Decimal spend;   // currency unit
};
struct rdJournalSums {
  Decimal rd_expense;    // currency unit
  Decimal direct_input;
  Decimal labor_cost;
  std::map<uint64_t, Decimal> spends;  // project id -> spend, currency unit
};
struct overrunCandidate {
  uint64_t project_id = 0;
  std::string name;
  int64_t pct = 0;
  Decimal ratio;
  Decimal budget;
  Decimal actual;
};

// The alerts of the rows: the overrun projects, largest ratio of spend to budget first,
// or the single "暂无超预算项目" alert when none overran.
std::vector<Alert> fillAlerts(const std::vector<budgetCompareRow>& rows);
// One item per row whose budget or spend is not 0, in row order.
std::vector<BudgetCompareItem> fillBudgetCompare(const std::vector<budgetCompareRow>& rows);

// The year to show: the trimmed text when it is exactly four ASCII digits, else the
// current year.
std::string dashboardPickYear(std::string_view text);
// The current year of the local clock, four digits.
std::string dashboardCurrentYear();
// The index in the band table of a person with `days` R&D days.
size_t rdWorktimeBucketIndex(const Decimal& days);
// The seven bands, counts 0.
std::vector<RDWorktimeProgressBucket> rdWorktimeBuckets();

// ---- the use case -----------------------------------------------------------------------

class UseCase {
 public:
  explicit UseCase(sql::DB& db) : db_(db) {}

  // The summary of one organisation; without one every figure is 0.
  DashboardDTO Summary(const Ctx& ctx, std::optional<uint64_t> org_id);
  // The R&D expense per project in the year (`year` as sent; a malformed one means the
  // current year).
  ProjectRDRatioDTO ProjectRDRatio(const Ctx& ctx, std::optional<uint64_t> org_id,
                                   std::string_view year);
  // The people with effective R&D task hours in the year, by bands of R&D days.
  RDWorktimeProgressDTO RDWorktimeProgress(const Ctx& ctx, std::optional<uint64_t> org_id,
                                           std::string_view year);

  // Scoped queries: bound to the request context and the organisation; without an
  // organisation each matches no row. The caller adds its selection.
  orm::Query<model::Project> scopedAllProjects(const Ctx& ctx, std::optional<uint64_t> org);
  orm::Query<model::Member> scopedActiveEmployeeMembers(const Ctx& ctx,
                                                       std::optional<uint64_t> org);
  // Task rows "t" of logs "w" of projects "p".
  orm::Query<model::WorkLogTask> scopedWorkLogTaskHours(const Ctx& ctx,
                                                        std::optional<uint64_t> org);
  // The R&D journal figures of the organisation, all years, from one grouped read of
  // its lines under the R&D roots: the expense without carry-over, the direct input and
  // the labour cost (each debit minus credit), and per project its spend (the expense
  // of its lines plus the debit of equipment bought as direct input). Without a root
  // every figure is 0 and no project has a spend.
  rdJournalSums sumRDJournal(const Ctx& ctx, uint64_t org);
  // Documents joined to their projects ("projects").
  orm::Query<model::ProjectDocument> scopedProjectDocuments(const Ctx& ctx,
                                                            std::optional<uint64_t> org);

 private:
  std::vector<budgetCompareRow> findProjectBudgetSpendRows(const Ctx& ctx, uint64_t org,
                                                           const std::map<uint64_t, Decimal>& spends);
  std::vector<std::string> findRDJournalYears(const Ctx& ctx, uint64_t org,
                                              const std::vector<std::string>& roots,
                                              const std::vector<std::string>& carryover);
  std::vector<int64_t> countWorkLogPeopleByDays(const Ctx& ctx, uint64_t org,
                                                const std::string& year, int64_t* people);

  sql::DB& db_;
};

inline UseCase New(sql::DB& db) { return UseCase(db); }

// value -> rows, grouped by `column` of the query.
std::map<std::string, int64_t> groupCounts(orm::QueryBase q, std::string_view column);

}  // namespace tamrel::dashboard

/*
 * Finds the stored report that locks a month's hours, for one month or for many. Both lookups trim
 * their input, share one query that returns the organisation's reports of the locking types oldest
 * first, and share one selection step that ranks by type before age. No state is kept between
 * calls apart from the constant list of types, so each answer reflects what the database holds at
 * that moment.
 */
#include "internal/usecase/reportlock/reportlock.hpp"

#include <set>

#include "internal/constants/type.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reportlock {
namespace {

using model::AggregateReport;

// Trims, drops blanks and keeps the first of each repeat in input order: {" 2024-03", "2024-03",
// ""} becomes {"2024-03"}.
std::vector<std::string> normalizeMonths(const std::vector<std::string>& months) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& m : months) {
    std::string v(utils::TrimSpace(m));
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<AggregateReport> queryLaborCostReports(const Ctx& ctx, sql::Executor& ex,
                                                   std::optional<uint64_t> org_id,
                                                   const std::vector<std::string>& months) {
  // Without an organisation or months nothing is queried, and callers see the same empty result as
  // when no report is stored.
  if (!org_id || *org_id == 0 || months.empty()) return {};
  return orm::From<AggregateReport>(ctx, ex)
      .Where("org_id = ?", *org_id)
      .Where("report_type IN ?", LockingReportTypes())
      .Where("period_value IN ?", months)
      .Order("created_at asc, id asc")
      .Find();
}

// The report of the strongest type present; the reports are in stored order.
const AggregateReport* chooseLockingReport(const std::vector<const AggregateReport*>& reports) {
  // Types form the outer loop, so type outranks age. If a rd_labor_cost_summary was stored before
  // a rd_salary_allocation, the latter is still returned. Age decides only between reports of one
  // type.
  for (const std::string& type : LockingReportTypes()) {
    for (const AggregateReport* r : reports) {
      if (r->report_type == type) return r;
    }
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& LockingReportTypes() {
  static const std::vector<std::string> types = {"rd_salary_allocation", "rd_labor_cost_summary",
                                                 "rd_cost_center_allocation"};
  return types;
}

std::string ReportName(std::string_view report_type) {
  return constants::ReportTypeName(report_type);
}

std::optional<AggregateReport> FindLaborCostReport(const Ctx& ctx, sql::Executor& ex,
                                                   std::optional<uint64_t> org_id,
                                                   std::string_view month) {
  const std::string m(utils::TrimSpace(month));
  if (m.empty()) return std::nullopt;
  std::vector<AggregateReport> found = queryLaborCostReports(ctx, ex, org_id, {m});
  std::vector<const AggregateReport*> refs;
  for (const AggregateReport& r : found) refs.push_back(&r);
  // The pointers refer to elements of found, so the chosen report is copied into the result before
  // found goes away.
  if (const AggregateReport* r = chooseLockingReport(refs)) return *r;
  return std::nullopt;
}

std::map<std::string, AggregateReport> FindLaborCostReports(const Ctx& ctx, sql::Executor& ex,
                                                            std::optional<uint64_t> org_id,
                                                            const std::vector<std::string>& months) {
  std::map<std::string, AggregateReport> out;
  const std::vector<std::string> wanted = normalizeMonths(months);
  if (wanted.empty()) return out;
  std::vector<AggregateReport> found = queryLaborCostReports(ctx, ex, org_id, wanted);
  std::map<std::string, std::vector<const AggregateReport*>> by_month;
  for (const AggregateReport& r : found) {
    // The key is the trimmed period, the same form as the normalised months, so callers can look
    // up by trimmed month. The query order survives within each group, as the selection step
    // requires.
    std::string period(utils::TrimSpace(r.period_value));
    if (period.empty()) continue;
    by_month[period].push_back(&r);
  }
  for (const auto& [month, reports] : by_month) {
    if (const AggregateReport* r = chooseLockingReport(reports)) out.emplace(month, *r);
  }
  return out;
}

}  // namespace tamrel::reportlock

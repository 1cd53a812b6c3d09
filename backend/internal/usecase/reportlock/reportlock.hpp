#pragma once
// Which stored labour-cost reports close a month. Storing one of the three monthly
// labour-cost reports settles the month's R&D labour cost; while it is stored the
// month's hours must not change. Nothing is flagged: every lookup reads the stored
// reports anew, so deleting the report reopens the month at once.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/report.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::reportlock {

// The report types that lock a month, strongest first: when several are stored for one
// month, the first type present names the lock.
const std::vector<std::string>& LockingReportTypes();

// The report type's title, else the type itself.
std::string ReportName(std::string_view report_type);

// The report that locks `month` (trimmed) for the organisation: of the first locking type
// stored for it, the earliest (created_at, then id). None for a blank month or without an
// organisation (absent or 0).
std::optional<model::AggregateReport> FindLaborCostReport(const Ctx& ctx, sql::Executor& ex,
                                                          std::optional<uint64_t> org_id,
                                                          std::string_view month);

// The locking report per month, for many months in one query; months without one are
// absent. Months are trimmed; blank ones and repeats are dropped.
std::map<std::string, model::AggregateReport> FindLaborCostReports(
    const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
    const std::vector<std::string>& months);

}  // namespace tamrel::reportlock

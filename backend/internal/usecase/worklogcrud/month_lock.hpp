#pragma once
// The month lock of work logs: while a labour-cost report of a month is stored, that
// month's logs keep their dates and hours. Each check reads the stored reports anew; the
// work-log operations call them where they change a month's hours.
//
//   worklogcrud::assertProjectMonthsUnlocked(ctx, tx, project_id, {in.work_date});
//   // throws Error(kErrMonthLocked) "当月…（2025-03 已生成「月度研发人工成本汇总」；…）"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/work_log.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::worklogcrud {

// The refusal of a change to a locked month; the checks add the month and the report.
inline const ErrorKind kErrMonthLocked{
    "当月研发人工成本报表已生成，不能新增、删除、调整工时或变更生效状态；已有单据的非工时内容可用「完善」"};

// The reply of the lock query; the report fields are empty (and left out of the JSON)
// when the month is open.
struct WorkLogMonthLock {
  std::string month;
  bool locked = false;
  std::string report_type;
  std::string report_name;
  std::string report_no;
  std::string generated_by;
  std::optional<orm::Time> generated_at;
};

// {"month","locked"} and the report fields that are not empty.
void WriteJSON(json::Writer& w, const WorkLogMonthLock& lock);

// The lock of one month for the organisation. ValidationError "月份格式错误" unless the
// trimmed month reads YYYY-MM; without an organisation the month is open.
WorkLogMonthLock GetWorkLogMonthLock(const Ctx& ctx, sql::Executor& ex,
                                     std::optional<uint64_t> org_id, std::string_view month);

// The YYYY-MM of a work date that begins with a year and a month 01-12, else "" (an
// empty month is never locked).
std::string workLogMonthOf(std::string_view work_date);

// Refuses the first locked month of `months` (in order; empty ones skipped) with
// kErrMonthLocked and the month's report. Without an organisation everything passes.
void assertMonthsUnlocked(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                          const std::vector<std::string>& months);

// The months of the work dates, checked for the project's organisation; a missing project
// fails with orm::kErrRecordNotFound.
void assertProjectMonthsUnlocked(const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
                                 const std::vector<std::string>& work_dates);

// Each log's month for its project's organisation, in order; a log whose project is gone
// is not checked.
void assertWorkLogsUnlocked(const Ctx& ctx, sql::Executor& ex,
                            const std::vector<model::WorkLog>& logs);

// In one transaction: loads the log (orm::kErrRecordNotFound when missing), refuses a
// locked month, applies `change` (which may refuse) and saves the whole row.
model::WorkLog mutateWorkLogWithLock(const Ctx& ctx, sql::DB& db, uint64_t log_id,
                                     const std::function<void(model::WorkLog&)>& change);

}  // namespace tamrel::worklogcrud

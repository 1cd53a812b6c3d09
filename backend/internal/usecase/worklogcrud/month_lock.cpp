/*
 * Decides whether a month's work logs may change, by looking up the stored labour-cost reports of
 * an organisation. The checks build on each other: work dates become months, projects supply the
 * organisation, and assertMonthsUnlocked does the refusing. GetWorkLogMonthLock answers the same
 * question as data instead of an error. mutateWorkLogWithLock joins check and change in one
 * transaction. No lock state is kept here, so a caller that goes on to write should pass its own
 * transaction as the executor.
 */
#include "internal/usecase/worklogcrud/month_lock.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/model/project.hpp"
#include "internal/usecase/reportlock/reportlock.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "internal/utils/timex.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM exactly: four digits, "-", a month 01 to 12.
bool isYearMonth(std::string_view s) {
  // The length test comes first and keeps the fixed indexes below in range.
  if (s.size() != 7 || s[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (!isDigit(s[i])) return false;
  }
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  return month >= 1 && month <= 12;
}

}  // namespace

std::string workLogMonthOf(std::string_view work_date) {
  std::string_view d = utils::TrimSpace(work_date);
  // Only the first seven characters count, and the day is not looked at: "2025-12-1" gives
  // "2025-12", but "2025-3-5" starts with "2025-3-", which has no digit in last place, and gives
  // "".
  if (d.size() < 7 || !isYearMonth(d.substr(0, 7))) return "";
  return std::string(d.substr(0, 7));
}

void WriteJSON(json::Writer& w, const WorkLogMonthLock& lock) {
  w.BeginObject().Member("month", lock.month).Member("locked", lock.locked);
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Member(key, v);
  };
  text("report_type", lock.report_type);
  text("report_name", lock.report_name);
  text("report_no", lock.report_no);
  text("generated_by", lock.generated_by);
  if (lock.generated_at) w.Member("generated_at", utils::FormatRFC3339(*lock.generated_at));
  w.EndObject();
}

WorkLogMonthLock GetWorkLogMonthLock(const Ctx& ctx, sql::Executor& ex,
                                     std::optional<uint64_t> org_id, std::string_view month) {
  const std::string m(utils::TrimSpace(month));
  // Stricter than workLogMonthOf: the whole trimmed text must be the month, so "2025-03-05" is an
  // error here.
  if (!isYearMonth(m)) throw ucbase::ValidationError("月份格式错误");
  WorkLogMonthLock out;
  out.month = m;
  if (auto r = reportlock::FindLaborCostReport(ctx, ex, org_id, m)) {
    out.locked = true;
    out.report_type = r->report_type;
    out.report_name = reportlock::ReportName(r->report_type);
    out.report_no = r->report_no;
    out.generated_by = r->generated_by;
    out.generated_at = r->created_at;
  }
  return out;
}

void assertMonthsUnlocked(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                          const std::vector<std::string>& months) {
  // Organisation 0 is treated like none, and neither reaches the database.
  if (!org_id || *org_id == 0) return;
  std::vector<std::string> asked;
  for (const std::string& month : months) {
    std::string m(utils::TrimSpace(month));
    // Empty entries are normal input: assertProjectMonthsUnlocked passes "" for each date without
    // a readable month.
    if (!m.empty()) asked.push_back(std::move(m));
  }
  if (asked.empty()) return;
  // One query for all months; the first locked month in the given order is named.
  const std::map<std::string, model::AggregateReport> locked =
      reportlock::FindLaborCostReports(ctx, ex, org_id, asked);
  // Walks the caller's list, not the map, whose order is by month: with both locked, {"2025-04",
  // "2025-03"} names 2025-04.
  for (const std::string& month : asked) {
    auto it = locked.find(month);
    if (it == locked.end()) continue;
    throw Error(kErrMonthLocked,
                fmt::format("{}（{} 已生成「{}」；如需调整工时，请先在报表页面删除该月报表）",
                            kErrMonthLocked.text, month, reportlock::ReportName(it->second.report_type)));
  }
}

void assertProjectMonthsUnlocked(const Ctx& ctx, sql::Executor& ex, uint64_t project_id,
                                 const std::vector<std::string>& work_dates) {
  // Runs before the dates are looked at, so a missing project fails even with an empty list of
  // dates.
  const model::Project p =
      orm::From<model::Project>(ctx, ex).Select("id, org_id").Where("id = ?", project_id).First();
  std::vector<std::string> months;
  months.reserve(work_dates.size());
  for (const std::string& d : work_dates) months.push_back(workLogMonthOf(d));
  assertMonthsUnlocked(ctx, ex, p.org_id, months);
}

void assertWorkLogsUnlocked(const Ctx& ctx, sql::Executor& ex,
                            const std::vector<model::WorkLog>& logs) {
  std::vector<uint64_t> ids;
  std::set<uint64_t> seen;
  for (const model::WorkLog& l : logs) {
    // Collects each project once, so that one query fetches the organisations of all logs.
    if (seen.insert(l.project_id).second) ids.push_back(l.project_id);
  }
  if (ids.empty()) return;
  std::map<uint64_t, std::optional<uint64_t>> org_of;
  for (const model::Project& p :
       orm::From<model::Project>(ctx, ex).Select("id, org_id").Where("id IN ?", ids).Find()) {
    org_of[p.id] = p.org_id;
  }
  for (const model::WorkLog& l : logs) {
    auto it = org_of.find(l.project_id);
    if (it == org_of.end()) continue;
    // Looks up the reports log by log and stops at the first locked one, so the order of the logs
    // decides which month is named.
    assertMonthsUnlocked(ctx, ex, it->second, {workLogMonthOf(l.work_date)});
  }
}

model::WorkLog mutateWorkLogWithLock(const Ctx& ctx, sql::DB& db, uint64_t log_id,
                                     const std::function<void(model::WorkLog&)>& change) {
  return db.Transaction(ctx, [&](sql::Tx& tx) {
    model::WorkLog log =
        orm::From<model::WorkLog>(ctx, tx).Where("id = ?", log_id).ForUpdate().First();
    // Checks the month of the date as stored, under the row lock and before the change runs; a
    // date that the change sets is not checked here.
    assertWorkLogsUnlocked(ctx, tx, {log});
    // If this throws, the save is not reached and the transaction ends without a write.
    change(log);
    orm::Save(ctx, tx, log);
    return log;
  });
}

}  // namespace tamrel::worklogcrud

// The project worktime report: every task row of one project's work logs of a month, in
// any status, with the month's total.
#include <fmt/format.h>

#include <set>

#include "internal/model/project.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

// GenerateWorktime stores under this type, and ListWorktime and GetWorktime read by it, so the
// three have to keep using the same value.
constexpr std::string_view kWorktimeType = "worktime";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

}  // namespace

// Checks the shape digit by digit and then the range of the month: "2024-03" passes, while
// "2024-3" fails on length and "2024-13" on range. Nothing is trimmed here, so a caller has to
// strip blanks first. The year is not limited, so "0000-01" passes too.
bool validReportMonth(std::string_view m) {
  if (m.size() != 7 || m[4] != '-') return false;
  // Index 4 is left out because it was already matched against the hyphen. The digit check has to
  // come before the arithmetic below, which is only meaningful for the characters '0' to '9'.
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (m[i] < '0' || m[i] > '9') return false;
  }
  const int month = (m[5] - '0') * 10 + (m[6] - '0');
  return month >= 1 && month <= 12;
}

// The table description is built once, on the first call, and handed out by reference afterwards.
// Each Col pairs a column name with the member that holds it, so a new stored field needs both the
// member and a line here.
const orm::Table<WorktimeReport>& WorktimeReport::Schema() {
  static const auto t = orm::Table<WorktimeReport>("worktime_report")
                            .Col("id", &WorktimeReport::id)
                            .Col("org_id", &WorktimeReport::org_id)
                            .Col("report_no", &WorktimeReport::report_no)
                            .Col("project_id", &WorktimeReport::project_id)
                            .Col("project_code", &WorktimeReport::project_code)
                            .Col("project_name", &WorktimeReport::project_name)
                            .Col("report_month", &WorktimeReport::report_month)
                            .Col("total_hours", &WorktimeReport::total_hours)
                            .Col("generated_by", &WorktimeReport::generated_by)
                            .Col("created_by", &WorktimeReport::created_by)
                            .Col("created_at", &WorktimeReport::created_at)
                            .Col("updated_at", &WorktimeReport::updated_at);
  return t;
}

// One row per work log task. GenerateWorktime fills the work log, member, time and hours fields,
// but leaves id, report_id and the two timestamps untouched when it passes the rows on for saving.
const orm::Table<WorktimeReportItem>& WorktimeReportItem::Schema() {
  static const auto t = orm::Table<WorktimeReportItem>("worktime_report_item")
                            .Col("id", &WorktimeReportItem::id)
                            .Col("report_id", &WorktimeReportItem::report_id)
                            .Col("work_log_id", &WorktimeReportItem::work_log_id)
                            .Col("work_log_code", &WorktimeReportItem::work_log_code)
                            .Col("member_name", &WorktimeReportItem::member_name)
                            .Col("work_date", &WorktimeReportItem::work_date)
                            .Col("time_range", &WorktimeReportItem::time_range)
                            .Col("start_time", &WorktimeReportItem::start_time)
                            .Col("end_time", &WorktimeReportItem::end_time)
                            .Col("hours", &WorktimeReportItem::hours)
                            .Col("created_at", &WorktimeReportItem::created_at)
                            .Col("updated_at", &WorktimeReportItem::updated_at);
  return t;
}

// Validates the input, loads the project's logs and then their tasks, and joins the two in memory
// into rows plus a total before a single transaction stores everything. All refusals are thrown
// before that transaction starts, so a rejected request writes nothing.
WorktimeReport GenerateWorktime(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                std::optional<uint64_t> org_id, uint64_t project_id,
                                std::string_view report_month) {
  // The trimmed copy is used from here on for the check, the query and the stored period, so "
  // 2024-03 " and "2024-03" give the same report month.
  const std::string month = trimmed(report_month);
  if (!org_id || *org_id == 0) throw ucbase::ValidationError("缺少组织信息");
  if (project_id == 0) throw ucbase::ValidationError("项目不能为空");
  if (!validReportMonth(month)) throw ucbase::ValidationError("月份格式错误");

  std::optional<model::Project> project =
      orm::From<model::Project>(ctx, uc.db()).Where("id = ?", project_id).FirstOptional();
  if (!project) throw Error(kErrProjectNotFound);
  // A project without an organisation, or of another one, is refused here, before the grant check
  // runs with the caller's organisation.
  if (!project->org_id || *project->org_id != *org_id) throw ucbase::ValidationError("项目不存在");
  // The report lists people's hours of the project: the same grant as its work logs.
  requireProjectGrant(uc, ctx, user_id, *org_id, project_id);

  // The prefix pattern for "2024-03" is "2024-03%". The validated month holds only digits and a
  // hyphen, so it brings no LIKE wildcard of its own.
  std::vector<model::WorkLog> logs =
      orm::From<model::WorkLog>(ctx, uc.db())
          .Where("project_id = ? AND work_date LIKE ?", project_id, month + "%")
          .Order("work_date asc, id asc")
          .Find();
  // Keeps only logs whose first seven characters equal the month exactly, whatever the database's
  // LIKE let through. A work_date shorter than seven characters compares unequal and is dropped
  // without throwing.
  std::erase_if(logs,
                [&](const model::WorkLog& l) { return l.work_date.compare(0, 7, month) != 0; });
  // Has to precede the task query, which would otherwise be given an empty IN list.
  if (logs.empty()) throw ucbase::ValidationError("所选项目在该月份暂无工作日志");
  std::vector<uint64_t> log_ids;
  std::set<uint64_t> creator_ids;
  for (const model::WorkLog& l : logs) {
    log_ids.push_back(l.id);
    // Logs with no creator, or creator 0, add nothing to look up, and the set asks for each
    // remaining user once.
    if (l.creator_user_id && *l.creator_user_id != 0) creator_ids.insert(*l.creator_user_id);
  }
  // Tasks grouped by log id. The query's order is kept inside each group, so tasks stay sorted by
  // seq and then id; a log without tasks gets no entry.
  std::map<uint64_t, std::vector<model::WorkLogTask>> tasks;
  size_t task_count = 0;
  for (model::WorkLogTask& t : orm::From<model::WorkLogTask>(ctx, uc.db())
                                   .Where("work_log_id IN ?", log_ids)
                                   .Order("work_log_id asc, seq asc, id asc")
                                   .Find()) {
    ++task_count;
    tasks[t.work_log_id].push_back(std::move(t));
  }
  // Logs were found but none has a task, so there would be no row to report.
  if (task_count == 0) throw ucbase::ValidationError("所选项目在该月份的工作日志尚无试制派工记录");

  const std::string generated_by = findUserName(uc, ctx, user_id);
  std::map<uint64_t, std::string> creator_names;
  if (!creator_ids.empty()) {
    for (const model::User& u :
         orm::From<model::User>(ctx, uc.db())
             .Select("id, name, account")
             .Where("id IN ?", std::vector<uint64_t>(creator_ids.begin(), creator_ids.end()))
             .Find()) {
      // The account stands in when the trimmed name is empty.
      creator_names[u.id] = utils::FirstNonEmpty(trimmed(u.name), trimmed(u.account));
    }
  }

  WorktimeReport header;
  header.org_id = org_id;
  header.project_id = project->id;
  header.project_code = project->code;
  header.project_name = project->name;
  header.report_month = month;
  header.generated_by = generated_by;
  std::vector<WorktimeReportItem> items;
  items.reserve(task_count);
  std::vector<std::string> keys;
  // Walks the logs rather than the task map to keep the rows in date order. With log 9 on the 1st
  // and log 4 on the 2nd, log 9's rows come first, whereas the map would put log 4 first.
  for (const model::WorkLog& l : logs) {
    auto it = tasks.find(l.id);
    if (it == tasks.end()) continue;
    std::string creator_user;
    if (l.creator_user_id) {
      // A creator who was not found leaves creator_user empty, and taskMemberName receives it that
      // way.
      if (auto u = creator_names.find(*l.creator_user_id); u != creator_names.end())
        creator_user = u->second;
    }
    for (const model::WorkLogTask& t : it->second) {
      WorktimeReportItem& item = items.emplace_back();
      item.work_log_id = l.id;
      item.work_log_code = trimmed(l.code);
      item.member_name = taskMemberName(t.operator_name, l.creator, creator_user);
      item.work_date = l.work_date;
      item.time_range = buildTimeRange(t.start_time, t.end_time);
      item.start_time = t.start_time;
      item.end_time = t.end_time;
      item.hours = t.hours;
      // Summed in the same loop that adds the rows, so the total covers exactly the listed tasks:
      // rows of 3.5 and 4 hours give 7.5.
      header.total_hours += t.hours;
      // One key per item, pushed in step with items, so both share an index. Log 12 with task 40
      // gives "work-log-12-task-40", which keeps several tasks of one log apart.
      keys.push_back(fmt::format("work-log-{}-task-{}", l.id, t.id));
    }
  }

  // The header is passed on only now, when total_hours is complete.
  aggregateReportInput in =
      newReportInput(kWorktimeType, org_id, month, generated_by, user_id, header);
  in.ProjectID = project->id;
  in.ProjectCode = project->code;
  in.ProjectName = project->name;
  in.Rows.reserve(items.size());
  // No element is added to items from here on, so references to its elements stay valid, and the
  // vector lives until after the transaction.
  for (size_t i = 0; i < items.size(); ++i) {
    aggregateReportRowInput& r = in.Rows.emplace_back();
    r.RowKey = keys[i];
    r.ItemPtr = Payload(items[i]);
    // Rows from the same log name the same source, since the source is the log and not the task.
    r.Sources.push_back({"work_log", items[i].work_log_id, "", items[i].work_log_code, ""});
  }
  uc.db().Transaction(ctx, [&](sql::Tx& tx) { uc.saveAggregateReport(ctx, tx, std::move(in)); });
  return header;
}

std::vector<WorktimeReport> ListWorktime(UseCase& uc, const Ctx& ctx,
                                         std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<WorktimeReport>(ctx, org_id, kWorktimeType);
}

WorktimeReportDetail GetWorktime(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                 uint64_t id) {
  return uc.getAggregateReportDetail<WorktimeReport, WorktimeReportItem>(ctx, org_id, kWorktimeType,
                                                                         id);
}

}  // namespace tamrel::reporting

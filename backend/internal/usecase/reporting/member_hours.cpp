/*
 * Turns effective work-log tasks and monthly HR records into figures per person: task rows, hours
 * by project, attendance hours, and salary, social insurance and housing fund totals. The queries
 * narrow by organisation and period, and the names are then trimmed in C++, so that padded
 * spellings of a name meet under one key. Sums are kept as exact decimals and rounded only once
 * complete, hours to 4 places and money to 2. Some totals are computed from grouped query rows,
 * others from records the caller has already loaded; no state is kept between calls.
 */
#include "internal/usecase/reporting/member_hours.hpp"

#include <algorithm>
#include <tuple>

#include "internal/model/work_log.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::reporting {
namespace {

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// What the task query selects; NULLs of the joined tables read as empty.
struct taskQueryRow {
  // work_log_id, seq and task_id together give the reading order: by log, then by position within
  // the log, with the task id settling ties.
  uint64_t task_id = 0;
  uint64_t work_log_id = 0;
  int seq = 0;
  std::optional<std::string> log_code;
  // This and the next two fields are the candidates for the person's name, in the order
  // taskMemberName tries them.
  std::optional<std::string> task_operator;
  std::optional<std::string> log_creator;
  // Comes from a left join, so it is null when the log's creator has no user record.
  std::optional<std::string> user_name;
  uint64_t project_id = 0;
  std::optional<std::string> project_code;
  std::optional<std::string> project_name;
  std::optional<std::string> order_numbers;
  std::optional<std::string> work_date;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  // Null means that no hours were entered; readEffectiveTasks turns it into zero.
  std::optional<Decimal> hours;
  std::optional<uint64_t> equipment_id;
  std::optional<std::string> equipment;

  static const orm::Table<taskQueryRow>& Schema() {
    // The column names must equal the AS aliases in the SELECT of readEffectiveTasks, since the
    // rows are scanned by this mapping.
    static const auto t = orm::Table<taskQueryRow>("effective_tasks")
                              .Col("task_id", &taskQueryRow::task_id)
                              .Col("work_log_id", &taskQueryRow::work_log_id)
                              .Col("seq", &taskQueryRow::seq)
                              .Col("log_code", &taskQueryRow::log_code)
                              .Col("task_operator", &taskQueryRow::task_operator)
                              .Col("log_creator", &taskQueryRow::log_creator)
                              .Col("user_name", &taskQueryRow::user_name)
                              .Col("project_id", &taskQueryRow::project_id)
                              .Col("project_code", &taskQueryRow::project_code)
                              .Col("project_name", &taskQueryRow::project_name)
                              .Col("order_numbers", &taskQueryRow::order_numbers)
                              .Col("work_date", &taskQueryRow::work_date)
                              .Col("start_time", &taskQueryRow::start_time)
                              .Col("end_time", &taskQueryRow::end_time)
                              .Col("hours", &taskQueryRow::hours)
                              .Col("equipment_id", &taskQueryRow::equipment_id)
                              .Col("equipment", &taskQueryRow::equipment);
    return t;
  }
};

// Null and blank both become an empty string, so callers need only one test.
std::string text(const std::optional<std::string>& s) { return s ? trimmed(*s) : std::string(); }

// `text` for a value read to be handed on: most stored texts carry no blanks around them,
// so they move instead of being copied.
std::string takeText(std::optional<std::string>& s) {
  // The value may be moved out, so a caller must not read the same field again afterwards.
  if (!s) return {};
  const std::string_view t = utils::TrimSpace(*s);
  // Equal lengths mean that trimming removed nothing, so the view covers the whole string and the
  // string itself can be handed over.
  if (t.size() == s->size()) return std::move(*s);
  return std::string(t);
}

// Effective tasks of equal texts and hours, counted.
struct groupedTaskRow {
  std::optional<std::string> task_operator;
  std::optional<std::string> log_creator;
  std::optional<std::string> user_name;
  uint64_t project_id = 0;
  std::optional<std::string> project_name;
  std::optional<Decimal> hours;
  // Number of tasks behind the group; the hours are those of a single task and must be multiplied
  // by it.
  int64_t n = 0;

  static const orm::Table<groupedTaskRow>& Schema() {
    // Matches the aliases in the grouped SELECT of sumWorkLogHoursByMemberAndProject; a renamed
    // alias must be changed here too.
    static const auto t = orm::Table<groupedTaskRow>("grouped_tasks")
                              .Col("task_operator", &groupedTaskRow::task_operator)
                              .Col("log_creator", &groupedTaskRow::log_creator)
                              .Col("user_name", &groupedTaskRow::user_name)
                              .Col("project_id", &groupedTaskRow::project_id)
                              .Col("project_name", &groupedTaskRow::project_name)
                              .Col("hours", &groupedTaskRow::hours)
                              .Col("n", &groupedTaskRow::n);
    return t;
  }
};

// Attendance records of equal names and hours, counted.
struct groupedAttendanceRow {
  std::optional<std::string> name;
  std::optional<Decimal> work_hours;
  // Number of attendance records sharing this name and these hours, used as a factor in
  // sumAttendanceHoursByMember.
  int64_t n = 0;

  static const orm::Table<groupedAttendanceRow>& Schema() {
    static const auto t = orm::Table<groupedAttendanceRow>("grouped_attendance")
                              .Col("name", &groupedAttendanceRow::name)
                              .Col("work_hours", &groupedAttendanceRow::work_hours)
                              .Col("n", &groupedAttendanceRow::n);
    return t;
  }
};

}  // namespace

// The first non-blank of operator, log creator and user name wins: a blank operator with creator
// "A" and user "B" gives "A". Both task readers use this function, so their figures name a person
// alike.
std::string taskMemberName(std::string_view op, std::string_view creator,
                           std::string_view user_name) {
  for (std::string_view s : {op, creator, user_name}) {
    std::string_view t = utils::TrimSpace(s);
    if (!t.empty()) return std::string(t);
  }
  // Tasks without a name share this placeholder, so their hours stay visible under one entry
  // instead of being dropped.
  return "未填写";
}

// Returns one row per task of the organisation's effective logs, optionally limited to a date
// prefix and a project. An empty prefix or an absent project sets no limit.
std::vector<effectiveTaskRow> readEffectiveTasks(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                                 std::string_view date_prefix,
                                                 std::optional<uint64_t> project_id) {
  // The inner joins drop tasks whose log or project is missing, while the left join on users keeps
  // tasks whose creator has no user record. The organisation is taken from the project, not from
  // the log.
  auto q = orm::From<model::WorkLogTask>(ctx, uc.db())
               .As("t")
               .Select(
                   "t.id AS task_id, t.work_log_id AS work_log_id, t.seq AS seq, l.code AS log_code, "
                   "t.operator AS task_operator, l.creator AS log_creator, u.name AS user_name, "
                   "l.project_id AS project_id, p.code AS project_code, p.name AS project_name, "
                   "l.order_numbers AS order_numbers, l.work_date AS work_date, "
                   "t.start_time AS start_time, t.end_time AS end_time, t.hours AS hours, "
                   "t.equipment_id AS equipment_id, t.equipment AS equipment")
               .Joins("JOIN work_logs l ON l.id = t.work_log_id")
               .Joins("JOIN projects p ON p.id = l.project_id")
               .Joins("LEFT JOIN users u ON u.id = l.creator_user_id")
               .Where("p.org_id = ? AND l.status = ?", org_id, std::string("effective"));
  // Dates are matched as text, so the length of the prefix sets the period: "2024" takes a year,
  // "2024-05" a month.
  if (!date_prefix.empty()) q.Where("l.work_date LIKE ?", std::string(date_prefix) + "%");
  if (project_id) q.Where("l.project_id = ?", *project_id);
  q.Order("t.work_log_id asc, t.seq asc, t.id asc");
  std::vector<taskQueryRow> raw;
  q.Scan(raw);
  std::vector<effectiveTaskRow> out;
  out.reserve(raw.size());
  for (taskQueryRow& r : raw) {
    // LIKE ignores case and, on some back ends, blanks around: keep the exact prefix.
    if (!date_prefix.empty() && r.work_date && r.work_date->compare(0, date_prefix.size(), date_prefix) != 0)
      continue;
    // Added only after the prefix check, so a skipped row leaves no empty entry behind.
    effectiveTaskRow& e = out.emplace_back();
    e.task_id = r.task_id;
    e.work_log_id = r.work_log_id;
    e.seq = r.seq;
    e.log_code = takeText(r.log_code);
    // The value_or results are temporaries that live until the end of this statement; that is
    // enough because taskMemberName returns a string of its own.
    e.member_name = taskMemberName(r.task_operator.value_or(""), r.log_creator.value_or(""),
                                   r.user_name.value_or(""));
    e.project_id = r.project_id;
    e.project_code = takeText(r.project_code);
    e.project_name = takeText(r.project_name);
    // Unlike the other texts, this one is passed on without trimming, so code that compares it
    // must trim it first.
    e.order_numbers = std::move(r.order_numbers).value_or("");
    e.work_date = takeText(r.work_date);
    e.start_time = takeText(r.start_time);
    e.end_time = takeText(r.end_time);
    e.hours = r.hours.value_or(Decimal());
    e.equipment_id = r.equipment_id;
    e.equipment = takeText(r.equipment);
  }
  return out;
}

std::vector<rdMemberProjectHoursRow> sumWorkLogHoursByMemberAndProject(UseCase& uc,
                                                                       const Ctx& ctx,
                                                                       uint64_t org_id,
                                                                       std::string_view year) {
  // The database groups the tasks by their raw texts and hours and counts them, so that
  // a year of tasks comes back as a few hundred rows; the names are trimmed and the
  // hours multiplied out and added here, exactly.
  const sql::Dialect d = uc.db().dialect();
  // The same three expressions are used in SELECT and GROUP BY. They have to stay identical,
  // because a selected column outside an aggregate must be part of the grouping.
  const std::string op = d.ExactText("t.operator"), creator = d.ExactText("l.creator"),
                    user = d.ExactText("u.name");
  auto q = orm::From<model::WorkLogTask>(ctx, uc.db())
               .As("t")
               .Select(op + " AS task_operator, " + creator + " AS log_creator, " + user +
                       " AS user_name, l.project_id AS project_id, p.name AS project_name, "
                       "t.hours AS hours, COUNT(*) AS n")
               .Joins("JOIN work_logs l ON l.id = t.work_log_id")
               .Joins("JOIN projects p ON p.id = l.project_id")
               .Joins("LEFT JOIN users u ON u.id = l.creator_user_id")
               .Where("p.org_id = ? AND l.status = ?", org_id, std::string("effective"))
               .Group(op + ", " + creator + ", " + user + ", l.project_id, p.name, t.hours");
  if (!year.empty()) q.Where("l.work_date LIKE ?", std::string(year) + "%");
  std::vector<groupedTaskRow> groups;
  q.Scan(groups);
  // Keyed by the trimmed names, so groups that the database kept apart only because of padding are
  // added together here.
  std::map<std::tuple<std::string, uint64_t, std::string>, Decimal> sums;
  for (const groupedTaskRow& g : groups) {
    const std::string member = taskMemberName(g.task_operator.value_or(""), g.log_creator.value_or(""),
                                              g.user_name.value_or(""));
    // A group of 4 tasks at 1.5 hours adds 6. Missing hours count as zero, but the entry is still
    // created, so the person and project appear with 0.
    sums[{member, g.project_id, text(g.project_name)}] += g.hours.value_or(Decimal()) * Decimal(g.n);
  }
  std::vector<rdMemberProjectHoursRow> out;
  out.reserve(sums.size());
  for (auto& [k, h] : sums) {
    // The rounding to 4 places comes after the last addition, so the result does not depend on how
    // the tasks were grouped.
    out.push_back({std::get<0>(k), std::get<1>(k), std::get<2>(k), h.Round(4)});
  }
  // The map yields person, project id, project name; readers get person, project name, project id.
  // The id keeps projects of the same name in a fixed order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.MemberName, a.ProjectName, a.ProjectID) <
           std::tie(b.MemberName, b.ProjectName, b.ProjectID);
  });
  return out;
}

// Folds the rows into one group per person, in the order in which the people first appear. Rows of
// 2 hours on P1, 3 on P2 and 1 on P1 again give 6 hours and the projects P1, P2.
std::vector<rdMemberProjectGroup> groupMemberProjectHours(
    const std::vector<rdMemberProjectHoursRow>& rows) {
  std::vector<rdMemberProjectGroup> out;
  std::map<std::string, size_t, std::less<>> at;
  for (const rdMemberProjectHoursRow& r : rows) {
    // out.size() is the position of a possible new group; for a known person emplace returns the
    // existing position. The reference below is taken after the push_back, which may move the
    // groups in memory.
    auto [it, fresh] = at.emplace(r.MemberName, out.size());
    if (fresh) out.push_back({r.MemberName, Decimal(), {}, {}});
    rdMemberProjectGroup& g = out[it->second];
    // Hours are added before the project name is looked at, so a row without a project name still
    // counts towards the total.
    g.Hours += r.Hours;
    std::string p = trimmed(r.ProjectName);
    // `seen` holds the names already listed, which keeps Projects free of duplicates while
    // preserving the order of first appearance. Two projects that share a name are listed once.
    if (!p.empty() && g.seen.insert(p).second) g.Projects.push_back(std::move(p));
  }
  return out;
}

// Returns the query unrun, so that a caller can add its own columns, grouping and month before
// reading.
orm::Query<model::HRMonthlyRecord> attendanceHoursQuery(UseCase& uc, const Ctx& ctx,
                                                        uint64_t org_id) {
  return orm::From<model::HRMonthlyRecord>(ctx, uc.db())
      .Where("org_id = ? AND record_type = ? AND TRIM(name) <> ''", org_id,
             std::string("attendance"));
}

std::map<std::string, Decimal, std::less<>> sumAttendanceHoursByMember(UseCase& uc,
                                                                       const Ctx& ctx,
                                                                       uint64_t org_id,
                                                                       std::string_view month) {
  // This `name` is the SQL expression for the column, used for both selecting and grouping; inside
  // the loop the same word means a person's trimmed name.
  const std::string name = uc.db().dialect().ExactText("name");
  auto q = attendanceHoursQuery(uc, ctx, org_id)
               .Select(name + " AS name, work_hours, COUNT(*) AS n")
               .Group(name + ", work_hours");
  // With an empty month the hours of the person's attendance records are added up over all months.
  if (!month.empty()) q.Where("month = ?", std::string(month));
  std::vector<groupedAttendanceRow> groups;
  q.Scan(groups);
  std::map<std::string, Decimal, std::less<>> out;
  for (const groupedAttendanceRow& g : groups) {
    std::string name = text(g.name);
    // SQL TRIM removes only spaces by default, so the name is tested again after the C++ trim.
    // Spellings that differ only in padding add to the same entry.
    if (!name.empty()) out[name] += g.work_hours.value_or(Decimal()) * Decimal(g.n);
  }
  // Rounded in place once the groups are in; rounding inside the loop would let small errors add
  // up.
  for (auto& [_, v] : out) v = v.Round(4);
  return out;
}

// Does for loaded records what sumAttendanceHoursByMember does through the database. An empty
// only_type takes the records as they come; otherwise other types are skipped, so one mixed list
// can serve several totals.
std::map<std::string, Decimal, std::less<>> attendanceTotals(
    const std::vector<model::HRMonthlyRecord>& records, std::string_view only_type) {
  std::map<std::string, Decimal, std::less<>> out;
  for (const model::HRMonthlyRecord& r : records) {
    if (!only_type.empty() && r.record_type != only_type) continue;
    const std::string_view name = utils::TrimSpace(r.name);
    if (name.empty()) continue;
    // The map's transparent comparison allows a lookup by string_view; a string is allocated only
    // for a name not seen before.
    auto it = out.find(name);
    if (it == out.end()) it = out.emplace(std::string(name), Decimal()).first;
    it->second += r.work_hours;
  }
  for (auto& [_, v] : out) v = v.Round(4);
  return out;
}

std::map<std::string, rdMemberSocialAmounts, std::less<>> sumSocialAmountsByMember(
    UseCase& uc, const Ctx& ctx, uint64_t org_id, std::string_view month) {
  auto q = orm::From<model::HRMonthlyRecord>(ctx, uc.db())
               .Where("org_id = ? AND record_type = ? AND TRIM(name) <> ''", org_id,
                      std::string("social_security"))
               .Select("name, salary, social_insurance, housing_fund");
  if (!month.empty()) q.Where("month = ?", std::string(month));
  // The type is already fixed by the WHERE and record_type is not selected, so no type is passed
  // on; filtering by it here would compare against a field that was never read.
  return socialTotals(q.Find());
}

std::map<std::string, rdMemberSocialAmounts, std::less<>> socialTotals(
    const std::vector<model::HRMonthlyRecord>& records, std::string_view only_type) {
  std::map<std::string, rdMemberSocialAmounts, std::less<>> out;
  for (const model::HRMonthlyRecord& r : records) {
    if (!only_type.empty() && r.record_type != only_type) continue;
    const std::string_view name = utils::TrimSpace(r.name);
    if (name.empty()) continue;
    auto it = out.find(name);
    if (it == out.end()) {
      it = out.emplace(std::string(name), rdMemberSocialAmounts()).first;
      // The name is stored in the value as well, so that an entry can be handed on without its
      // key.
      it->second.MemberName = it->first;
    }
    // Several records of one person are added together, for instance two records with salaries of
    // 3000 and 2000 give 5000.
    rdMemberSocialAmounts& a = it->second;
    a.TotalSalary += r.salary;
    a.TotalSocial += r.social_insurance;
    a.TotalHousingFund += r.housing_fund;
  }
  // Money is rounded to cents after the last record, so the total is not shifted by rounding the
  // parts.
  for (auto& [_, a] : out) {
    a.TotalSalary = a.TotalSalary.Round(2);
    a.TotalSocial = a.TotalSocial.Round(2);
    a.TotalHousingFund = a.TotalHousingFund.Round(2);
  }
  return out;
}

// Returns the records of the given types for one month, sorted by name, date and id. The month is
// a fixed condition here, so an empty one does not mean all months as it does in the summing
// functions.
std::vector<model::HRMonthlyRecord> listHRRecordsByName(UseCase& uc, const Ctx& ctx,
                                                        uint64_t org_id,
                                                        const std::vector<std::string>& record_types,
                                                        std::string_view month) {
  std::vector<model::HRMonthlyRecord> rows =
      orm::From<model::HRMonthlyRecord>(ctx, uc.db())
          .Where("org_id = ? AND record_type IN ? AND month = ? AND TRIM(name) <> ''", org_id,
                 record_types, std::string(month))
          .Select("id, record_type, name, position, month, work_date, work_hours, salary, "
                  "social_insurance, housing_fund")
          .Find();
  // Removes names that passed the SQL test but are blank after the C++ trim.
  std::erase_if(rows, [](const auto& r) { return utils::TrimSpace(r.name).empty(); });
  // The trimmed name is written back before the sort, so the order and later comparisons by the
  // caller work on the same text.
  for (auto& r : rows) r.name = trimmed(r.name);
  // The id ends the key, so the order is total; the records are moved once, by position.
  sortRecordsByKey(rows, [](const auto& a, const auto& b) {
    // The date is trimmed for comparison only and keeps its stored form. The views are named
    // variables because std::tie needs lvalues. Records of one person on the same day follow their
    // ids.
    const std::string_view da = utils::TrimSpace(a.work_date), db = utils::TrimSpace(b.work_date);
    return std::tie(a.name, da, a.id) < std::tie(b.name, db, b.id);
  });
  return rows;
}

}  // namespace tamrel::reporting

// One project's week: each member of its members sheet with the attended hours, the
// hours booked on any project of the organisation (effective and draft) and what remains.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

using orm::Decimal;
using ucbase::ValidationError;

constexpr std::string_view kUnnamedProject = "未命名项目";

// One row of the members sheet with the register's name.
struct WeekMemberRow {
  uint64_t id = 0;
  uint64_t member_id = 0;
  std::string member_source;
  std::string name;
  std::string register_name;
  std::string project_role;
  // The column names are the aliases in the member query of EffectiveWeekHours, and a rename has
  // to be made in both places. register_name is filled from the joined members table.
  static const orm::Table<WeekMemberRow>& Schema() {
    static const auto t = orm::Table<WeekMemberRow>("project_members")
                              .Id(&WeekMemberRow::id)
                              .Col("member_id", &WeekMemberRow::member_id)
                              .Col("member_source", &WeekMemberRow::member_source)
                              .Col("name", &WeekMemberRow::name)
                              .Col("register_name", &WeekMemberRow::register_name)
                              .Col("project_role", &WeekMemberRow::project_role);
    return t;
  }
};

// One booked task row with its log and project.
struct WeekTaskRow {
  // Date, status and project come from the joined log and project, under the aliases the task
  // query gives them. The operator id is optional, since a task may name its operator by text
  // alone.
  uint64_t id = 0;
  std::optional<uint64_t> operator_member_id;
  std::string operator_name;
  std::string start_time;
  std::string end_time;
  Decimal hours;
  std::string work_date;
  uint64_t project_id = 0;
  std::string status;
  std::string project_name;
  static const orm::Table<WeekTaskRow>& Schema() {
    static const auto t = orm::Table<WeekTaskRow>("work_log_tasks")
                              .Id(&WeekTaskRow::id)
                              .Col("operator_member_id", &WeekTaskRow::operator_member_id)
                              .Col("operator", &WeekTaskRow::operator_name)
                              .Col("start_time", &WeekTaskRow::start_time)
                              .Col("end_time", &WeekTaskRow::end_time)
                              .Col("hours", &WeekTaskRow::hours)
                              .Col("work_date", &WeekTaskRow::work_date)
                              .Col("project_id", &WeekTaskRow::project_id)
                              .Col("status", &WeekTaskRow::status)
                              .Col("project_name", &WeekTaskRow::project_name);
    return t;
  }
};

// Collects one member's day while rows are read. Hours are added unrounded per project id and
// turned into sorted, rounded lists at the end.
struct DayAcc {
  EffectiveWeekDay day;
  std::map<uint64_t, EffectiveWeekProjectHours> projects;
  std::vector<EffectiveWeekWorkPeriod> periods;
};

// Holds a member's running sums for the week beside the result that is handed out.
struct MemberAcc {
  EffectiveWeekMember member;
  // A set, so that two attendance records on one date count as one attendance day.
  std::set<std::string> dates;
  std::map<uint64_t, EffectiveWeekProjectHours> projects;
  // One entry per date of the week in date order, so a position from day_index fits here directly.
  std::vector<DayAcc> days;
};

// Accepts exactly ten characters in the form YYYY-MM-DD. The digits are checked before std::stoi,
// which therefore cannot throw. The three outputs are already written when the calendar test
// fails, so they count only if the result is true.
bool isDate(std::string_view s, int* y, int* m, int* d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  *y = std::stoi(std::string(s.substr(0, 4)));
  *m = std::stoi(std::string(s.substr(5, 2)));
  *d = std::stoi(std::string(s.substr(8, 2)));
  // Catches well-formed text that is no real day, such as month 13 or February 30.
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(*m),
                                        std::chrono::day(*d)};
  return ymd.ok();
}

// Writes the same zero-padded form isDate reads. With this fixed width, text order equals date
// order, which the range conditions of the queries depend on.
std::string formatDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Adds to the sum and to one of its two parts, so that hours stays equal to effective plus draft.
void addHours(EffectiveWeekProjectHours& p, const Decimal& hours, bool effective) {
  p.hours += hours;
  (effective ? p.effective_hours : p.draft_hours) += hours;
}

// Finds or creates the project's entry; name and current mark are set once, from the first row
// seen. The returned reference stays good while more projects are added, because std::map does not
// move its elements.
EffectiveWeekProjectHours& projectEntry(std::map<uint64_t, EffectiveWeekProjectHours>& m,
                                        const WeekTaskRow& t, uint64_t current) {
  auto it = m.find(t.project_id);
  if (it != m.end()) return it->second;
  EffectiveWeekProjectHours p;
  p.project_id = t.project_id;
  std::string name(utils::TrimSpace(t.project_name));
  p.project_name = name.empty() ? std::string(kUnnamedProject) : name;
  p.is_current = t.project_id == current;
  return m.emplace(t.project_id, std::move(p)).first->second;
}

// Turns the sums into the list shown. It works on copies, so the map keeps its unrounded values.
std::vector<EffectiveWeekProjectHours> buildEffectiveWeekProjectList(
    const std::map<uint64_t, EffectiveWeekProjectHours>& m) {
  std::vector<EffectiveWeekProjectHours> out;
  for (const auto& [id, p] : m) {
    EffectiveWeekProjectHours r = p;
    r.hours = r.hours.Round(2);
    r.effective_hours = r.effective_hours.Round(2);
    r.draft_hours = r.draft_hours.Round(2);
    // Tested after rounding: a project with 0.004 hours is left out, as it would be shown as 0.
    if (r.hours.IsZero()) continue;
    out.push_back(std::move(r));
  }
  // Most hours first, then the requested project, then by name. The id settles the last tie, so
  // equal data gives the same order each time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.is_current != b.is_current) return a.is_current;
    if (a.project_name != b.project_name) return a.project_name < b.project_name;
    return a.project_id < b.project_id;
  });
  return out;
}

// Listed hours of the requested project and of all others.
std::pair<Decimal, Decimal> effectiveWeekProjectTotals(
    const std::vector<EffectiveWeekProjectHours>& list) {
  Decimal current, other;
  // Adds the rounded hours of the list, so the two totals agree with the projects shown beside
  // them.
  for (const auto& p : list) (p.is_current ? current : other) += p.hours;
  return {current.Round(2), other.Round(2)};
}

// Unreadable clocks sort after readable ones.
int sortMinutes(std::string_view clock) {
  // 24 × 60 is 1440, one more than 23:59 with 1439.
  const int m = clockMinutes(clock);
  return m < 0 ? 24 * 60 : m;
}

// Joins bookings of the same project with the same start and end: two rows of 4 hours for 08:00 to
// 12:00 become one period of 8. The clocks are compared as text, so "8:00" and "08:00" stay apart.
std::vector<EffectiveWeekWorkPeriod> buildEffectiveWeekWorkPeriods(
    const std::vector<EffectiveWeekWorkPeriod>& periods) {
  std::vector<EffectiveWeekWorkPeriod> out;
  // Maps each key to its position in out. The positions hold while out only grows; the sort below
  // ends their use.
  std::map<std::tuple<uint64_t, std::string, std::string>, size_t> index;
  for (const auto& p : periods) {
    auto key = std::make_tuple(p.project_id, p.start_time, p.end_time);
    auto it = index.find(key);
    if (it != index.end()) {
      out[it->second].hours += p.hours;
      continue;
    }
    index.emplace(std::move(key), out.size());
    out.push_back(p);
  }
  // Stable, because periods can still tie, for example two of one project with different
  // unreadable clocks; those keep the order in which they came in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const int as = sortMinutes(a.start_time), bs = sortMinutes(b.start_time);
    if (as != bs) return as < bs;
    const int ae = sortMinutes(a.end_time), be = sortMinutes(b.end_time);
    if (ae != be) return ae < be;
    return a.project_id < b.project_id;
  });
  // Rounded only after the joined rows have been added up.
  for (auto& p : out) p.hours = p.hours.Round(2);
  return out;
}

void writeDecimal(json::Writer& w, std::string_view key, const Decimal& d) {
  w.Key(key);
  decimal::WriteJson(w, d);
}

// An empty list is written as [] and not as null.
template <typename T>
void writeList(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key).BeginArray();
  for (const T& item : items) WriteJSON(w, item);
  w.EndArray();
}

}  // namespace

// Takes any day and returns the Monday of its week, so callers need not know the first day
// themselves. Text that is no valid date is refused.
std::string normalizeWeekStart(std::string_view week_start) {
  int y = 0, m = 0, d = 0;
  if (!isDate(utils::TrimSpace(week_start), &y, &m, &d)) {
    throw ValidationError("周起始日期格式不正确，请使用 YYYY-MM-DD");
  }
  const std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
  const std::chrono::weekday wd{day};
  // Monday is 1 in ISO numbering; Sunday goes back six days.
  const unsigned back = (wd.iso_encoding() + 6) % 7;
  return formatDate(day - std::chrono::days(back));
}

// Builds the result in stages: the members of the sheet with seven empty days each, then
// attendance, then booked tasks, and at the end rounding and totals. The members must be in place
// first, since attendance and tasks are counted only for people found among them.
EffectiveWeek WorkLogCrud::EffectiveWeekHours(const Ctx& ctx, std::optional<uint64_t> org_id,
                                              uint64_t project_id, std::string_view week_start) {
  if (!org_id || *org_id == 0) throw ValidationError("缺少组织信息");
  if (project_id == 0) throw ValidationError("缺少项目信息");
  const std::string monday = normalizeWeekStart(week_start);
  // Looked up together with the organisation, so a project of another organisation is answered
  // like one that does not exist.
  std::optional<model::Project> project = orm::From<model::Project>(ctx, db_)
                                              .Select("id, name")
                                              .Where("id = ? AND org_id = ?", project_id, *org_id)
                                              .FirstOptional();
  if (!project) throw ValidationError("项目不存在");

  EffectiveWeek week;
  int y = 0, m = 0, d = 0;
  // Reads back what formatDate has just written, so the result needs no check here.
  isDate(monday, &y, &m, &d);
  const std::chrono::sys_days start{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
  std::vector<std::string> dates;
  for (int i = 0; i < 7; ++i) dates.push_back(formatDate(start + std::chrono::days(i)));
  // Leads from the date text of a row to its position among the seven days.
  std::map<std::string, size_t> day_index;
  for (size_t i = 0; i < dates.size(); ++i) day_index[dates[i]] = i;
  week.week_start = dates.front();
  week.week_end = dates.back();
  week.project_id = project_id;
  week.project_name = project->name;

  // Members of the sheet, each register person once.
  std::vector<WeekMemberRow> rows;
  // The outer join keeps sheet rows without a register entry, and COALESCE turns their null name
  // into an empty text. Ordering by id decides which of several rows for one person is kept below.
  orm::From<model::ProjectMember>(ctx, db_)
      .As("pm")
      .Select("pm.id AS id, pm.member_id AS member_id, pm.member_source AS member_source, "
              "pm.name AS name, COALESCE(m.name, '') AS register_name, "
              "pm.project_role AS project_role")
      .Joins("LEFT JOIN members AS m ON m.id = pm.member_id")
      .Where("pm.project_id = ?", project_id)
      .Order("pm.id")
      .Scan(rows);
  std::vector<MemberAcc> members;
  std::set<uint64_t> seen;
  for (const WeekMemberRow& r : rows) {
    // A second row for the same person is dropped, or that person's hours would land on one row
    // while the other showed none. Rows with id 0 have no register person and are all kept.
    if (r.member_id != 0 && !seen.insert(r.member_id).second) continue;
    MemberAcc acc;
    acc.member.project_member_id = r.id;
    // For id 0 the field stays empty, which makes the row open to matching by name and gives null
    // in the JSON.
    if (r.member_id != 0) acc.member.member_id = r.member_id;
    acc.member.member_source = std::string(utils::TrimSpace(r.member_source));
    // The name on the sheet goes before the one in the register; a placeholder stands in if both
    // are blank.
    std::string name = utils::FirstNonEmpty(utils::TrimSpace(r.name), utils::TrimSpace(r.register_name));
    acc.member.name = name.empty() ? "未填写" : name;
    acc.member.project_role = std::string(utils::TrimSpace(r.project_role));
    // All seven days are created in advance, so a member without any entries still gets a full
    // week.
    for (const std::string& date : dates) {
      DayAcc day;
      day.day.date = date;
      acc.days.push_back(std::move(day));
    }
    members.push_back(std::move(acc));
  }

  // A person id matches only its member; a name matches the display name, preferring a
  // row without a member id.
  auto match = [&](std::optional<uint64_t> person, std::string_view raw_name) -> MemberAcc* {
    // An id of 0 counts as absent and leads on to the name.
    if (person && *person > 0) {
      for (MemberAcc& acc : members) {
        if (acc.member.member_id && *acc.member.member_id == *person) return &acc;
      }
      // No second try by name: the id says who it is, and a namesake on the sheet must not receive
      // these hours.
      return nullptr;
    }
    const std::string_view name = utils::TrimSpace(raw_name);
    if (name.empty()) return nullptr;
    MemberAcc* first = nullptr;
    for (MemberAcc& acc : members) {
      if (acc.member.name != name) continue;
      // A row without an id wins at once; a row with an id is remembered and used only if no such
      // row follows.
      if (!acc.member.member_id) return &acc;
      if (first == nullptr) first = &acc;
    }
    return first;
  };

  // match returns pointers into members, so the list must not grow in this loop or the next.
  for (const model::HRMonthlyRecord& r :
       hrrecordcrud::FindAttendanceByRange(ctx, db_, org_id, week.week_start, week.week_end)) {
    MemberAcc* acc = match(r.member_id, r.name);
    // Attendance of people who are not on this project's sheet is left out.
    if (acc == nullptr) continue;
    acc->member.has_attendance = true;
    // Counted for the week before the day is looked up. A record whose date text is none of the
    // seven still adds to the member's hours, but to no day.
    acc->member.available_hours += r.work_hours;
    const std::string date(utils::TrimSpace(r.work_date));
    if (!date.empty()) acc->dates.insert(date);
    auto it = day_index.find(date);
    if (it == day_index.end()) continue;
    EffectiveWeekDay& day = acc->days[it->second].day;
    day.has_attendance = true;
    day.available_hours += r.work_hours;
    // Several records on one day widen the span: 08:00 to 12:00 and 13:00 to 17:00 give 08:00 to
    // 17:00, while the hours are added up.
    day.start_time = earlierClock(day.start_time, r.start_time);
    day.end_time = laterClock(day.end_time, r.end_time);
  }

  std::vector<WeekTaskRow> tasks;
  // Reads the tasks of every project of the organisation, not just the requested one; this is
  // where the hours on other projects come from. The inner joins leave out tasks without a log or
  // project.
  orm::From<model::WorkLogTask>(ctx, db_)
      .As("t")
      .Select("t.id AS id, t.operator_member_id AS operator_member_id, t.operator AS operator, "
              "t.start_time AS start_time, t.end_time AS end_time, t.hours AS hours, "
              "w.work_date AS work_date, w.project_id AS project_id, w.status AS status, "
              "COALESCE(TRIM(p.name), '') AS project_name")
      .Joins("JOIN work_logs AS w ON w.id = t.work_log_id")
      .Joins("JOIN projects AS p ON p.id = w.project_id")
      .Where("p.org_id = ? AND w.work_date >= ? AND w.work_date <= ?", *org_id, week.week_start,
             week.week_end)
      .Scan(tasks);
  for (const WeekTaskRow& t : tasks) {
    if (t.hours.IsZero()) continue;
    MemberAcc* acc = match(t.operator_member_id, t.operator_name);
    if (acc == nullptr) continue;
    // Any status other than the effective one counts as draft, so the two parts add up to the used
    // hours.
    const bool effective = t.status == kStatusEffective;
    acc->member.used_hours += t.hours;
    (effective ? acc->member.effective_hours : acc->member.draft_hours) += t.hours;
    // The member and the day keep separate project sums, and the same task is added to both.
    addHours(projectEntry(acc->projects, t, project_id), t.hours, effective);
    auto it = day_index.find(std::string(utils::TrimSpace(t.work_date)));
    if (it == day_index.end()) continue;
    DayAcc& day = acc->days[it->second];
    day.day.used_hours += t.hours;
    (effective ? day.day.effective_hours : day.day.draft_hours) += t.hours;
    // The period below takes its project name from this entry, so a blank name appears there as
    // the same substitute text.
    EffectiveWeekProjectHours& entry = projectEntry(day.projects, t, project_id);
    addHours(entry, t.hours, effective);
    day.periods.push_back({std::string(utils::TrimSpace(t.start_time)),
                           std::string(utils::TrimSpace(t.end_time)), t.project_id,
                           entry.project_name, t.hours, entry.is_current});
  }

  Decimal available, used, eff, draft;
  for (MemberAcc& acc : members) {
    EffectiveWeekMember& m = acc.member;
    // The sums are rounded before the remainder is taken, so the figures shown subtract exactly.
    // The remainder may be negative: 40 available and 42.5 used give -2.5.
    m.available_hours = m.available_hours.Round(2);
    m.used_hours = m.used_hours.Round(2);
    m.effective_hours = m.effective_hours.Round(2);
    m.draft_hours = m.draft_hours.Round(2);
    m.remaining_hours = (m.available_hours - m.used_hours).Round(2);
    m.projects = buildEffectiveWeekProjectList(acc.projects);
    // Needs m.projects, built on the line before, because it adds up the listed projects.
    std::tie(m.current_project_hours, m.other_project_hours) = effectiveWeekProjectTotals(m.projects);
    m.attendance_days = static_cast<int64_t>(acc.dates.size());
    for (DayAcc& day : acc.days) {
      // Refers to the day inside acc and is moved into the result at the end of the loop, after
      // its lists have been built from the sums beside it.
      EffectiveWeekDay& dd = day.day;
      dd.available_hours = dd.available_hours.Round(2);
      dd.used_hours = dd.used_hours.Round(2);
      dd.effective_hours = dd.effective_hours.Round(2);
      dd.draft_hours = dd.draft_hours.Round(2);
      dd.remaining_hours = (dd.available_hours - dd.used_hours).Round(2);
      dd.projects = buildEffectiveWeekProjectList(day.projects);
      dd.work_periods = buildEffectiveWeekWorkPeriods(day.periods);
      m.days.push_back(std::move(dd));
    }
    // The totals add the members' rounded hours, so they match the rows shown. This has to come
    // before the move below, which empties m.
    available += m.available_hours;
    used += m.used_hours;
    eff += m.effective_hours;
    draft += m.draft_hours;
    week.members.push_back(std::move(m));
  }
  week.total_available_hours = available.Round(2);
  week.total_used_hours = used.Round(2);
  week.total_effective_hours = eff.Round(2);
  week.total_draft_hours = draft.Round(2);
  // Taken from the two rounded totals, in the same way as for each member.
  week.total_remaining_hours = (week.total_available_hours - week.total_used_hours).Round(2);
  return week;
}

// Hours go through writeDecimal here and in the writers below, so that all decimals get the same
// JSON form.
void WriteJSON(json::Writer& w, const EffectiveWeekProjectHours& p) {
  w.BeginObject().Member("project_id", p.project_id).Member("project_name", p.project_name);
  writeDecimal(w, "hours", p.hours);
  writeDecimal(w, "effective_hours", p.effective_hours);
  writeDecimal(w, "draft_hours", p.draft_hours);
  w.Member("is_current", p.is_current).EndObject();
}

void WriteJSON(json::Writer& w, const EffectiveWeekWorkPeriod& p) {
  w.BeginObject()
      .Member("start_time", p.start_time)
      .Member("end_time", p.end_time)
      .Member("project_id", p.project_id)
      .Member("project_name", p.project_name);
  writeDecimal(w, "hours", p.hours);
  w.Member("is_current", p.is_current).EndObject();
}

// A day without attendance or bookings is still written in full, with empty clocks and lists.
void WriteJSON(json::Writer& w, const EffectiveWeekDay& d) {
  w.BeginObject().Member("date", d.date).Member("has_attendance", d.has_attendance);
  writeDecimal(w, "available_hours", d.available_hours);
  w.Member("start_time", d.start_time).Member("end_time", d.end_time);
  writeDecimal(w, "used_hours", d.used_hours);
  writeDecimal(w, "effective_hours", d.effective_hours);
  writeDecimal(w, "draft_hours", d.draft_hours);
  writeDecimal(w, "remaining_hours", d.remaining_hours);
  writeList(w, "projects", d.projects);
  writeList(w, "work_periods", d.work_periods);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const EffectiveWeekMember& m) {
  w.BeginObject().Member("project_member_id", m.project_member_id).Key("member_id");
  // The key is already written, so one value must follow in either case: null marks a sheet row
  // without a register person.
  if (m.member_id) {
    w.Uint(*m.member_id);
  } else {
    w.Null();
  }
  w.Member("member_source", m.member_source)
      .Member("name", m.name)
      .Member("project_role", m.project_role)
      .Member("has_attendance", m.has_attendance)
      .Member("attendance_days", m.attendance_days);
  writeDecimal(w, "available_hours", m.available_hours);
  writeDecimal(w, "used_hours", m.used_hours);
  writeDecimal(w, "effective_hours", m.effective_hours);
  writeDecimal(w, "draft_hours", m.draft_hours);
  writeDecimal(w, "remaining_hours", m.remaining_hours);
  writeDecimal(w, "current_project_hours", m.current_project_hours);
  writeDecimal(w, "other_project_hours", m.other_project_hours);
  writeList(w, "projects", m.projects);
  writeList(w, "days", m.days);
  w.EndObject();
}

// Writes the whole answer: the lists call the writers above for members, their days, and the
// projects and periods within them. The totals follow the members.
void WriteJSON(json::Writer& w, const EffectiveWeek& week) {
  w.BeginObject()
      .Member("week_start", week.week_start)
      .Member("week_end", week.week_end)
      .Member("project_id", week.project_id)
      .Member("project_name", week.project_name);
  writeList(w, "members", week.members);
  writeDecimal(w, "total_available_hours", week.total_available_hours);
  writeDecimal(w, "total_used_hours", week.total_used_hours);
  writeDecimal(w, "total_effective_hours", week.total_effective_hours);
  writeDecimal(w, "total_draft_hours", week.total_draft_hours);
  writeDecimal(w, "total_remaining_hours", week.total_remaining_hours);
  w.EndObject();
}

}  // namespace tamrel::worklogcrud

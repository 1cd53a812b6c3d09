// The daily hour budget: what one person attended on a day against what that person has
// booked in work logs of any project of the organisation.
#include <fmt/format.h>

#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

// A whole decimal number of digits only (blanks already trimmed), else -1.
int wholeNumber(std::string_view s) {
  // At most four digits keep n below 10000, so the sum cannot overflow. Signs count as non-digits:
  // "-5" gives -1, while "08" gives 8.
  if (s.empty() || s.size() > 4) return -1;
  int n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// Both ids must be present. Two absent ids are not the same person, or all rows without an id
// would fall together.
bool sameMember(const personHours& p, std::optional<uint64_t> member_id) {
  return member_id && p.memberID && *p.memberID == *member_id;
}

std::optional<size_t> matchPerson(const std::vector<personHours>& people,
                                  std::optional<uint64_t> member_id, std::string_view name) {
  // The whole list is searched by id before any name is looked at, so an id match further down
  // wins over an earlier entry with the same name.
  for (size_t i = 0; i < people.size(); ++i) {
    if (sameMember(people[i], member_id)) return i;
  }
  // An empty name matches nothing; a row with neither a known id nor a name therefore finds no
  // entry. The caller passes the name already trimmed.
  if (!name.empty()) {
    for (size_t i = 0; i < people.size(); ++i) {
      if (people[i].name == name) return i;
    }
  }
  return std::nullopt;
}

std::string hoursText(const orm::Decimal& d) { return d.ToFixed(2); }

}  // namespace

// Minutes since midnight, or -1 if unreadable: "08:30" gives 510, " 8 : 5 " gives 485, and "24:00"
// and "08:30:00" give -1. Callers rely on -1 being lower than every readable clock.
int clockMinutes(std::string_view clock) {
  std::string_view s = utils::TrimSpace(clock);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return -1;
  const int h = wholeNumber(utils::TrimSpace(s.substr(0, colon)));
  const int m = wholeNumber(utils::TrimSpace(s.substr(colon + 1)));
  if (h < 0 || h > 23 || m < 0 || m > 59) return -1;
  return h * 60 + m;
}

// Folds a series of clocks into the earliest, starting from an empty text: an unreadable candidate
// changes nothing, an unreadable current value gives way. Minutes are compared, not text, so
// "9:00" comes before "10:00". The winner keeps its own spelling, trimmed.
std::string earlierClock(std::string_view current, std::string_view candidate) {
  const int c = clockMinutes(candidate);
  if (c < 0) return std::string(current);
  const int cur = clockMinutes(current);
  if (cur < 0 || c < cur) return std::string(utils::TrimSpace(candidate));
  return std::string(current);
}

std::string laterClock(std::string_view current, std::string_view candidate) {
  const int c = clockMinutes(candidate);
  if (c < 0) return std::string(current);
  // An empty or unreadable current value counts as -1, so even "00:00" replaces it without a
  // separate test.
  if (c > clockMinutes(current)) return std::string(utils::TrimSpace(candidate));
  return std::string(current);
}

// Returns an index, not a reference, because push_back may move the entries. A found entry is
// completed with what it lacks: after a row with only the name A, a row with id 7 and name A adds
// the id, and a later row with id 7 alone finds the same entry.
size_t mergePerson(std::vector<personHours>& people, std::optional<uint64_t> member_id,
                   std::string_view raw_name) {
  const std::string_view name = utils::TrimSpace(raw_name);
  if (std::optional<size_t> i = matchPerson(people, member_id, name)) {
    personHours& p = people[*i];
    if (p.name.empty()) p.name = std::string(name);
    if (!p.memberID && member_id) p.memberID = member_id;
    return *i;
  }
  personHours p;
  p.memberID = member_id;
  p.name = std::string(name);
  people.push_back(std::move(p));
  return people.size() - 1;
}

// The pointer leads into the given vector and holds only as long as that vector is not changed; it
// is null if nobody matches.
const personHours* findPersonHours(const std::vector<personHours>& people,
                                   std::optional<uint64_t> member_id, std::string_view name) {
  std::optional<size_t> i = matchPerson(people, member_id, utils::TrimSpace(name));
  return i ? &people[*i] : nullptr;
}

std::optional<std::vector<personHours>> dailyPeople(const Ctx& ctx, sql::Executor& ex,
                                                    std::optional<uint64_t> org_id,
                                                    std::string_view work_date,
                                                    uint64_t exclude_log_id) {
  const std::string date(utils::TrimSpace(work_date));
  // No value means that there is no organisation or date to judge by, which differs from an empty
  // list: assertDailyHourBudgets skips its check for the former only.
  if (!org_id || *org_id == 0 || date.empty()) return std::nullopt;
  std::vector<personHours> people;
  for (const model::HRMonthlyRecord& r : hrrecordcrud::FindAttendanceByDate(ctx, ex, org_id, date)) {
    // A person with several attendance records gets one entry: the hours add up and the clocks
    // widen to the earliest start and latest end. The reference is taken anew for each record, as
    // a merge may move the entries.
    personHours& p = people[mergePerson(people, r.member_id, r.name)];
    p.hasAttendance = true;
    p.workHours += r.work_hours;
    p.startTime = earlierClock(p.startTime, r.start_time);
    p.endTime = laterClock(p.endTime, r.end_time);
  }
  // The condition on p.org_id also drops tasks whose log or project is gone, since the outer joins
  // leave null there. No project filter is set: hours booked on any project of the organisation
  // use up the same day.
  auto q = orm::From<model::WorkLogTask>(ctx, ex)
               .As("t")
               .Select("t.operator_member_id, t.operator, t.hours, t.end_time")
               .Joins("LEFT JOIN work_logs AS w ON w.id = t.work_log_id")
               .Joins("LEFT JOIN projects AS p ON p.id = w.project_id")
               .Where("w.work_date = ? AND p.org_id = ?", date, *org_id);
  // A log being edited is left out, or its stored hours would count on top of the new ones. Zero
  // leaves out nothing.
  if (exclude_log_id != 0) q.Where("w.id <> ?", exclude_log_id);
  for (const model::WorkLogTask& t : q.Find()) {
    // Only a row without hours, id and name is blank. One with hours but no person stays and gets
    // an entry of its own, as it can match no other.
    if (t.hours.IsZero() && !t.operator_member_id && utils::TrimSpace(t.operator_name).empty()) {
      continue;
    }
    personHours& p = people[mergePerson(people, t.operator_member_id, t.operator_name)];
    p.usedHours += t.hours;
    const std::string_view end = utils::TrimSpace(t.end_time);
    const int m = clockMinutes(end);
    if (m >= 0 && m > clockMinutes(p.lastEndTime)) p.lastEndTime = std::string(end);
  }
  // Rounded after adding up, so that fractions of single rows are not lost one by one.
  for (personHours& p : people) {
    p.workHours = p.workHours.Round(2);
    p.usedHours = p.usedHours.Round(2);
  }
  return people;
}

// Throws for the first person over budget and returns quietly if all fit. The people must come
// from dailyPeople without the log being saved, because its tasks are passed here separately.
void assertDailyHourBudgets(const std::optional<std::vector<personHours>>& people,
                            std::string_view work_date,
                            const std::vector<WorkLogTaskInput>& tasks) {
  if (!people) return;
  const std::string date(utils::TrimSpace(work_date));
  // The new tasks are added up per person first: two rows of 5 hours are judged as 10, though each
  // alone might fit.
  std::vector<personHours> own;
  for (const WorkLogTaskInput& t : tasks) {
    if (utils::TrimSpace(t.operator_name).empty() && !t.operator_member_id) continue;
    own[mergePerson(own, t.operator_member_id, t.operator_name)].usedHours += t.hours;
  }
  for (const personHours& mine : own) {
    const orm::Decimal hours = mine.usedHours.Round(2);
    if (hours.Sign() <= 0) continue;
    const std::string name = mine.name.empty() ? "该操作人员" : mine.name;
    const personHours* day = findPersonHours(*people, mine.memberID, mine.name);
    // An entry alone is no proof of attendance: dailyPeople also lists those who merely have
    // booked hours.
    if (day == nullptr || !day->hasAttendance) {
      throw Error(kErrNoDailyAttendance,
                  fmt::format("{}（{} 工作日期 {}，请先在人事管理导入当日考勤）",
                              kErrNoDailyAttendance.text, name, date));
    }
    // A record with no hours has the same error code but its own wording, as the attendance must
    // be corrected and not imported.
    if (day->workHours.Sign() <= 0) {
      throw Error(kErrNoDailyAttendance,
                  fmt::format("{}（{} 工作日期 {} 的考勤工作时间为 0，请先改正考勤）",
                              kErrNoDailyAttendance.text, name, date));
    }
    // Using the day up exactly is allowed: with 8 attended and 5.5 booked, 2.5 more makes 8.00 and
    // passes, while 2.51 makes 8.01 and is refused.
    if ((day->usedHours + hours).Round(2) > day->workHours) {
      throw Error(kErrDailyHoursExceeded,
                  fmt::format("{}（{} 工作日期 {}：考勤工时 {}h，当天已填 {}h，本次 {}h）",
                              kErrDailyHoursExceeded.text, name, date, hoursText(day->workHours),
                              hoursText(day->usedHours), hoursText(hours)));
    }
  }
}

void WriteJSON(json::Writer& w, const DailyHoursItem& item) {
  w.BeginObject().Key("member_id");
  // The key is written either way; a person known only by name gets null.
  if (item.member_id) {
    w.Uint(*item.member_id);
  } else {
    w.Null();
  }
  w.Member("name", item.name)
      .Member("start_time", item.start_time)
      .Member("end_time", item.end_time)
      .Key("work_hours");
  decimal::WriteJson(w, item.work_hours);
  w.Key("used_hours");
  decimal::WriteJson(w, item.used_hours);
  w.Member("last_end_time", item.last_end_time).EndObject();
}

std::vector<DailyHoursItem> WorkLogCrud::DailyHours(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                    std::string_view work_date,
                                                    uint64_t exclude_log_id) {
  std::vector<DailyHoursItem> out;
  std::optional<std::vector<personHours>> people =
      dailyPeople(ctx, db_, org_id, work_date, exclude_log_id);
  // Without an organisation or date the answer is an empty list, just as for a day on which nobody
  // has entries.
  if (!people) return out;
  // People with attendance come first, in the order of their records, then those who only have
  // booked hours.
  for (const personHours& p : *people) {
    out.push_back({p.memberID, p.name, p.startTime, p.endTime, p.workHours, p.usedHours,
                   p.lastEndTime});
  }
  return out;
}

}  // namespace tamrel::worklogcrud

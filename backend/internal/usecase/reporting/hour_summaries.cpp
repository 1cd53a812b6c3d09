/*
 * Turns work-log, attendance, salary and equipment records into report rows, adding hours as
 * decimals and rounding them at fixed points. The stored reports' computations read their source
 * rows, refuse with a ValidationError when nothing usable is found, build one item per key and
 * sort the items for display. Where rows must be merged, a map from key to position points into a
 * growing vector, because positions stay valid when the vector reallocates and pointers would not.
 * Nothing here writes to the database: results leave by return value or through a reference
 * parameter. The live ratio of one project differs in giving back an empty table when there are no
 * hours.
 */
#include "internal/usecase/reporting/hour_summaries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/reporting/member_hours.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/loose_date.hpp"
#include "internal/utils/text.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::reporting {
namespace {

using ucbase::ValidationError;

// Returns an owning copy, so the result can be kept or used as a map key after the source text is
// gone.
std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// What the worktime ratio sums of one attendance record, typed as in the record.
struct attendanceHoursRow {
  std::string name;
  std::string month;
  Decimal work_hours;

  // These are the three columns ProjectRDWorktimeRatio selects. Keep the two lists in step, so
  // that each selected column has a member to land in.
  static const orm::Table<attendanceHoursRow>& Schema() {
    // Built on the first call and shared by later ones.
    static const auto t = orm::Table<attendanceHoursRow>("attendance_hours")
                              .Col("name", &attendanceHoursRow::name)
                              .Col("month", &attendanceHoursRow::month)
                              .Col("work_hours", &attendanceHoursRow::work_hours);
    return t;
  }
};

// NULL and blank text become the same empty string, so the code that follows needs one check for
// both.
std::string TextOf(const sql::Row& row, size_t i) { return row.IsNull(i) ? std::string() : row.Text(i); }

// a / b to 16 places, then to `places`; 0 when b is not above 0.
Decimal RatioOf(const Decimal& a, const Decimal& b, int places) {
  // Tested before dividing, so a person without attendance gets ratio 0 instead of a division by
  // zero. With a = 30, b = 160 and 6 places the result is 0.1875.
  if (b.Sign() <= 0) return Decimal();
  return a.Div(b, 16).Round(places);
}

// Sorts with empty texts after all others, the rest by their bytes.
int CompareEmptyLast(const std::string& a, const std::string& b) {
  // Exactly one side is empty here, and that side counts as the greater. Two empty texts fall
  // through and compare equal, which lets callers go on to their next sort key.
  if (a.empty() != b.empty()) return a.empty() ? 1 : -1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The separator depends on whether any text has been written, not on the position: {"A", "B"}
// gives "A、B", while {"", "B"} gives just "B".
std::string JoinProjects(const std::vector<std::string>& projects) {
  std::string out;
  for (const std::string& p : projects) {
    if (!out.empty()) out += "、";
    out += p;
  }
  return out;
}

// One item per person in group order, with the member record of the name (id, code,
// position) and the project list; `fill` adds the figures of the item's type.
template <typename Item, typename Fill>
std::vector<Item> PersonItems(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                              const std::vector<rdMemberProjectGroup>& groups, Fill fill) {
  // All names are collected first, so the member directory is asked once for the whole report and
  // not once per person.
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.Name);
  const auto members = findMemberDirectoryByName(uc, ctx, org_id, names);
  std::vector<Item> items;
  items.reserve(groups.size());
  for (const auto& g : groups) {
    // The reference stays good for this pass, as the vector does not grow again until the next
    // one.
    Item& it = items.emplace_back();
    it.member_name = g.Name;
    // A name without a member record still gets its item. The id stays unset and code and
    // department stay blank, which puts the person at the end of both reports' sort orders.
    if (auto m = members.find(g.Name); m != members.end()) {
      it.member_id = m->second.ID;
      it.member_code = Trimmed(m->second.Code);
      // The department field is filled from the member's position, so the person ratio report is
      // in fact ordered by position.
      it.department = Trimmed(m->second.Position);
    }
    it.projects = JoinProjects(g.Projects);
    // Called last, once per group, so the callback can rely on the fields set above.
    fill(it, g);
  }
  return items;
}

}  // namespace

// ---- person ratio and annual worktime --------------------------------------------------

std::vector<RDProjectPersonRatioReportItem> ComputeRDProjectPersonRatioItems(UseCase& uc, const Ctx& ctx,
                                                                            uint64_t org_id) {
  auto rows = sumWorkLogHoursByMemberAndProject(uc, ctx, org_id, "");
  // Refused before attendance and salary data are read, since without work-log hours there are no
  // people to list.
  if (rows.empty()) throw ValidationError("当前公司的研发日志尚无已生效的试制派工工时，无法统计");
  auto attendance = sumAttendanceHoursByMember(uc, ctx, org_id, "");
  auto social = sumSocialAmountsByMember(uc, ctx, org_id, "");
  auto items = PersonItems<RDProjectPersonRatioReportItem>(
      uc, ctx, org_id, groupMemberProjectHours(rows), [&](auto& it, const rdMemberProjectGroup& g) {
        auto a = attendance.find(g.Name);
        // No attendance entry means 0 hours, which RatioOf turns into ratio 0.
        it.attendance_hours = a == attendance.end() ? Decimal() : a->second.Round(4);
        it.rd_hours = g.Hours.Round(4);
        // Without a salary entry the cost stays 0, and the allocated amount with it.
        if (auto s = social.find(g.Name); s != social.end()) {
          it.cost = (s->second.TotalSalary + s->second.TotalSocial + s->second.TotalHousingFund).Round(2);
        }
        // Computed from the rounded hours, so the ratio agrees with the two figures shown beside
        // it.
        it.ratio = RatioOf(it.rd_hours, it.attendance_hours, 6);
        // A cost of 12000 with 80 of 160 hours gives ratio 0.5 and 6000 allocated. The ratio is
        // not capped at 1, so more hours than attendance allocate more than the cost.
        it.allocated = (it.cost * it.ratio).Round(2);
        // Flags 176 hours against 160 attended. A person with no attendance at all is not flagged,
        // however many hours are logged.
        it.ratio_over_limit = it.attendance_hours.Sign() > 0 && it.rd_hours > it.attendance_hours;
      });
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (int c = CompareEmptyLast(a.department, b.department)) return c < 0;
    return a.member_name < b.member_name;
  });
  return items;
}

std::vector<RDAnnualWorktimeReportItem> ComputeRDAnnualWorktimeItems(UseCase& uc, const Ctx& ctx,
                                                                    uint64_t org_id,
                                                                    const std::string& year) {
  auto rows = sumWorkLogHoursByMemberAndProject(uc, ctx, org_id, year);
  if (rows.empty()) throw ValidationError(fmt::format("{} 年暂无已生效的研发日志试制派工工时，无法统计", year));
  auto items = PersonItems<RDAnnualWorktimeReportItem>(
      uc, ctx, org_id, groupMemberProjectHours(rows),
      [](auto& it, const rdMemberProjectGroup& g) { it.annual_hours = g.Hours.Round(4); });
  // Codes are compared as text, so "10" comes before "9". People without a code follow the others,
  // by name.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (int c = CompareEmptyLast(a.member_code, b.member_code)) return c < 0;
    return a.member_name < b.member_name;
  });
  return items;
}

// ---- monthly worktime summary -----------------------------------------------------------

std::string RDMonthlyWorktimeSummaryItemKey(std::string_view member_name, uint64_t project_id,
                                            std::string_view order_number) {
  // Name and order number are trimmed here, so padded and clean input lead to the same key.
  std::string key(utils::TrimSpace(member_name));
  // The separator keeps the parts from running together: name "a1" with project 2 and name "a"
  // with project 12 would otherwise both read "a12".
  key += '\x1f';
  key += utils::FormatUint(project_id);
  key += '\x1f';
  key += utils::TrimSpace(order_number);
  return key;
}

// Returns the items and fills the header's month, count, totals and ratio. The header is written
// at the very end, so a refusal leaves it unchanged.
std::vector<RDMonthlyWorktimeSummaryReportItem> ComputeRDMonthlyWorktimeSummary(UseCase& uc, const Ctx& ctx, uint64_t org_id, const std::string& month,
    RDMonthlyWorktimeSummaryReport& header) {
  // One row per work log and member name, hours summed, here in project order.
  auto logs = rdSalaryAllocationWorkLogRows(uc, ctx, org_id, month);
  if (logs.empty()) throw ValidationError(fmt::format("{} 暂无已生效的研发日志试制派工工时，无法统计", month));
  // The order decides which log is met first for a key, and that log supplies the project code and
  // name of the merged item.
  std::stable_sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.ProjectName, a.ProjectID, a.MemberName, a.WorkDate, a.ID) <
           std::tie(b.ProjectName, b.ProjectID, b.MemberName, b.WorkDate, b.ID);
  });

  std::vector<RDMonthlyWorktimeSummaryReportItem> items;
  std::map<std::string, size_t> item_index;
  for (const auto& l : logs) {
    // The list's size is the divisor on the next line, so it has to hold at least one entry even
    // for a log without order numbers.
    const std::vector<std::string> orders = splitOrderNumbersOrNone(l.OrderNumbers);
    // Hours are split evenly: 8 hours over 3 orders give about 2.6667 each. The 16 places keep
    // many small shares from drifting before the rounding to 4 places further down.
    const Decimal share = l.Hours.Div(Decimal(static_cast<int64_t>(orders.size())), 16);
    const std::string name = Trimmed(l.MemberName);
    for (const std::string& order : orders) {
      // The current size is the position the new item will take, so a fresh key must be followed
      // by exactly one push_back.
      auto [it, fresh] = item_index.try_emplace(RDMonthlyWorktimeSummaryItemKey(name, l.ProjectID, order),
                                                items.size());
      if (fresh) {
        RDMonthlyWorktimeSummaryReportItem item;
        item.project_id = l.ProjectID;
        item.project_code = l.ProjectCode;
        item.project_name = l.ProjectName;
        item.member_name = name;
        item.order_number = order;
        items.push_back(std::move(item));
      }
      // Runs for new and existing items alike. An order listed twice in one log receives two
      // shares, so the log's hours still add up to the whole.
      items[it->second].rd_hours += share;
    }
  }

  auto attendance = sumAttendanceHoursByMember(uc, ctx, org_id, month);
  Decimal total_rd;
  std::map<std::string, Decimal, std::less<>> member_attendance;  // one entry per member name
  for (auto& item : items) {
    // Rounded before it joins the total, so the header total equals the sum of the rows as shown.
    item.rd_hours = item.rd_hours.Round(4);
    total_rd += item.rd_hours;
    auto a = attendance.find(item.member_name);
    // The member's whole attendance for the month is repeated on each of their rows; it is not
    // divided among projects or orders.
    item.attendance_hours = a == attendance.end() ? Decimal() : a->second.Round(4);
    item.ratio = RatioOf(item.rd_hours, item.attendance_hours, 6);
    // Keeps the first entry per name. A member with three rows and 168 attended hours adds 168 to
    // the total, not 504.
    member_attendance.try_emplace(item.member_name, item.attendance_hours);
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (int c = CompareEmptyLast(a.project_name, b.project_name)) return c < 0;
    // Projects may share a name, so the id keeps the rows of each one together.
    if (a.project_id != b.project_id) return a.project_id < b.project_id;
    if (int c = CompareEmptyLast(a.member_name, b.member_name)) return c < 0;
    return CompareEmptyLast(a.order_number, b.order_number) < 0;
  });

  Decimal total_attendance;
  for (const auto& [name, hours] : member_attendance) total_attendance += hours;
  header.report_month = month;
  header.member_count = static_cast<int64_t>(member_attendance.size());
  header.total_attendance_hours = total_attendance.Round(4);
  header.total_rd_hours = total_rd.Round(4);
  // Taken from the totals, not averaged over rows. Members with 40 of 160 and 80 of 80 hours give
  // 120 / 240 = 0.5, where the mean of their ratios would be 0.625.
  header.ratio = RatioOf(total_rd, total_attendance, 6);
  return items;
}

// ---- equipment usage time -----------------------------------------------------------

std::vector<EquipmentUsageTimeReportItem> ComputeEquipmentUsageTimeItems(UseCase& uc, const Ctx& ctx,
                                                                        uint64_t org_id,
                                                                        const std::string& start_date,
                                                                        const std::string& end_date) {
  sql::Executor& ex = uc.db();
  const Time start = utils::ParseDate(start_date);
  const Time end = utils::ParseDate(end_date);
  // Hours per (equipment id, trimmed text), in order of first appearance, of the tasks
  // that name equipment and whose date reads as a day of the range.
  struct Sum {
    uint64_t EquipmentID = 0;
    std::string Name;
    Decimal Hours;
  };
  std::vector<Sum> sums;
  // Gives the position in sums for each key, so sums keeps the order of first appearance.
  std::map<std::pair<uint64_t, std::string>, size_t> index;
  std::map<std::string, std::optional<Time>> dates;  // each work date read once
  // Years are compared as text, which relies on both bounds starting with a four-digit year.
  const std::string first_year = start_date.substr(0, 4), last_year = end_date.substr(0, 4);
  // A range within one year hands that year to the reader. A wider range passes an empty text and
  // leaves the narrowing to the year and date checks in the loop.
  for (const effectiveTaskRow& t :
       readEffectiveTasks(uc, ctx, org_id, first_year == last_year ? first_year : std::string())) {
    if (!t.equipment_id && t.equipment.empty()) continue;
    const std::string year = t.work_date.substr(0, std::min<size_t>(4, t.work_date.size()));
    // A cheap text test ahead of the date parsing. It also drops blank dates, since an empty text
    // sorts before any year.
    if (year < first_year || year > last_year) continue;
    // The entry is created empty and filled below. A text that fails to parse stays in the map
    // too, so it is not tried again for the next task.
    auto [d, fresh] = dates.try_emplace(t.work_date);
    if (fresh) {
      try {
        d->second = utils::ParseLooseDate(d->first);
      } catch (const Error&) {
        // An unreadable date drops its tasks from the report instead of failing the whole
        // computation.
        d->second = std::nullopt;
      }
    }
    // Both bounds are inclusive: a task dated exactly on the start or end day counts.
    if (!d->second || *d->second < start || *d->second > end) continue;
    // From here on 0 stands for "no id", and the matching below goes by the typed text.
    const uint64_t id = t.equipment_id.value_or(0);
    // Equipment 5 typed as "Mill" and as "Mill A" makes two sums here. They meet again under one
    // item key further down.
    auto [it, added] = index.try_emplace({id, t.equipment}, sums.size());
    if (added) sums.push_back({id, t.equipment, Decimal()});
    sums[it->second].Hours += t.hours;
  }
  if (sums.empty()) {
    throw ValidationError(fmt::format("{} 至 {} 期间暂无已生效且填写了设备的研发日志，无法统计", start_date, end_date));
  }

  struct Entry {
    uint64_t ID;
    std::string Code, Name;
  };
  std::map<uint64_t, Entry> by_id;
  std::map<std::string, uint64_t, std::less<>> by_name;
  // The order by id matters: together with try_emplace it lets the smallest id win when several
  // records share a trimmed name.
  for (const sql::Row& r :
       ex.Query(ctx, "SELECT id, code, name FROM equipments WHERE org_id = ? ORDER BY id", {org_id})) {
    Entry e{r.Uint64(0), TextOf(r, 1), TextOf(r, 2)};
    std::string name = Trimmed(e.Name);
    // Records without a name can be found by id only.
    if (!name.empty()) by_name.try_emplace(name, e.ID);
    // Moved last, because the lines above still read the entry.
    by_id.emplace(e.ID, std::move(e));
  }

  std::vector<EquipmentUsageTimeReportItem> items;
  std::map<std::string, size_t> item_index;
  for (Sum& s : sums) {
    EquipmentUsageTimeReportItem item;
    // The typed text is the fallback name, replaced below when a matching record has one of its
    // own.
    item.equipment_name = s.Name;
    item.used_hours = s.Hours.Round(4);
    const Entry* match = nullptr;
    std::string key;
    // An id takes precedence over the typed text, and an id without a record does not fall back to
    // a match by name.
    if (s.EquipmentID != 0) {
      if (auto e = by_id.find(s.EquipmentID); e != by_id.end()) match = &e->second;
      else key = "equipment-" + utils::FormatUint(s.EquipmentID);
    } else if (auto n = by_name.find(s.Name); n != by_name.end()) {
      // Cannot miss, since each id in by_name was also put into by_id in the loop above.
      match = &by_id.at(n->second);
    } else {
      key = "name-" + s.Name;
    }
    if (match) {
      // The prefixes keep the three kinds of key apart, so unknown id 5 and a machine typed as "5"
      // stay separate. Tasks naming record 5 by id and tasks naming it by text both get "master-5"
      // and are merged.
      key = "master-" + utils::FormatUint(match->ID);
      item.equipment_id = match->ID;
      item.equipment_code = Trimmed(match->Code);
      std::string name = Trimmed(match->Name);
      item.equipment_name = name.empty() ? s.Name : name;
    }
    auto [it, fresh] = item_index.try_emplace(key, items.size());
    if (fresh) {
      items.push_back(std::move(item));
    } else {
      // A later sum adds only its hours; the name shown is the one from the first sum of the key.
      items[it->second].used_hours = (items[it->second].used_hours + item.used_hours).Round(4);
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (int c = CompareEmptyLast(a.equipment_code, b.equipment_code)) return c < 0;
    return a.equipment_name < b.equipment_name;
  });
  return items;
}

// The code identifies the row when there is one, so items sharing a code share a key whatever
// their names. The prefix keeps a code from colliding with an equal name.
std::string EquipmentUsageTimeRowKey(const EquipmentUsageTimeReportItem& item) {
  std::string code = Trimmed(item.equipment_code);
  return code.empty() ? "name:" + Trimmed(item.equipment_name) : "code:" + code;
}

// ---- project headcount ------------------------------------------------------------------

std::vector<ProjectHeadcountReportItem> ComputeProjectHeadcount(UseCase& uc, const Ctx& ctx,
                                                               uint64_t org_id,
                                                               std::vector<std::string>& positions) {
  sql::Executor& ex = uc.db();
  static const std::string kUnfilled = "未填写";
  // Distinct (project, member, position) of the organisation's task rows, whatever the
  // log's status; a task without a member of the organisation gives a NULL member.
  sql::Rows rows = ex.Query(
      ctx,
      "SELECT DISTINCT w.project_id, m.id, m.position FROM work_log_tasks t "
      "LEFT JOIN work_logs w ON w.id = t.work_log_id LEFT JOIN projects p ON p.id = w.project_id "
      "LEFT JOIN members m ON m.id = t.operator_member_id AND m.org_id = ? WHERE p.org_id = ?",
      {org_id, org_id});
  // The filter on the project's organisation drops tasks whose log or project was not found by the
  // outer joins, so such tasks alone also end here.
  if (rows.empty()) throw ValidationError("当前公司的研发日志尚无关联研发人员的试制派工记录，无法统计");

  struct Group {
    // A set, so a person counts once however many rows name them.
    std::set<uint64_t> Members;
  };
  std::vector<uint64_t> project_ids;
  std::map<uint64_t, std::map<std::string, Group>> by_project;
  std::map<std::string, uint64_t> first_member;  // position -> smallest member id (0: none)
  for (const sql::Row& r : rows) {
    const uint64_t pid = r.Uint64(0);
    std::string position = Trimmed(TextOf(r, 2));
    const bool has_member = !r.IsNull(1);
    // Two cases share this label: a task without a member, and a member whose position is blank.
    if (position.empty() || !has_member) position = kUnfilled;
    auto [p, fresh] = by_project.try_emplace(pid);
    if (fresh) project_ids.push_back(pid);
    // Creates the group even when the row has no member. The position then appears for the project
    // with a count of 0.
    Group& g = p->second[position];
    const uint64_t mid = has_member ? r.Uint64(1) : 0;
    if (has_member) g.Members.insert(mid);
    auto [f, first] = first_member.try_emplace(position, mid);
    if (!first && mid < f->second) f->second = mid;
  }

  positions.clear();
  for (const auto& [pos, id] : first_member) positions.push_back(pos);
  // Positions are ordered by their smallest member id, with the unfilled one last. With Engineer
  // at 3, Tester at 1 and unfilled at 0 the columns read Tester, Engineer, unfilled.
  std::stable_sort(positions.begin(), positions.end(), [&](const std::string& a, const std::string& b) {
    if ((a == kUnfilled) != (b == kUnfilled)) return b == kUnfilled;
    // Each position came from this map, so the lookup finds an entry and does not insert during
    // the sort.
    const uint64_t ia = first_member[a], ib = first_member[b];
    if (ia != ib) return ia < ib;
    return a < b;
  });

  const auto projects = findOrgProjects(uc, ctx, org_id, project_ids);
  std::vector<ProjectHeadcountReportItem> items;
  for (uint64_t pid : project_ids) {
    auto p = projects.find(pid);
    // A project the lookup does not give back is left out, having no code or name to show.
    if (p == projects.end()) continue;
    ProjectHeadcountReportItem item;
    item.project_id = pid;
    item.project_code = p->second.code;
    item.project_name = p->second.name;
    for (const auto& [pos, g] : by_project[pid]) {
      const auto people = static_cast<int64_t>(g.Members.size());
      item.counts[pos] = people;
      // A member has a single position in the query, so adding up the positions does not count
      // anyone twice.
      item.total += people;
    }
    items.push_back(std::move(item));
  }
  // Reached when the rows named projects but the lookup returned none of them.
  if (items.empty()) throw ValidationError("当前公司的研发日志尚无关联研发人员的试制派工记录，无法统计");
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.project_code != b.project_code) return a.project_code < b.project_code;
    return a.project_id < b.project_id;
  });
  return items;
}

// ---- live worktime ratio ----------------------------------------------------------------

ProjectRDWorktimeRatioResult ProjectRDWorktimeRatio(UseCase& uc, const Ctx& ctx,
                                                    std::optional<uint64_t> org_id, uint64_t project_id) {
  sql::Executor& ex = uc.db();
  // Arguments are checked before the first query.
  if (!org_id || *org_id == 0) throw ValidationError("缺少组织信息");
  if (project_id == 0) throw ValidationError("项目不能为空");
  // The organisation is part of the condition, so a project of another organisation is answered
  // like one that does not exist.
  auto project = ex.QueryRow(ctx, "SELECT id, code, name FROM projects WHERE id = ? AND org_id = ?",
                             {project_id, *org_id});
  if (!project) throw ValidationError("项目不存在");
  ProjectRDWorktimeRatioResult out;
  out.project_id = project->Uint64(0);
  out.project_code = Trimmed(TextOf(*project, 1));
  out.project_name = Trimmed(TextOf(*project, 2));

  // Hours per (member, first seven characters of the work date), rounded per group.
  std::map<std::pair<std::string, std::string>, Decimal> groups;
  for (const effectiveTaskRow& t : readEffectiveTasks(uc, ctx, *org_id, "", project_id)) {
    // "2024-03-15" falls under "2024-03"; a shorter text is taken whole and left to the month
    // check below.
    groups[{t.member_name, t.work_date.substr(0, std::min<size_t>(7, t.work_date.size()))}] += t.hours;
  }
  std::map<std::pair<std::string, std::string>, Decimal> hours;  // (member, month)
  std::set<std::string> months, members;
  for (auto& [key, sum] : groups) {
    std::string month = Trimmed(key.second);
    std::string member = Trimmed(key.first);
    // Hours without a valid month or a member name have no cell to go to and are skipped.
    if (!validReportMonth(month) || member.empty()) continue;
    // Added, not assigned, because two raw keys such as "Ann" and "Ann " become the same pair once
    // trimmed.
    hours[{member, month}] += sum.Round(4);
    months.insert(month);
    members.insert(member);
  }
  // The set gives each month once in ascending text order, which is also the column order.
  out.months.assign(months.begin(), months.end());
  // Returns the project's id, code and name with no rows. It also keeps the attendance query from
  // running with an empty month list.
  if (out.months.empty()) return out;

  // The months can be the organisation's whole year of attendance: only the three columns
  // summed are read, into a small row, since mapping whole records cost several times the
  // read itself.
  std::map<std::pair<std::string, std::string>, Decimal> attendance;
  std::vector<attendanceHoursRow> attended;
  attendanceHoursQuery(uc, ctx, *org_id)
      .Select("name, month, work_hours")
      .Where("month IN ?", out.months)
      .Scan(attended);
  for (const attendanceHoursRow& a : attended) {
    // Only the project's people are answered for.
    std::string name = Trimmed(a.name);
    if (members.count(name) != 0) attendance[{std::move(name), a.month}] += a.work_hours;
  }

  // Each member gets a cell for each month, with 0 where nothing is recorded, so all rows have the
  // same width.
  for (const std::string& member : members) {
    ProjectRDWorktimeRatioRow row{member, {}};
    for (const std::string& month : out.months) {
      ProjectRDWorktimeRatioCell cell{month, Decimal(), Decimal(), Decimal()};
      if (auto h = hours.find({member, month}); h != hours.end()) cell.rd_hours = h->second.Round(4);
      if (auto a = attendance.find({member, month}); a != attendance.end()) {
        cell.attendance_hours = a->second.Round(4);
      }
      cell.ratio = RatioOf(cell.rd_hours, cell.attendance_hours, 6);
      row.cells.push_back(std::move(cell));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Cells are written in the order of the months array, so a reader can match them by position as
// well as by their month. An empty result still writes both arrays.
void WriteJson(json::Writer& w, const ProjectRDWorktimeRatioResult& r) {
  w.BeginObject();
  w.Key("project_id").Uint(r.project_id);
  w.Key("project_code").String(r.project_code);
  w.Key("project_name").String(r.project_name);
  w.Key("months").BeginArray();
  for (const auto& m : r.months) w.String(m);
  w.EndArray();
  w.Key("rows").BeginArray();
  for (const auto& row : r.rows) {
    w.BeginObject();
    w.Key("member_name").String(row.member_name);
    w.Key("cells").BeginArray();
    for (const auto& c : row.cells) {
      w.BeginObject();
      w.Key("month").String(c.month);
      // Decimals go through their own writer, which must directly follow the key it supplies the
      // value for.
      w.Key("rd_hours");
      decimal::WriteJson(w, c.rd_hours);
      w.Key("attendance_hours");
      decimal::WriteJson(w, c.attendance_hours);
      w.Key("ratio");
      decimal::WriteJson(w, c.ratio);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace tamrel::reporting

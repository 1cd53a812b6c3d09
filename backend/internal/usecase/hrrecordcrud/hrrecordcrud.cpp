/*
 * Reads an organisation's monthly personnel rows and deletes them under a guard. Both deletes go
 * through deleteGuarded, which locks the organisation, runs checkDelete and removes rows only when
 * no conflict was found, all in one transaction. checkDelete picks the conflict finder by record
 * type and turns its list into the message that decides whether the delete is blocked. Reads list
 * the matching ids first, then load the rows in batches and fill in current positions. The public
 * conflict methods run the same finders directly on the database, outside any transaction of their
 * own.
 */
#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "internal/usecase/reportlock/reportlock.hpp"
#include "internal/usecase/ucbase/batches.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/loose_date.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::hrrecordcrud {
namespace {

using model::HRMonthlyRecord;

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Id 0 counts as no organisation, just like an absent one. Callers dereference the optional only
// after this has returned true.
bool hasOrg(std::optional<uint64_t> org_id) { return org_id && *org_id != 0; }

// ^\d{4}-\d{2}$
bool isMonthPattern(std::string_view s) {
  // Only the shape is checked: 2025-13 passes, while 2025-1 fails on its length.
  if (s.size() != 7 || s[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The conflict text: the first five items, the total when there are more, and the hint.
std::string deleteConflictMessage(std::string_view title, const std::vector<std::string>& items,
                                  std::string_view unit, std::string_view hint) {
  // An empty text is the signal for no conflict, and checkDelete derives its blocked flag from it.
  if (items.empty()) return "";
  std::string joined;
  // With seven items the first five are joined and the text then gives the total, 7. With exactly
  // five there is no total.
  for (size_t i = 0; i < items.size() && i < 5; ++i) {
    if (i > 0) joined += "、";
    joined += items[i];
  }
  if (items.size() <= 5) return fmt::format("{}：{}。{}。", title, joined, hint);
  return fmt::format("{}：{} 等共 {} {}。{}。", title, joined, items.size(), unit, hint);
}

// The YYYY-MM-DD form of a stored work date that reads as a date, else "".
std::string normalizeWorkDate(std::string_view date) {
  // A date that cannot be read becomes an empty string instead of an error, so one odd row does
  // not stop the whole check.
  try {
    return utils::FormatDate(utils::ParseLooseDate(date));
  } catch (const std::exception&) {
    return "";
  }
}

// Restricts a query over the organisation's rows of one type to the ids when given, else
// to the trimmed month.
template <typename Q>
void narrowTargets(Q& q, const std::vector<uint64_t>& ids, std::string_view month) {
  // Ids take precedence, and the month is then ignored. The builder is changed in place, so the
  // caller's query carries the condition afterwards.
  if (!ids.empty()) {
    q.Where("id IN ?", ids);
  } else {
    q.Where("month = ?", Trimmed(month));
  }
}

// Fills the current position of each row from the member register (never written back).
void resolveMemberPositions(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                            std::vector<HRMonthlyRecord>& rows) {
  // Rows with a member id are looked up by that id alone, the others by trimmed name. Ids and
  // names are gathered without duplicates first, so one directory load serves all rows.
  std::vector<uint64_t> ids;
  std::vector<std::string> names;
  std::set<uint64_t> seen_ids;
  std::set<std::string, std::less<>> seen_names;
  for (const HRMonthlyRecord& r : rows) {
    if (r.member_id) {
      if (seen_ids.insert(*r.member_id).second) ids.push_back(*r.member_id);
    } else if (std::string n = Trimmed(r.name); !n.empty() && seen_names.insert(n).second) {
      names.push_back(std::move(n));
    }
  }
  if (ids.empty() && names.empty()) return;
  ucbase::MemberDirectory dir = ucbase::LoadMemberDirectory(ctx, ex, org_id, ids, names);
  std::map<std::string, std::string, std::less<>> position_of_name;
  for (const ucbase::MemberDirectoryRow& m : dir.Rows) {
    // The first member with a given name wins, because emplace keeps an existing entry. Members
    // without a position are passed over, so they cannot hide a namesake who has one.
    if (!m.Name.empty() && !m.Position.empty()) position_of_name.emplace(m.Name, m.Position);
  }
  for (HRMonthlyRecord& r : rows) {
    if (r.member_id) {
      auto it = dir.ByID.find(*r.member_id);
      // A member who is not found, or has no position, leaves the row's position as it was loaded.
      if (it != dir.ByID.end() && !it->second.Position.empty()) r.position = it->second.Position;
    } else if (auto it = position_of_name.find(Trimmed(r.name)); it != position_of_name.end()) {
      r.position = it->second;
    }
  }
}

// Declared ahead because checkDelete calls both finders, which are defined further down where the
// unnamed namespace is reopened.
std::vector<AttendanceDeleteConflict> attendanceDeleteConflicts(
    const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
    std::string_view record_type, const std::vector<uint64_t>& ids, std::string_view month);
std::vector<SocialSecurityDeleteConflict> socialSecurityDeleteConflicts(
    const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
    std::string_view record_type, const std::vector<uint64_t>& ids, std::string_view month);

DeleteCheckResult checkDelete(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                              std::string_view record_type, const std::vector<uint64_t>& ids,
                              std::string_view month) {
  // Rejecting other types first means the else branch below can only be attendance.
  ValidateRecordType(record_type);
  DeleteCheckResult out;
  out.record_type = std::string(record_type);
  if (record_type == kTypeSocialSecurity) {
    out.social_security = socialSecurityDeleteConflicts(ctx, ex, org_id, record_type, ids, month);
    out.message = SocialSecurityDeleteConflictMessage(out.social_security);
  } else {
    out.attendance = attendanceDeleteConflicts(ctx, ex, org_id, record_type, ids, month);
    out.message = AttendanceDeleteConflictMessage(out.attendance);
  }
  out.blocked = !out.message.empty();
  return out;
}

// The guard and the delete run in one transaction after the organisation's row lock, the
// lock every work-log write takes first: a work log being stored while the delete starts
// is committed before the guard looks, and one stored after it waits for the delete.
template <typename Narrow>
int64_t deleteGuarded(const Ctx& ctx, sql::DB& db, uint64_t org_id, std::string_view record_type,
                      const std::vector<uint64_t>& ids, std::string_view month, Narrow&& narrow) {
  return db.Transaction(ctx, [&](sql::Tx& tx) {
    ucbase::LockOrganization(ctx, tx, org_id);
    DeleteCheckResult check = checkDelete(ctx, tx, org_id, record_type, ids, month);
    // Throwing here leaves the transaction body before the delete is built.
    if (check.blocked) throw ucbase::ValidationError(check.message);
    // The organisation and type stay in the condition even when ids are given, so an id belonging
    // to another organisation or type deletes nothing.
    auto q = orm::From<HRMonthlyRecord>(ctx, tx).Where("org_id = ? AND record_type = ?", org_id,
                                                         std::string(record_type));
    // The caller's condition must select the same rows as the ids or month passed to the guard;
    // otherwise rows could be deleted that were not checked.
    narrow(q);
    return q.Delete();
  });
}

}  // namespace

void ValidateRecordType(std::string_view record_type) {
  if (record_type != kTypeAttendance && record_type != kTypeSocialSecurity) {
    throw Error("unsupported hr record type: " + utils::Quote(record_type));
  }
}

std::string AttendanceDeleteConflictMessage(const std::vector<AttendanceDeleteConflict>& conflicts) {
  std::vector<std::string> items;
  // One item per person and day, such as a name followed by 2025-01-05.
  for (const auto& c : conflicts) items.push_back(fmt::format("{} {}", c.name, c.work_date));
  return deleteConflictMessage("以下考勤当天已填写研发日志，不能删除", items, "条",
                               "请先删除对应研发日志");
}

std::string SocialSecurityDeleteConflictMessage(
    const std::vector<SocialSecurityDeleteConflict>& conflicts) {
  std::vector<std::string> items;
  for (const auto& c : conflicts) items.push_back(fmt::format("{} 已生成「{}」", c.month, c.report_name));
  return deleteConflictMessage("以下月份不能删除工资社保公积金数据", items, "个月",
                               "请先在报表页面删除对应报表");
}

void WriteJSON(json::Writer& w, const DeleteCheckResult& r) {
  w.BeginObject().Member("blocked", r.blocked).Member("message", r.message).Key("conflicts");
  w.BeginArray();
  // The record type chooses the list, not which list has entries. An empty list is written as an
  // empty array.
  if (r.record_type == kTypeAttendance) {
    for (const auto& c : r.attendance) {
      w.BeginObject()
          .Member("name", c.name)
          .Member("work_date", c.work_date)
          .Member("work_log_count", c.work_log_count)
          .EndObject();
    }
  } else {
    for (const auto& c : r.social_security) {
      w.BeginObject()
          .Member("month", c.month)
          .Member("report_type", c.report_type)
          .Member("report_name", c.report_name)
          .Member("report_no", c.report_no)
          .EndObject();
    }
  }
  w.EndArray().EndObject();
}

void WriteJSON(json::Writer& w, const ImportResult& r) {
  w.BeginObject()
      .Member("imported_count", r.imported_count)
      .Member("created_member_count", r.created_member_count)
      .Member("latest_month", r.latest_month)
      .EndObject();
}

std::vector<HRMonthlyRecord> HRRecordCrud::FindHRRecords(const Ctx& ctx,
                                                         std::optional<uint64_t> org_id,
                                                         std::string_view record_type,
                                                         std::string_view month) {
  std::vector<HRMonthlyRecord> rows;
  // Collects copies of every row, so the whole result is in memory at once; EachHRRecord itself
  // avoids that.
  EachHRRecord(ctx, org_id, record_type, month, [&](const HRMonthlyRecord& r) { rows.push_back(r); });
  return rows;
}

void HRRecordCrud::EachHRRecord(const Ctx& ctx, std::optional<uint64_t> org_id,
                                std::string_view record_type, std::string_view month,
                                const std::function<void(const HRMonthlyRecord&)>& fn,
                                size_t page_rows) {
  // Checked before the organisation, so an unsupported type throws even when there is no
  // organisation.
  ValidateRecordType(record_type);
  if (!hasOrg(org_id)) return;
  // By date and id, a batch at a time: an organisation's year of attendance is never
  // held whole.
  auto q = orm::From<HRMonthlyRecord>(ctx, db_)
               .Select("id, work_date")
               .Where("org_id = ?", *org_id)
               .Where("record_type = ?", std::string(record_type));
  // The month is compared as given, without trimming, unlike in the delete methods.
  if (!month.empty()) q.Where("month = ?", std::string(month));
  // The order is settled here, by date and then id. The batch query below sets none of its own, so
  // the sequence rests on this list.
  const ucbase::ListIds listed = ucbase::TakeListIds(q, "work_date asc, id asc");
  ucbase::EachOfIds<HRMonthlyRecord>(
      ctx, listed.ids, page_rows,
      [&](const std::vector<uint64_t>& ids) {
        std::vector<HRMonthlyRecord> rows = orm::From<HRMonthlyRecord>(ctx, db_).Where("id IN ?", ids).Find();
        // Positions are resolved for each batch, which keeps the register lookup as small as the
        // batch.
        resolveMemberPositions(ctx, db_, *org_id, rows);
        return rows;
      },
      [](const HRMonthlyRecord& r) { return r.id; }, fn);
}

namespace {

std::vector<AttendanceDeleteConflict> attendanceDeleteConflicts(
    const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
    std::string_view record_type, const std::vector<uint64_t>& ids, std::string_view month) {
  // Another record type gives no conflicts rather than an error, which matters to callers that
  // reach this without checkDelete.
  if (!hasOrg(org_id) || record_type != kTypeAttendance) return {};
  // With neither ids nor a month, the query would otherwise look for rows whose month is empty.
  if (ids.empty() && utils::TrimSpace(month).empty()) return {};

  auto q = orm::From<HRMonthlyRecord>(ctx, ex)
               .Select("name, work_date, member_id")
               .Where("org_id = ? AND record_type = ? AND TRIM(work_date) <> ''", *org_id,
                      std::string(kTypeAttendance));
  narrowTargets(q, ids, month);
  std::vector<HRMonthlyRecord> targets = q.Find();
  if (targets.empty()) return {};

  // Every spelling a work log may store the date in, pointing back to YYYY-MM-DD.
  // A month of attendance holds a few dozen dates over thousands of rows, and reading a
  // date asks the time zone, so each stored spelling is read once.
  std::map<std::string, std::string> form_to_date;
  // Maps each stored spelling to its YYYY-MM-DD form, or to an empty string when it cannot be
  // read.
  std::map<std::string, std::string, std::less<>> normalized;
  // Runs parallel to targets: entry i is the normalized date of row i.
  std::vector<std::string> target_dates(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    // The insertion reports whether the spelling is new. An unreadable one is remembered as empty
    // too, so it is not parsed again for the next row.
    auto [seen, fresh] = normalized.try_emplace(targets[i].work_date);
    if (fresh) {
      seen->second = normalizeWorkDate(targets[i].work_date);
      if (!seen->second.empty()) {
        for (std::string& v : utils::LooseDateVariants(seen->second)) {
          // Two stored spellings that both read as 2025-01-05 produce the same variants; emplace
          // keeps the first entry, and both point to the same date.
          form_to_date.emplace(std::move(v), seen->second);
        }
      }
    }
    target_dates[i] = seen->second;
  }
  // Without a readable date there is nothing to search for, and the IN list below would be empty.
  if (form_to_date.empty()) return {};
  std::vector<std::string> forms;
  for (const auto& [form, _] : form_to_date) forms.push_back(form);

  // Led by the organisation's projects, so their logs' dates are read from the project
  // and date index and only the matching logs' task rows are visited: the trimmed date
  // can use no index, and led by the task rows this read every task of the organisation.
  sql::Rows tasks = ex.Query(
      ctx,
      "SELECT TRIM(w.work_date) AS work_date, t.operator_member_id AS operator_member_id, "
      "TRIM(t.operator) AS operator, w.id AS work_log_id FROM projects p "
      "JOIN work_logs w ON w.project_id = p.id "
      "JOIN work_log_tasks t ON t.work_log_id = w.id "
      "WHERE p.org_id = ? AND TRIM(w.work_date) IN ?",
      {*org_id, forms});
  // (date, member id) and (date, name) to the work logs filed under them.
  std::map<std::pair<std::string, uint64_t>, std::set<uint64_t>> by_member;
  // Sets of log ids are kept because the join returns one row per task: a log with three tasks by
  // the same person must count once.
  std::map<std::pair<std::string, std::string>, std::set<uint64_t>> by_name;
  for (const sql::Row& row : tasks) {
    auto it = form_to_date.find(row.Get<std::string>(0));
    // The database may compare text more loosely than this map, for instance by ignoring case, so
    // a returned spelling need not be a key here.
    if (it == form_to_date.end()) continue;
    const uint64_t log_id = row.Get<uint64_t>(3);
    if (auto member = row.Get<std::optional<uint64_t>>(1)) {
      by_member[{it->second, *member}].insert(log_id);
    }
    // A task with a member id is filed under its operator name as well, so an attendance row that
    // has only a name can still find it.
    if (std::string op = Trimmed(row.Get<std::string>(2)); !op.empty()) {
      by_name[{it->second, op}].insert(log_id);
    }
  }

  // Keyed by date and name, so several attendance rows for one name and day become one conflict.
  std::map<std::pair<std::string, std::string>, std::set<uint64_t>> conflicts;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (target_dates[i].empty()) continue;
    const std::string name = Trimmed(targets[i].name);
    // Matches by member id and by name are united. If log 7 is found both ways, it is still one
    // log.
    std::set<uint64_t> logs;
    if (targets[i].member_id) {
      if (auto it = by_member.find({target_dates[i], *targets[i].member_id}); it != by_member.end()) {
        logs.insert(it->second.begin(), it->second.end());
      }
    }
    if (!name.empty()) {
      if (auto it = by_name.find({target_dates[i], name}); it != by_name.end()) {
        logs.insert(it->second.begin(), it->second.end());
      }
    }
    if (logs.empty()) continue;
    // Log ids are merged across rows: two rows with the same name and date that match logs 7 and 8
    // give one conflict with a count of 2.
    conflicts[{target_dates[i], name}].insert(logs.begin(), logs.end());
  }
  std::vector<AttendanceDeleteConflict> out;
  // The map's order is date, then name (byte order).
  for (const auto& [key, logs] : conflicts) {
    // The key holds the date first for sorting, while the result takes the name first.
    out.push_back({key.second, key.first, static_cast<int64_t>(logs.size())});
  }
  return out;
}

std::vector<SocialSecurityDeleteConflict> socialSecurityDeleteConflicts(
    const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
    std::string_view record_type, const std::vector<uint64_t>& ids, std::string_view month) {
  if (!hasOrg(org_id) || record_type != kTypeSocialSecurity) return {};
  // The condition on a non-blank month also covers a call with neither ids nor month: narrowing
  // then asks for an empty month, and no row can meet both.
  auto q = orm::From<HRMonthlyRecord>(ctx, ex).Where(
      "org_id = ? AND record_type = ? AND TRIM(month) <> ''", *org_id,
      std::string(kTypeSocialSecurity));
  narrowTargets(q, ids, month);
  std::set<std::string> months;
  for (const std::string& m : q.Distinct().template Pluck<std::string>("month")) {
    // Distinct works on the stored text, so months that differ only in surrounding spaces are
    // merged here, after trimming.
    if (std::string v = Trimmed(m); !v.empty()) months.insert(std::move(v));
  }
  // No months means no matching salary rows, so the reports are not queried.
  if (months.empty()) return {};
  std::map<std::string, model::AggregateReport> reports = reportlock::FindLaborCostReports(
      ctx, ex, org_id, std::vector<std::string>(months.begin(), months.end()));
  std::vector<SocialSecurityDeleteConflict> out;
  // The set is sorted, so months written YYYY-MM are reported in calendar order.
  for (const std::string& m : months) {
    auto it = reports.find(m);
    // A month without a stored report does not stand in the way of deletion.
    if (it == reports.end()) continue;
    out.push_back({m, it->second.report_type, reportlock::ReportName(it->second.report_type),
                   it->second.report_no});
  }
  return out;
}

}  // namespace

DeleteCheckResult HRRecordCrud::CheckDelete(const Ctx& ctx, std::optional<uint64_t> org_id,
                                            std::string_view record_type,
                                            const std::vector<uint64_t>& ids,
                                            std::string_view month) {
  // Runs without the organisation's lock, so the answer can be outdated by the time a delete is
  // requested. The delete methods therefore run the check again under the lock.
  return checkDelete(ctx, db_, org_id, record_type, ids, month);
}

std::vector<AttendanceDeleteConflict> HRRecordCrud::FindAttendanceDeleteConflicts(
    const Ctx& ctx, std::optional<uint64_t> org_id, std::string_view record_type,
    const std::vector<uint64_t>& ids, std::string_view month) {
  // The type is not validated on this path: anything but attendance gives an empty list, where
  // CheckDelete would throw for an unsupported type.
  return attendanceDeleteConflicts(ctx, db_, org_id, record_type, ids, month);
}

std::vector<SocialSecurityDeleteConflict> HRRecordCrud::FindSocialSecurityDeleteConflicts(
    const Ctx& ctx, std::optional<uint64_t> org_id, std::string_view record_type,
    const std::vector<uint64_t>& ids, std::string_view month) {
  return socialSecurityDeleteConflicts(ctx, db_, org_id, record_type, ids, month);
}

int64_t HRRecordCrud::DeleteByIDs(const Ctx& ctx, std::optional<uint64_t> org_id,
                                  std::string_view record_type, const std::vector<uint64_t>& ids) {
  ValidateRecordType(record_type);
  // An empty id list has to stop here, since the guard would take it as a request to go by month.
  if (!hasOrg(org_id) || ids.empty()) return 0;
  // The month is left empty because the guard ignores it once ids are present.
  return deleteGuarded(ctx, db_, *org_id, record_type, ids, "",
                       [&](auto& q) { q.Where("id IN ?", ids); });
}

int64_t HRRecordCrud::DeleteByMonth(const Ctx& ctx, std::optional<uint64_t> org_id,
                                    std::string_view record_type, std::string_view month) {
  ValidateRecordType(record_type);
  if (!hasOrg(org_id)) return 0;
  const std::string m = Trimmed(month);
  // A blank or malformed month ends here with 0, before the transaction and the lock.
  if (!isMonthPattern(m)) return 0;
  // The empty id list sends the guard down the month path, and the guard and the delete use the
  // same trimmed value.
  return deleteGuarded(ctx, db_, *org_id, record_type, {}, m,
                       [&](auto& q) { q.Where("month = ?", m); });
}

std::vector<HRMonthlyRecord> FindAttendanceByDate(const Ctx& ctx, sql::Executor& ex,
                                                  std::optional<uint64_t> org_id,
                                                  std::string_view work_date) {
  const std::string d = Trimmed(work_date);
  if (!hasOrg(org_id) || d.empty()) return {};
  // The date is matched as stored text, so a row holding the same day in another spelling is not
  // found.
  return orm::From<HRMonthlyRecord>(ctx, ex)
      .Where("org_id = ? AND record_type = ? AND work_date = ?", *org_id,
             std::string(kTypeAttendance), d)
      .Order("id asc")
      .Find();
}

std::vector<HRMonthlyRecord> FindAttendanceByRange(const Ctx& ctx, sql::Executor& ex,
                                                   std::optional<uint64_t> org_id,
                                                   std::string_view first_date,
                                                   std::string_view last_date) {
  const std::string first = Trimmed(first_date), last = Trimmed(last_date);
  if (!hasOrg(org_id) || first.empty() || last.empty()) return {};
  // Text comparison follows the calendar only for zero-padded dates: 2025-1-5 sorts after
  // 2025-01-31. A first date later than the last one matches nothing.
  return orm::From<HRMonthlyRecord>(ctx, ex)
      .Where("org_id = ? AND record_type = ? AND work_date >= ? AND work_date <= ?", *org_id,
             std::string(kTypeAttendance), first, last)
      .Order("work_date asc, id asc")
      .Find();
}

}  // namespace tamrel::hrrecordcrud

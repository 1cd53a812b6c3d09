#pragma once
// The hours and pay the hour and labour-cost reports compare: effective work-log hours
// per person (by the task member name), attendance hours and pay totals per trimmed name.
// Sums are taken in C++ with Decimal and names are ordered by their bytes, the same on
// every back end.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/hr_record.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {

using decimal::Decimal;

// The name a task's hours count for: the trimmed operator, else the log's trimmed creator
// text, else the creating user's trimmed name, else "未填写".
std::string taskMemberName(std::string_view op, std::string_view creator,
                           std::string_view user_name);

// One task row of an effective work log of the organisation, with its log and project.
struct effectiveTaskRow {
  uint64_t task_id = 0;
  uint64_t work_log_id = 0;
  int seq = 0;
  std::string log_code;      // trimmed
  std::string member_name;   // taskMemberName
  uint64_t project_id = 0;
  std::string project_code;  // trimmed
  std::string project_name;  // trimmed
  std::string order_numbers;  // as stored
  std::string work_date;      // trimmed
  std::string start_time;     // trimmed
  std::string end_time;       // trimmed
  Decimal hours;
  std::optional<uint64_t> equipment_id;
  std::string equipment;  // trimmed
};

// The task rows of the organisation's effective work logs whose work date begins with
// `date_prefix` (every date when empty), of one project when given, by work-log id and
// task seq.
std::vector<effectiveTaskRow> readEffectiveTasks(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                                 std::string_view date_prefix,
                                                 std::optional<uint64_t> project_id = std::nullopt);

struct rdMemberProjectHoursRow {
  std::string MemberName;
  uint64_t ProjectID = 0;
  std::string ProjectName;
  Decimal Hours;
};

// Effective hours per (member name, project), rounded to 4 places, ordered by member
// name, project name, project id. `year` empty: every year.
std::vector<rdMemberProjectHoursRow> sumWorkLogHoursByMemberAndProject(UseCase& uc,
                                                                       const Ctx& ctx,
                                                                       uint64_t org_id,
                                                                       std::string_view year);

struct rdMemberProjectGroup {
  std::string Name;
  Decimal Hours;
  std::vector<std::string> Projects;
  std::set<std::string> seen;
};
// Per member in first-seen order: the hours added up, non-blank project names once each.
std::vector<rdMemberProjectGroup> groupMemberProjectHours(
    const std::vector<rdMemberProjectHoursRow>& rows);

// The organisation's attendance records with a name (callers narrow it further).
orm::Query<model::HRMonthlyRecord> attendanceHoursQuery(UseCase& uc, const Ctx& ctx,
                                                        uint64_t org_id);

// Attendance hours per trimmed name (rounded to 4 places); `month` empty: every month.
std::map<std::string, Decimal, std::less<>> sumAttendanceHoursByMember(UseCase& uc,
                                                                       const Ctx& ctx,
                                                                       uint64_t org_id,
                                                                       std::string_view month);

struct rdMemberSocialAmounts {
  std::string MemberName;
  Decimal TotalSalary;
  Decimal TotalSocial;
  Decimal TotalHousingFund;
};
// Pay totals per trimmed name (each rounded to 2 places); `month` empty: every month.
std::map<std::string, rdMemberSocialAmounts, std::less<>> sumSocialAmountsByMember(
    UseCase& uc, const Ctx& ctx, uint64_t org_id, std::string_view month);

// The per-name totals of given attendance and pay records (what the two sums above give
// for the records they read); with `only_type`, records of other types are passed over,
// so one list of both kinds serves both totals without being split into copies.
std::map<std::string, Decimal, std::less<>> attendanceTotals(
    const std::vector<model::HRMonthlyRecord>& records, std::string_view only_type = {});
std::map<std::string, rdMemberSocialAmounts, std::less<>> socialTotals(
    const std::vector<model::HRMonthlyRecord>& records, std::string_view only_type = {});

// The organisation's HR records of these types and the month with a non-blank name (names
// trimmed), ordered by name (bytes), work date, id.
std::vector<model::HRMonthlyRecord> listHRRecordsByName(UseCase& uc, const Ctx& ctx,
                                                        uint64_t org_id,
                                                        const std::vector<std::string>& record_types,
                                                        std::string_view month);

}  // namespace tamrel::reporting

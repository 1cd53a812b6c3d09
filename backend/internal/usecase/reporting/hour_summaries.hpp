/*
 * Defines the data that passes between computing, storing and showing these reports. For the
 * stored kinds, a header struct describes the report as a whole and item structs hold its rows,
 * tied to it by report_id and ordered by seq. The compute functions fill only names, keys and
 * figures, and leave row ids, report ids, sequence numbers and times at their defaults. The live
 * ratio types stand apart: they have no ids of their own and no table schema, and go straight to
 * JSON.
 */
#pragma once
// The person- and equipment-hour reports: person ratio, annual worktime, monthly
// worktime summary, equipment usage time and project headcount, and the live worktime
// ratio of one project. Their rows are computed here from the work-log, HR, member and
// equipment tables; storing them is the report store's.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/sql/db.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/value.hpp"
#include "internal/usecase/reporting/store.hpp"

namespace boost::json {
// Declared without its header, which is enough for the reference parameters below and spares
// includers the JSON library.
class object;
}
namespace tamrel::json {
// Used by reference only, so the declaration is enough here too.
class Writer;
}

namespace tamrel::reporting {

using decimal::Decimal;
using Time = sql::Time;

// ---- payloads ---------------------------------------------------------------------

struct RDProjectPersonRatioReport {
  uint64_t id = 0;
  // Empty and 0 are different values here, though ProjectRDWorktimeRatio refuses both as a missing
  // organisation.
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string generated_by;
  uint64_t created_by = 0;
  Time created_at{};
  Time updated_at{};

  // Static, so the column mapping can be had without a report at hand.
  static const orm::Table<RDProjectPersonRatioReport>& Schema();
};

// One person across all their projects. The rows come from names in the work logs, so a person
// without a member record appears as well.
struct RDProjectPersonRatioReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  // Empty when the name has no member record; member_code and department are then blank too.
  std::optional<uint64_t> member_id;
  std::string member_code;
  std::string member_name;
  // Holds the member's position, trimmed.
  std::string department;
  // Project names joined into one text with "、", for display and not for lookup.
  std::string projects;
  // Salary, social insurance and housing fund added together, to 2 places; 0 when the person has
  // no such record.
  Decimal cost;
  Decimal rd_hours;
  Decimal attendance_hours;
  // rd_hours / attendance_hours to 6 places. It is 0 without attendance and can go above 1.
  Decimal ratio;
  // cost times the already rounded ratio, to 2 places.
  Decimal allocated;
  // True only when there is attendance and rd_hours exceed it, so ratio 0 from missing attendance
  // is not marked.
  bool ratio_over_limit = false;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<RDProjectPersonRatioReportItem>& Schema();
};

struct RDAnnualWorktimeReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  // Kept as text, the form in which ComputeRDAnnualWorktimeItems takes it.
  std::string year;
  std::string generated_by;
  uint64_t created_by = 0;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<RDAnnualWorktimeReport>& Schema();
};

struct RDAnnualWorktimeReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  std::optional<uint64_t> member_id;
  std::string member_code;
  std::string member_name;
  std::string department;
  std::string projects;
  // The year's hours over all of the person's projects, rounded to 4 places.
  Decimal annual_hours;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<RDAnnualWorktimeReportItem>& Schema();
};

// ComputeRDMonthlyWorktimeSummary fills the month, the count, both totals and the ratio; the
// remaining members are left to its caller.
struct RDMonthlyWorktimeSummaryReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string report_month;
  // Counts distinct member names, not items: one person on three orders is one member.
  int64_t member_count = 0;
  Decimal total_rd_hours;
  // Adds each member's attendance once, so it can be less than the sum of the attendance column
  // over the items.
  Decimal total_attendance_hours;
  // total_rd_hours over total_attendance_hours, not an average of the item ratios.
  Decimal ratio;
  std::string generated_by;
  uint64_t created_by = 0;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<RDMonthlyWorktimeSummaryReport>& Schema();
};

// One combination of member, project and order number, the same three parts that make up
// RDMonthlyWorktimeSummaryItemKey.
struct RDMonthlyWorktimeSummaryReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  std::string member_name;
  std::string order_number;
  // The member's share for this order. A log that names several orders has its hours divided
  // evenly among them.
  Decimal rd_hours;
  // The member's full attendance for the month, the same on each of their items. Do not add it up
  // over items.
  Decimal attendance_hours;
  Decimal ratio;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<RDMonthlyWorktimeSummaryReportItem>& Schema();
};

struct EquipmentUsageTimeReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  // First day of the range; the range includes both this day and end_date.
  std::string start_date;
  std::string end_date;
  std::string generated_by;
  uint64_t created_by = 0;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<EquipmentUsageTimeReport>& Schema();
};

// One piece of equipment, either a record of the equipment table or a text typed into the work log
// that matches no record.
struct EquipmentUsageTimeReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  // Set only when an equipment record was matched, by id or by trimmed name.
  std::optional<uint64_t> equipment_id;
  std::string equipment_code;
  // The record's name if it has one, otherwise the text typed in the log.
  std::string equipment_name;
  // Total over all tasks that lead to the same equipment, to 4 places.
  Decimal used_hours;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<EquipmentUsageTimeReportItem>& Schema();
};

struct ProjectHeadcountReport {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string generated_by;
  uint64_t created_by = 0;
  // The column order for the items' counts. The maps there sort by text, so this list is what
  // carries the order.
  std::vector<std::string> positions;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<ProjectHeadcountReport>& Schema();
  // The positions follow the described members.
  static void WriteExtraJson(json::Writer& w, const ProjectHeadcountReport& v);
  // Fills v in place and is the counterpart of WriteExtraJson: a change to what one writes has to
  // be matched in the other.
  static void ReadExtraJson(const boost::json::object& o, ProjectHeadcountReport& v);
};

// The people of one project by position. A person on two projects is counted in both, so totals
// over items can exceed the number of people.
struct ProjectHeadcountReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  // Holds only positions found in this project; read a missing one as 0. An entry can itself be 0
  // when its tasks name no member.
  std::map<std::string, int64_t> counts;  // position -> people
  // Sum of the counts, and so the number of distinct people on the project.
  int64_t total = 0;
  Time created_at{};
  Time updated_at{};

  static const orm::Table<ProjectHeadcountReportItem>& Schema();
  // Needed besides the schema because counts is a map with varying keys. The reader below has to
  // accept what this writes.
  static void WriteExtraJson(json::Writer& w, const ProjectHeadcountReportItem& v);
  static void ReadExtraJson(const boost::json::object& o, ProjectHeadcountReportItem& v);
};

// The live ratio of one project (never stored).
struct ProjectRDWorktimeRatioCell {
  // Year and month, such as "2024-03", equal to the entry at the same position in the result's
  // months.
  std::string month;
  Decimal rd_hours;
  Decimal attendance_hours;
  // 0 when the month has no attendance, even if rd_hours is above 0.
  Decimal ratio;
};
struct ProjectRDWorktimeRatioRow {
  std::string member_name;
  // As many cells as the result has months, in the same order, with zeros where nothing was
  // recorded.
  std::vector<ProjectRDWorktimeRatioCell> cells;
};
struct ProjectRDWorktimeRatioResult {
  uint64_t project_id = 0;
  std::string project_code;
  std::string project_name;
  // Ascending, and limited to months in which the project has hours. Attendance in other months
  // does not add a column.
  std::vector<std::string> months;
  // In order of member name; empty together with months.
  std::vector<ProjectRDWorktimeRatioRow> rows;
};
void WriteJson(json::Writer& w, const ProjectRDWorktimeRatioResult& r);

// ---- computations (validated input; throw ValidationError with the user's text) -------

std::vector<RDProjectPersonRatioReportItem> ComputeRDProjectPersonRatioItems(UseCase& uc, const Ctx& ctx,
                                                                            uint64_t org_id);
// The year is passed on to the work-log sums and quoted in the refusal text. Items come back by
// member code, then name.
std::vector<RDAnnualWorktimeReportItem> ComputeRDAnnualWorktimeItems(UseCase& uc, const Ctx& ctx,
                                                                    uint64_t org_id,
                                                                    const std::string& year);
// Items and the header totals of the month.
std::vector<RDMonthlyWorktimeSummaryReportItem> ComputeRDMonthlyWorktimeSummary(UseCase& uc, const Ctx& ctx, uint64_t org_id, const std::string& month,
    RDMonthlyWorktimeSummaryReport& header);
// The row key of a summary item: member name, project id and order number joined by
// the unit separator.
std::string RDMonthlyWorktimeSummaryItemKey(std::string_view member_name, uint64_t project_id,
                                            std::string_view order_number);
// The dates must be readable and begin with the year, because the first four characters serve as
// an early filter. Work dates that cannot be parsed are skipped without a message.
std::vector<EquipmentUsageTimeReportItem> ComputeEquipmentUsageTimeItems(UseCase& uc, const Ctx& ctx,
                                                                        uint64_t org_id,
                                                                        const std::string& start_date,
                                                                        const std::string& end_date);
// Works on the item alone, giving for example "code:E-01", or "name:Mill" when the code is blank
// after trimming.
std::string EquipmentUsageTimeRowKey(const EquipmentUsageTimeReportItem& item);
// Items in report order and the positions in column order.
std::vector<ProjectHeadcountReportItem> ComputeProjectHeadcount(UseCase& uc, const Ctx& ctx,
                                                               uint64_t org_id,
                                                               std::vector<std::string>& positions);
// The live person-by-month table of one project (for the project pages; never stored).
ProjectRDWorktimeRatioResult ProjectRDWorktimeRatio(UseCase& uc, const Ctx& ctx,
                                                    std::optional<uint64_t> org_id, uint64_t project_id);

// ---- generation bodies ----------------------------------------------------------------

struct RDAnnualWorktimeGenerateInput {
  // Plain text as given; blank is a valid choice here.
  std::string year;
};
struct RDMonthlyWorktimeSummaryGenerateInput {
  std::string report_month;
};
struct EquipmentUsageTimeGenerateInput {
  // Both dates are text and are turned into days only when the hours are computed.
  std::string start_date;
  std::string end_date;
};

// ---- stored reports ------------------------------------------------------------------

using RDProjectPersonRatioReportDetail = UseCase::Detail<RDProjectPersonRatioReport, RDProjectPersonRatioReportItem>;
using RDAnnualWorktimeReportDetail = UseCase::Detail<RDAnnualWorktimeReport, RDAnnualWorktimeReportItem>;
using RDMonthlyWorktimeSummaryReportDetail =
    UseCase::Detail<RDMonthlyWorktimeSummaryReport, RDMonthlyWorktimeSummaryReportItem>;
using EquipmentUsageTimeReportDetail = UseCase::Detail<EquipmentUsageTimeReport, EquipmentUsageTimeReportItem>;
using ProjectHeadcountReportDetail = UseCase::Detail<ProjectHeadcountReport, ProjectHeadcountReportItem>;

// Each generation validates, computes, stores a new numbered report and gives its
// header; a refusal is a ValidationError with the user's text.
RDProjectPersonRatioReport GenerateRDProjectPersonRatio(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                        std::optional<uint64_t> org_id);
std::vector<RDProjectPersonRatioReport> ListRDProjectPersonRatio(UseCase& uc, const Ctx& ctx,
                                                                 std::optional<uint64_t> org_id);
RDProjectPersonRatioReportDetail GetRDProjectPersonRatio(UseCase& uc, const Ctx& ctx,
                                                         std::optional<uint64_t> org_id, uint64_t id);

// `year` blank: this year.
RDAnnualWorktimeReport GenerateRDAnnualWorktime(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                std::optional<uint64_t> org_id, std::string_view year);
std::vector<RDAnnualWorktimeReport> ListRDAnnualWorktime(UseCase& uc, const Ctx& ctx,
                                                         std::optional<uint64_t> org_id);
RDAnnualWorktimeReportDetail GetRDAnnualWorktime(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                                 uint64_t id);

RDMonthlyWorktimeSummaryReport GenerateRDMonthlyWorktimeSummary(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                                std::optional<uint64_t> org_id,
                                                                std::string_view report_month);
std::vector<RDMonthlyWorktimeSummaryReport> ListRDMonthlyWorktimeSummary(UseCase& uc, const Ctx& ctx,
                                                                         std::optional<uint64_t> org_id);
RDMonthlyWorktimeSummaryReportDetail GetRDMonthlyWorktimeSummary(UseCase& uc, const Ctx& ctx,
                                                                 std::optional<uint64_t> org_id, uint64_t id);

EquipmentUsageTimeReport GenerateEquipmentUsageTime(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                    std::optional<uint64_t> org_id, std::string_view start_date,
                                                    std::string_view end_date);
std::vector<EquipmentUsageTimeReport> ListEquipmentUsageTime(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id);
EquipmentUsageTimeReportDetail GetEquipmentUsageTime(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                                     uint64_t id);

ProjectHeadcountReport GenerateProjectHeadcount(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                std::optional<uint64_t> org_id);
std::vector<ProjectHeadcountReport> ListProjectHeadcount(UseCase& uc, const Ctx& ctx,
                                                         std::optional<uint64_t> org_id);
ProjectHeadcountReportDetail GetProjectHeadcount(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                                 uint64_t id);


}  // namespace tamrel::reporting

/*
 * Declares reports that share one shape: a Generate function returns the header of a new report, a
 * List function the headers, and a Get function one header with its items. The salary allocation
 * also exposes its steps: the month's work-log rows are read, computed into items, and turned
 * together with the pay records into sources for those items. The regroupings use the same header
 * type as the allocation but have item types of their own.
 */
#pragma once
// The project worktime report, the monthly R&D salary allocation and its two regroupings
// (labour cost by order number, cost by cost centre).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usecase/reporting/member_hours.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::reporting {

using decimal::Decimal;

// "YYYY-MM" with a month 01 to 12 and nothing else.
bool validReportMonth(std::string_view month);

// "capitalized" when a number of the list begins with "12", else "expensed" when one
// begins with "14", else "".
std::string rdOrderNumberNature(std::string_view order_numbers);

// ---------------------------------------------------------------------------------------
// Worktime

struct WorktimeReport {
  // Ids start at 0 because C++ would otherwise leave them indeterminate in a default-initialised
  // row; the strings and the optional initialise themselves.
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  uint64_t project_id = 0;
  // The code and name stand beside the id, so whoever shows the header needs no project lookup.
  std::string project_code;
  std::string project_name;
  std::string report_month;
  Decimal total_hours;
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  // Lists the columns and the fields they belong to, in the way of
  // FinalBudgetGeneratedRow::Schema. A field added to the struct is not mapped until it is named
  // there too.
  static const orm::Table<WorktimeReport>& Schema();
};

// Ties hours to one work log and one member by name. There is no member id here, so the name is
// the only link to the person.
struct WorktimeReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  uint64_t work_log_id = 0;
  std::string work_log_code;
  std::string member_name;
  std::string work_date;
  std::string time_range;
  std::string start_time;
  std::string end_time;
  Decimal hours;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<WorktimeReportItem>& Schema();
};

using WorktimeReportDetail = UseCase::Detail<WorktimeReport, WorktimeReportItem>;

// Returns the header only; the items are read afterwards with GetWorktime and the header's id.
WorktimeReport GenerateWorktime(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                std::optional<uint64_t> org_id, uint64_t project_id,
                                std::string_view report_month);
std::vector<WorktimeReport> ListWorktime(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id);
WorktimeReportDetail GetWorktime(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                                 uint64_t id);

// ---------------------------------------------------------------------------------------
// Salary allocation

// The header of the salary allocation and of its two monthly regroupings.
struct RDMonthReportHeader {
  // Three report names are aliases of this struct, so the compiler does not notice when a header
  // of one kind is passed for another, and functions cannot be overloaded on them. The kind is
  // told apart by the function that is called.
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string report_month;
  std::string generated_by;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;
  // One mapping serves all three kinds of report, so a change of a column here reaches each of
  // them.
  static const orm::Table<RDMonthReportHeader>& Schema();
};
using RDSalaryAllocationReport = RDMonthReportHeader;

// One line per member, project and order number, the same three parts that
// buildRDSalaryAllocationItemKey takes.
struct RDSalaryAllocationReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  std::string member_name;
  uint64_t project_id = 0;
  std::string project_name;
  // A single number, unlike the list in the work-log row. A log with two order numbers therefore
  // feeds two items of the same member and project, and one without any feeds an item with an
  // empty number.
  std::string order_number;
  Decimal rd_hours;
  Decimal attendance_hours;
  Decimal ratio;
  // A flag of its own, so that a reader of the item need not know the limit.
  bool ratio_over_limit = false;
  Decimal total_salary;
  Decimal total_social_insurance;
  Decimal total_housing_fund;
  // The rd_ amounts pair up with the total_ amounts above in the same order: salary, social
  // insurance, housing fund.
  Decimal rd_salary;
  Decimal rd_social_insurance;
  Decimal rd_housing_fund;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDSalaryAllocationReportItem>& Schema();
};

using RDSalaryAllocationReportDetail =
    UseCase::Detail<RDSalaryAllocationReport, RDSalaryAllocationReportItem>;

// One effective work log and member name of the month.
struct rdSalaryAllocationWorkLogSourceRow {
  // Not unique among the rows: a log with two member names gives two rows with the same ID, so a
  // map keyed by ID alone would lose one of them.
  uint64_t ID = 0;
  std::string Code;
  std::string MemberName;
  uint64_t ProjectID = 0;
  std::string ProjectCode;
  std::string ProjectName;
  // Still the whole list as text; splitOrderNumbersOrNone takes it apart.
  std::string OrderNumbers;
  std::string WorkDate;
  std::string StartTime;
  std::string EndTime;
  Decimal Hours;
};

// The order numbers a log's hours are split over; one empty number when it has none.
std::vector<std::string> splitOrderNumbersOrNone(std::string_view text);
// The effective work logs of the month, one row per (log, member name) with the hours
// rounded to 4 places, by member name, project name, project id, work date and log id.
std::vector<rdSalaryAllocationWorkLogSourceRow> rdSalaryAllocationWorkLogRows(UseCase& uc, const Ctx& ctx,
                                                                              uint64_t org_id,
                                                                              std::string_view month);

// The rows are returned with the items so that a caller can hand them to
// buildRDSalaryAllocationSources without reading the logs again, which keeps the sources in step
// with the items.
struct rdSalaryAllocationComputation {
  std::vector<RDSalaryAllocationReportItem> items;  // report order
  std::vector<rdSalaryAllocationWorkLogSourceRow> work_logs;
};

// Entries of by_item_key are found only with a key built here, so both sides must use this
// function. The project goes in by id, which keeps two projects of the same name apart.
std::string buildRDSalaryAllocationItemKey(std::string_view member_name, uint64_t project_id,
                                           std::string_view order_number);
// The items of a validated month; no effective log: "所选月份暂无已生效的研发日志".
rdSalaryAllocationComputation computeRDSalaryAllocationItems(UseCase& uc, const Ctx& ctx,
                                                             uint64_t org_id,
                                                             std::string_view month);

// The maps have different keys. Work logs belong to one item, while attendance and pay belong to
// the person: a member with three items has three entries in the first map but one in each of the
// others, shared by all three items.
struct rdSalaryAllocationSources {
  std::map<std::string, std::vector<aggregateReportRowSourceInput>> by_item_key;  // work logs
  std::map<std::string, std::vector<aggregateReportRowSourceInput>> attendance;   // by name
  std::map<std::string, std::vector<aggregateReportRowSourceInput>> social;       // by name
};
// The sources from the month's attendance and pay records already read (listHRRecordsByName).
rdSalaryAllocationSources buildRDSalaryAllocationSources(
    const std::vector<rdSalaryAllocationWorkLogSourceRow>& rows,
    const std::vector<model::HRMonthlyRecord>& hr);

// Takes the organisation as an optional and the month as entered, whereas
// computeRDSalaryAllocationItems wants a plain id and a validated month; both have to be settled
// before that call.
RDSalaryAllocationReport GenerateRDSalaryAllocation(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                    std::optional<uint64_t> org_id,
                                                    std::string_view report_month);
std::vector<RDSalaryAllocationReport> ListRDSalaryAllocation(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id);
RDSalaryAllocationReportDetail GetRDSalaryAllocation(UseCase& uc, const Ctx& ctx,
                                                     std::optional<uint64_t> org_id, uint64_t id);

// ---------------------------------------------------------------------------------------
// Labour-cost summary and cost-centre allocation

using RDLaborCostSummaryReport = RDMonthReportHeader;
using RDCostCenterAllocationReport = RDMonthReportHeader;

// Carries no member and no project, only the order number, with a subject number for each of the
// three amounts.
struct RDLaborCostSummaryReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  std::string order_number;
  Decimal salary_amount;
  // Subject numbers are text, so leading zeros survive.
  std::string salary_subject_no;
  Decimal social_amount;
  std::string social_subject_no;
  Decimal housing_amount;
  std::string housing_subject_no;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDLaborCostSummaryReportItem>& Schema();
};

// Here each subject number comes before its amount, the reverse of RDLaborCostSummaryReportItem,
// so values listed by position for one struct do not fit the other.
struct RDCostCenterAllocationReportItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  std::string cost_center_code;
  std::string cost_center_name;
  std::string salary_subject_no;
  Decimal salary_amount;
  std::string social_subject_no;
  Decimal social_amount;
  std::string housing_subject_no;
  Decimal housing_amount;
  orm::Time created_at;
  orm::Time updated_at;
  static const orm::Table<RDCostCenterAllocationReportItem>& Schema();
};

using RDLaborCostSummaryReportDetail =
    UseCase::Detail<RDLaborCostSummaryReport, RDLaborCostSummaryReportItem>;
using RDCostCenterAllocationReportDetail =
    UseCase::Detail<RDCostCenterAllocationReport, RDCostCenterAllocationReportItem>;

// Nature ("资本化支出", "费用化支出") to the subject numbers of 工资, 社会保险, 住房公积金.
std::map<std::string, std::vector<std::string>> loadRDLaborCostSubjectNos(UseCase& uc,
                                                                         const Ctx& ctx,
                                                                         uint64_t org_id);

struct memberCostCenter {
  std::string Code;
  std::string Name;
};
// std::less<> lets a caller look up a std::string_view without building a std::string first.
std::map<std::string, memberCostCenter, std::less<>> findMemberCostCenters(
    UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id);

// Asks for the month and not for the id of a salary allocation, so the caller does not choose a
// saved one to regroup.
RDLaborCostSummaryReport GenerateRDLaborCostSummary(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                                    std::optional<uint64_t> org_id,
                                                    std::string_view report_month);
RDCostCenterAllocationReport GenerateRDCostCenterAllocation(UseCase& uc, const Ctx& ctx,
                                                            uint64_t user_id,
                                                            std::optional<uint64_t> org_id,
                                                            std::string_view report_month);
std::vector<RDLaborCostSummaryReport> ListRDLaborCostSummary(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id);
std::vector<RDCostCenterAllocationReport> ListRDCostCenterAllocation(UseCase& uc, const Ctx& ctx,
                                                                     std::optional<uint64_t> org_id);
// The header type is the same as for the cost-centre report; the item type is what sets the two
// details apart.
RDLaborCostSummaryReportDetail GetRDLaborCostSummary(UseCase& uc, const Ctx& ctx,
                                                     std::optional<uint64_t> org_id, uint64_t id);
RDCostCenterAllocationReportDetail GetRDCostCenterAllocation(UseCase& uc, const Ctx& ctx,
                                                             std::optional<uint64_t> org_id,
                                                             uint64_t id);

}  // namespace tamrel::reporting

#pragma once
// Fixed vocabularies that several subsystems share: the permission module keys, the
// titles of the report types, the kinds of AI analysis, the destinations of outbound
// material documents and the archive categories.
//
// Every table is built once, on first use (the server touches them before it accepts
// requests), and is only read afterwards, by any number of threads. The texts are the
// system's own and are compared byte for byte.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::constants {

// The key of one permission module: roles grant them, the module gates check them and
// the web client shows its menus by them. Every key is one of the constants below.
using ModuleKey = std::string_view;

// Main modules.
inline constexpr ModuleKey kModuleDashboard = "dashboard";
inline constexpr ModuleKey kModuleProject = "project";
inline constexpr ModuleKey kModuleFinance = "finance";
inline constexpr ModuleKey kModuleHR = "hr";
inline constexpr ModuleKey kModuleReport = "report";
inline constexpr ModuleKey kModuleArchive = "archive";
inline constexpr ModuleKey kModuleAI = "ai";
inline constexpr ModuleKey kModuleMasterData = "master_data";
inline constexpr ModuleKey kModulePermissionManagement = "permission_management";
inline constexpr ModuleKey kModuleSystemConfig = "system_config";

// One key per report page.
inline constexpr ModuleKey kModuleReportWorktime = "report_worktime";
inline constexpr ModuleKey kModuleReportRdSalaryAllocation = "report_rd_salary_allocation";
inline constexpr ModuleKey kModuleReportRdLaborCostSummary = "report_rd_labor_cost_summary";
inline constexpr ModuleKey kModuleReportRdCostCenterAllocation = "report_rd_cost_center_allocation";
inline constexpr ModuleKey kModuleReportRdAux = "report_rd_aux";
inline constexpr ModuleKey kModuleReportRdAuxSummary = "report_rd_aux_summary";
inline constexpr ModuleKey kModuleReportBudgetCompare = "report_budget_compare";
inline constexpr ModuleKey kModuleReportCostCompare = "report_cost_compare";
inline constexpr ModuleKey kModuleReportRdProductTrial = "report_rd_product_trial";
inline constexpr ModuleKey kModuleReportRdProductTrialPassRate =
    "report_rd_product_trial_pass_rate";
inline constexpr ModuleKey kModuleReportRdProductTrialPassRateSummary =
    "report_rd_product_trial_pass_rate_summary";
inline constexpr ModuleKey kModuleReportRdProductDestination = "report_rd_product_destination";
inline constexpr ModuleKey kModuleReportProjectHeadcount = "report_project_headcount";
inline constexpr ModuleKey kModuleReportRdProjectPersonRatio = "report_rd_project_person_ratio";
inline constexpr ModuleKey kModuleReportRdAnnualWorktime = "report_rd_annual_worktime";
inline constexpr ModuleKey kModuleReportEquipmentUsageTime = "report_equipment_usage_time";
inline constexpr ModuleKey kModuleReportRdAnnualExpenseSummary = "report_rd_annual_expense_summary";
inline constexpr ModuleKey kModuleReportRdMonthlyExpenseLedger = "report_rd_monthly_expense_ledger";
inline constexpr ModuleKey kModuleReportRdMonthlyWorktimeSummary =
    "report_rd_monthly_worktime_summary";

// Master-data pages.
inline constexpr ModuleKey kModuleMasterDataMembers = "master_data_members";
inline constexpr ModuleKey kModuleMasterDataMaterials = "master_data_materials";
inline constexpr ModuleKey kModuleMasterDataCodeRules = "master_data_code_rules";
inline constexpr ModuleKey kModuleMasterDataEquipments = "master_data_equipments";
inline constexpr ModuleKey kModuleMasterDataProcesses = "master_data_processes";
inline constexpr ModuleKey kModuleMasterDataSubjectMappings = "master_data_subject_mappings";

// The main module keys, in menu order (10).
const std::vector<ModuleKey>& MainModuleKeys();
// The report module keys, in menu order (19).
const std::vector<ModuleKey>& ReportModuleKeys();
// The master-data module keys, in menu order (6).
const std::vector<ModuleKey>& MasterDataModuleKeys();
// All 35 module keys: main, then report, then master data, each list in its order.
const std::vector<ModuleKey>& AllPermissions();

// Lookup tables keyed by text; std::less<> lets a std::string_view find an entry.
using TextTable = std::map<std::string_view, std::string_view, std::less<>>;

// Report type -> Chinese title (21 entries). A type that is not here has no title.
const TextTable& ReportTitles();
// The title of `report_type` when the table has a non-blank one, else the type itself.
std::string ReportTypeName(std::string_view report_type);

// AI analysis type -> title (6 entries).
const TextTable& AIAnalysisTypeLabels();
// The title of `analysis_type`, else the type itself.
std::string AIAnalysisTypeLabel(std::string_view analysis_type);
// True for the kinds that new analyses accept (repeat, tax_risk, completeness); the other
// three keep their titles only for older records.
bool IsCurrentAIAnalysisType(std::string_view analysis_type);
// True for the states in which an analysis is no longer polled.
bool IsTerminalAIAnalysisStatus(std::string_view status);

// The destinations an outbound material document may name, in order.
const std::vector<std::string_view>& MaterialDocDestinations();

// One archive category; the fields are written to JSON under these names.
struct ArchiveCategoryDef {
  std::string_view key;
  std::string_view name;
  std::string_view department;
};
// The six archive categories, in listing order.
const std::vector<ArchiveCategoryDef>& ArchiveCategories();

}  // namespace tamrel::constants

/*
 * Supplies the shared word lists and answers small questions about them: which module keys exist
 * and in what order, what title a type has, whether an analysis kind is current or a status final.
 * The full permission list is joined from the three partial ones, so a key added to one of those
 * appears in it too. A title lookup that finds nothing returns the type itself, so the caller
 * still has a text to show.
 */
#include "internal/constants/type.hpp"

#include <initializer_list>

#include "internal/utils/text.hpp"

namespace tamrel::constants {
namespace {

// Takes pointers because an initializer list cannot hold references, and plain vectors would be
// copied into it. Repeated keys are kept, so the lists must not overlap.
std::vector<ModuleKey> ConcatModules(std::initializer_list<const std::vector<ModuleKey>*> lists) {
  std::vector<ModuleKey> out;
  for (const auto* list : lists) out.insert(out.end(), list->begin(), list->end());
  return out;
}

// Returns an owned string, since the fallback `key` views characters that belong to the caller.
std::string LookupOr(const TextTable& table, std::string_view key) {
  auto it = table.find(key);
  return std::string(it == table.end() ? key : it->second);
}

}  // namespace

const std::vector<ModuleKey>& MainModuleKeys() {
  static const std::vector<ModuleKey> keys = {
      kModuleDashboard,    kModuleProject,    kModuleFinance,
      kModuleHR,           kModuleReport,     kModuleArchive,
      kModuleAI,           kModuleMasterData, kModulePermissionManagement,
      kModuleSystemConfig,
  };
  return keys;
}

const std::vector<ModuleKey>& ReportModuleKeys() {
  // A new report constant counts as a permission only once it is listed here, and its place here
  // is its place in AllPermissions.
  static const std::vector<ModuleKey> keys = {
      kModuleReportWorktime,
      kModuleReportRdSalaryAllocation,
      kModuleReportRdLaborCostSummary,
      kModuleReportRdCostCenterAllocation,
      kModuleReportRdAux,
      kModuleReportRdAuxSummary,
      kModuleReportBudgetCompare,
      kModuleReportCostCompare,
      kModuleReportRdProductTrial,
      kModuleReportRdProductTrialPassRate,
      kModuleReportRdProductTrialPassRateSummary,
      kModuleReportRdProductDestination,
      kModuleReportProjectHeadcount,
      kModuleReportRdProjectPersonRatio,
      kModuleReportRdAnnualWorktime,
      kModuleReportEquipmentUsageTime,
      kModuleReportRdAnnualExpenseSummary,
      kModuleReportRdMonthlyExpenseLedger,
      kModuleReportRdMonthlyWorktimeSummary,
  };
  return keys;
}

const std::vector<ModuleKey>& MasterDataModuleKeys() {
  static const std::vector<ModuleKey> keys = {
      kModuleMasterDataMembers,    kModuleMasterDataMaterials, kModuleMasterDataCodeRules,
      kModuleMasterDataEquipments, kModuleMasterDataProcesses, kModuleMasterDataSubjectMappings,
  };
  return keys;
}

const std::vector<ModuleKey>& AllPermissions() {
  // Calling the three functions in the initializer builds their lists first, so no earlier call is
  // needed. The join runs once: 10 + 19 + 6 = 35 keys.
  static const std::vector<ModuleKey> keys =
      ConcatModules({&MainModuleKeys(), &ReportModuleKeys(), &MasterDataModuleKeys()});
  return keys;
}

const TextTable& ReportTitles() {
  // Keyed by report type, which lacks the "report_" prefix of the module keys; looking up a module
  // key here finds nothing.
  static const TextTable titles = {
      {"worktime", "项目月度工时统计"},
      {"rd_salary_allocation", "研发月度人工成本分配统计"},
      {"rd_labor_cost_summary", "月度研发人工成本汇总"},
      {"rd_cost_center_allocation", "月度研发人员成本中心分摊"},
      {"rd_aux_ledger", "研发支出辅助账"},
      {"rd_aux_summary", "研发支出辅助账汇总表"},
      {"budget_compare", "项目费用月度汇总与预算对比"},
      {"cost_compare", "研发支出成本占比对照表"},
      {"rd_product_trial", "研发产品试制统计"},
      {"rd_product_trial_pass_rate", "研发项目试制合格率统计"},
      {"rd_product_trial_pass_rate_summary", "研发产品试制合格率汇总"},
      {"monthly_burn", "月度燃动表"},
      {"monthly_equipment_fee", "月度设备费表"},
      {"rd_product_destination", "各项目研发产品去向"},
      {"project_headcount", "各项目人数汇总"},
      {"rd_project_person_ratio", "研发人员涉及项目占比"},
      {"rd_annual_worktime", "研发人员年度工时汇总"},
      {"equipment_usage_time", "期间设备使用时间"},
      {"rd_annual_expense_summary", "年度研发费汇总"},
      {"rd_monthly_expense_ledger", "研发费月度累计台账"},
      {"rd_monthly_worktime_summary", "研发月度工时汇总"},
  };
  return titles;
}

std::string ReportTypeName(std::string_view report_type) {
  const TextTable& titles = ReportTitles();
  auto it = titles.find(report_type);
  // A blank title counts as missing here, unlike in LookupOr, which would return it as it stands.
  if (it != titles.end() && !utils::TrimSpace(it->second).empty()) {
    return std::string(it->second);
  }
  return std::string(report_type);
}

const TextTable& AIAnalysisTypeLabels() {
  static const TextTable labels = {
      {"repeat", "研发项目重复性分析"},
      {"tax_risk", "研发内容税务风险检测"},
      {"completeness", "过程资料内容完整度检测"},
      {"rd_judgement", "研发判断"},
      {"compliance", "合规与预警"},
      {"consistency", "内容一致性"},
  };
  return labels;
}

std::string AIAnalysisTypeLabel(std::string_view analysis_type) {
  return LookupOr(AIAnalysisTypeLabels(), analysis_type);
}

bool IsCurrentAIAnalysisType(std::string_view analysis_type) {
  // An exact comparison: "Repeat" or "repeat " is not accepted. The label table is not consulted,
  // so a new kind needs an entry in both places.
  return analysis_type == "repeat" || analysis_type == "tax_risk" ||
         analysis_type == "completeness";
}

bool IsTerminalAIAnalysisStatus(std::string_view status) {
  // Any other text, the empty one included, counts as unfinished, so a new final status must be
  // added here.
  return status == "completed" || status == "completed_with_warnings" || status == "cancelled" ||
         status == "failed";
}

const std::vector<std::string_view>& MaterialDocDestinations() {
  static const std::vector<std::string_view> destinations = {"销售转出", "报废转出", "样品领用"};
  return destinations;
}

const std::vector<ArchiveCategoryDef>& ArchiveCategories() {
  // The fields are filled by position (key, name, department); as all three are views, swapped
  // texts would still compile.
  static const std::vector<ArchiveCategoryDef> categories = {
      {"high-tech", "高企档案", "研发部"},
      {"extra-deduction", "加计扣除档案", "财务部"},
      {"intellectual-property", "知识产权档案", "研发部"},
      {"accounting", "会计档案", "财务部"},
      {"personnel", "人事档案", "人事部"},
      {"custom-report", "自定义报表档案", "研发部"},
  };
  return categories;
}

}  // namespace tamrel::constants

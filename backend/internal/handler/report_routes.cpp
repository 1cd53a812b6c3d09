// The report types served by the report centre: one line per type, in the order of their
// list and get routes; the generation routes follow the second list.
#include "internal/handler/bind.hpp"
#include "internal/handler/report_handler.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"

namespace tamrel::handler {

const std::vector<ReportTypeRoutes>& ReportTypeRouteTable() {
  static const std::vector<ReportTypeRoutes> table = {
      // worktime
      // rd-salary-allocation
      // rd-cost-center-allocation
      // rd-labor-cost-summary
      // rd-aux-ledger
      // rd-aux-summary
      // budget-compare
      // cost-compare
      // rd-product-trial
      // rd-product-trial-pass-rate
      // rd-product-trial-pass-rate-summary
      // rd-product-destination
      {"project-headcount", "ProjectHeadcount", "report_project_headcount",
       listRoute(reporting::ListProjectHeadcount), getRoute(reporting::GetProjectHeadcount),
       generateNoBodyRoute([](auto& uc, const Ctx& ctx, uint64_t user, auto org) {
         return reporting::GenerateProjectHeadcount(uc, ctx, user, org).id;
       })},
      {"rd-project-person-ratio", "RDProjectPersonRatio", "report_rd_project_person_ratio",
       listRoute(reporting::ListRDProjectPersonRatio), getRoute(reporting::GetRDProjectPersonRatio),
       generateNoBodyRoute([](auto& uc, const Ctx& ctx, uint64_t user, auto org) {
         return reporting::GenerateRDProjectPersonRatio(uc, ctx, user, org).id;
       })},
      {"rd-annual-worktime", "RDAnnualWorktime", "report_rd_annual_worktime",
       listRoute(reporting::ListRDAnnualWorktime), getRoute(reporting::GetRDAnnualWorktime),
       generateRoute<reporting::RDAnnualWorktimeGenerateInput>(
           [](const boost::json::object& o, reporting::RDAnnualWorktimeGenerateInput* b) {
             return readText(o, "year", &b->year);
           },
           [](auto& uc, const Ctx& ctx, uint64_t user, auto org, const auto& b) {
             return reporting::GenerateRDAnnualWorktime(uc, ctx, user, org, b.year).id;
           })},
      {"equipment-usage-time", "EquipmentUsageTime", "report_equipment_usage_time",
       listRoute(reporting::ListEquipmentUsageTime), getRoute(reporting::GetEquipmentUsageTime),
       generateRoute<reporting::EquipmentUsageTimeGenerateInput>(
           [](const boost::json::object& o, reporting::EquipmentUsageTimeGenerateInput* b) {
             return readText(o, "start_date", &b->start_date) && readText(o, "end_date", &b->end_date);
           },
           [](auto& uc, const Ctx& ctx, uint64_t user, auto org, const auto& b) {
             return reporting::GenerateEquipmentUsageTime(uc, ctx, user, org, b.start_date, b.end_date).id;
           })},
      // rd-annual-expense-summary
      // rd-monthly-expense-ledger
      {"rd-monthly-worktime-summary", "RDMonthlyWorktimeSummary", "report_rd_monthly_worktime_summary",
       listRoute(reporting::ListRDMonthlyWorktimeSummary), getRoute(reporting::GetRDMonthlyWorktimeSummary),
       generateRoute<reporting::RDMonthlyWorktimeSummaryGenerateInput>(
           [](const boost::json::object& o, reporting::RDMonthlyWorktimeSummaryGenerateInput* b) {
             return readText(o, "report_month", &b->report_month);
           },
           [](auto& uc, const Ctx& ctx, uint64_t user, auto org, const auto& b) {
             return reporting::GenerateRDMonthlyWorktimeSummary(uc, ctx, user, org, b.report_month).id;
           })},
  };
  return table;
}

const std::vector<std::string_view>& ReportGenerateOrder() {
  static const std::vector<std::string_view> order = {
      "budget-compare",
      "cost-compare",
      "worktime",
      "rd-salary-allocation",
      "rd-cost-center-allocation",
      "rd-labor-cost-summary",
      "rd-product-trial",
      "rd-product-trial-pass-rate",
      "rd-product-trial-pass-rate-summary",
      "rd-product-destination",
      "project-headcount",
      "rd-project-person-ratio",
      "rd-annual-worktime",
      "equipment-usage-time",
      "rd-annual-expense-summary",
      "rd-monthly-expense-ledger",
      "rd-monthly-worktime-summary",
      "rd-aux-ledger",
      "rd-aux-summary",
  };
  return order;
}

}  // namespace tamrel::handler

// The report types served by the report centre: one line per type, in the order of their
// list and get routes; the generation routes follow the second list.
#include "internal/handler/report_handler.hpp"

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
      // project-headcount
      // rd-project-person-ratio
      // rd-annual-worktime
      // equipment-usage-time
      // rd-annual-expense-summary
      // rd-monthly-expense-ledger
      // rd-monthly-worktime-summary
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

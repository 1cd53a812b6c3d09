// The report types served by the report centre: one line per type, in the order of their
// list and get routes; the generation routes follow the second list.
#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/report_handler.hpp"
#include "internal/usecase/reporting/budget_reports.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/hour_summaries.hpp"
#include "internal/usecase/reporting/product_reports.hpp"
#include "internal/usecase/reporting/rd_aux.hpp"
#include "internal/usecase/reporting/rd_expense.hpp"
#include "internal/constants/errcode.hpp"
#include "internal/handler/query.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {
namespace {

namespace rp = reporting;
namespace k = constants;

// {"report_month"}: the body of the monthly reports.
struct monthBody {
  // Kept as text and handed to the generation as read; the form of the month is not checked in
  // this file.
  std::string report_month;
};
// The signature is the one generateRoute expects of a bind: false makes the route answer 10001
// before any generation starts.
bool bindMonth(const boost::json::object& o, monthBody* b) {
  return readText(o, "report_month", &b->report_month);
}

// {"project_id", "report_month"}.
struct projectMonthBody {
  // Optional, so that a project that was not sent can be told apart from one that was. The
  // worktime route turns the empty case into 0.
  std::optional<uint64_t> project_id;
  std::string report_month;
};
// The project is read first; if it fails, the month is not read and the route answers 10001.
bool bindProjectMonth(const boost::json::object& o, projectMonthBody* b) {
  return readID(o, "project_id", &b->project_id) && readText(o, "report_month", &b->report_month);
}

// A generation of a monthly report: `gen(uc, ctx, user, org, month)`.
template <typename Gen>
ReportRouteFn monthGenerate(Gen gen) {
  // generateRoute supplies the body reading and the error answers, so a report type only has to
  // name its function. gen is copied into the closure, which lives as long as the route.
  return generateRoute<monthBody>(bindMonth, [gen](rp::UseCase& uc, const Ctx& ctx, uint64_t user,
                                                   std::optional<uint64_t> org, const monthBody& b) {
    // Whatever gen returns must have an id member. The rest of the result is dropped, because
    // replyGenerated writes only the id.
    return gen(uc, ctx, user, org, b.report_month).id;
  });
}

// A generation without a body: `gen(uc, ctx, user, org)`.
template <typename Gen>
ReportRouteFn noBodyGenerate(Gen gen) {
  // The adapter for types whose generation takes nothing but the user and the organisation. Since
  // the body is never read, a request with a malformed body still generates.
  return generateNoBodyRoute(
      [gen](rp::UseCase& uc, const Ctx& ctx, uint64_t user, std::optional<uint64_t> org) {
        // As in monthGenerate, only the id of the stored result is passed on.
        return gen(uc, ctx, user, org).id;
      });
}

// {"project_id"}: the body of the project budget reports.
struct projectBody {
  // Stays empty when no project was read; projectGenerate settles that case.
  std::optional<uint64_t> project_id;
};
// Used by the two comparison reports through projectGenerate. The pass rate report reads the same
// member into its own input type.
bool bindProject(const boost::json::object& o, projectBody* b) {
  return readID(o, "project_id", &b->project_id);
}

// A generation for one project: `gen(uc, ctx, user, org, project)`.
template <typename Gen>
ReportRouteFn projectGenerate(Gen gen) {
  // Works like monthGenerate, with a project in place of the month. The generation function gets a
  // plain number, not the optional.
  return generateRoute<projectBody>(bindProject, [gen](rp::UseCase& uc, const Ctx& ctx, uint64_t user,
                                                       std::optional<uint64_t> org,
                                                       const projectBody& b) {
    // A missing project is not refused here but goes on as 0: {} calls gen with 0, {"project_id":
    // 7} calls it with 7. How 0 is treated is up to the generation.
    return gen(uc, ctx, user, org, b.project_id.value_or(0)).id;
  });
}

// {"year"}: the yearly journal reports.
struct yearBody {
  // Text, not a number, and passed on without a check of its form.
  std::string year;
};
// Serves the auxiliary summary and the annual expense summary, which differ only in how the id is
// taken from the result.
bool bindYear(const boost::json::object& o, yearBody* b) { return readText(o, "year", &b->year); }

// The ledger run answers the id of the ledger to open and the number of ledgers stored.
void generateRDAuxRoute(ReportHandler& h, http::Context& c) {
  // Written out by hand because generateRoute ends in replyGenerated, which can answer only an id,
  // while this answer also carries a count. The signature is that of a ReportRouteFn, so the table
  // holds the function directly and the module check has run before it is entered.
  boost::json::object o;
  // As in generateRoute, a false here means the refusal has been sent.
  if (!h.readBody(c, &o)) return;
  rp::RDAuxGenerateInput b;
  // The first member that fails ends the reading, and one 10001 answers for all four. The two
  // preferred members travel with the project and year so that the run can choose the ledger to
  // open.
  if (!readID(o, "project_id", &b.project_id) || !readText(o, "year", &b.year) ||
      !readID(o, "preferred_project_id", &b.preferred_project_id) ||
      !readText(o, "preferred_expense_type", &b.preferred_expense_type)) {
    h.failParams(c);
    return;
  }
  try {
    // The ids are passed as they were read, without the fallback to 0 that the project reports
    // use. The run completes before the answer is begun, so its errors can still select a code.
    const rp::RDAuxGenerateResult r =
        rp::GenerateRDAux(h.uc(), c.ctx(), middleware::UserID(c), middleware::OrgID(c), b.project_id,
                          b.year, b.preferred_project_id, b.preferred_expense_type);
    // A run that stored three ledgers and chose ledger 41 answers {"ok": true, "id": 41, "count":
    // 3}.
    response::OK(c, [&](json::Writer& w) {
      w.BeginObject()
          .Member("ok", true)
          .Member("id", r.target_id)
          .Member("count", static_cast<uint64_t>(r.reports.size()))
          .EndObject();
    });
  } catch (const std::exception& e) {
    // The same mapping as in ReportHandler::replyGenerated, repeated because this route does not
    // pass through it. A change to one must be made in the other, or this type will answer the
    // same error differently.
    if (errors::Is(e, rp::kErrNoProjectAccess)) {
      response::Fail(c, constants::kCodeForbidden);
    } else if (errors::Is(e, rp::kErrProjectNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      failUsecase(c, e);
    }
  }
}

}  // namespace

// Built once, on the first call, and then shared. RegisterReportRoutes stores pointers to the
// entries inside its closures, so the vector must stay static and must not be changed after it is
// built. Segments must be unique: a repeated one would register its paths twice. A new type also
// needs its segment in ReportGenerateOrder, otherwise it can be listed and read but not generated.
const std::vector<ReportTypeRoutes>& ReportTypeRouteTable() {
  static const std::vector<ReportTypeRoutes> table = {
      {"worktime", "Worktime", k::kModuleReportWorktime, listRoute(rp::ListWorktime),
       getRoute(rp::GetWorktime),
       generateRoute<projectMonthBody>(bindProjectMonth,
                                       [](rp::UseCase& uc, const Ctx& ctx, uint64_t user,
                                          std::optional<uint64_t> org, const projectMonthBody& b) {
                                         // Written in place because no other type takes both a
                                         // project and a month. A missing project becomes 0, as in
                                         // projectGenerate.
                                         return rp::GenerateWorktime(uc, ctx, user, org,
                                                                     b.project_id.value_or(0),
                                                                     b.report_month)
                                             .id;
                                       })},
      {"rd-salary-allocation", "RDSalaryAllocation", k::kModuleReportRdSalaryAllocation,
       listRoute(rp::ListRDSalaryAllocation), getRoute(rp::GetRDSalaryAllocation),
       monthGenerate(rp::GenerateRDSalaryAllocation)},
      {"rd-cost-center-allocation", "RDCostCenterAllocation",
       k::kModuleReportRdCostCenterAllocation, listRoute(rp::ListRDCostCenterAllocation),
       getRoute(rp::GetRDCostCenterAllocation), monthGenerate(rp::GenerateRDCostCenterAllocation)},
      {"rd-labor-cost-summary", "RDLaborCostSummary", k::kModuleReportRdLaborCostSummary,
       listRoute(rp::ListRDLaborCostSummary), getRoute(rp::GetRDLaborCostSummary),
       monthGenerate(rp::GenerateRDLaborCostSummary)},
      {"rd-aux-ledger", "RDAux", k::kModuleReportRdAux, listRoute(rp::ListRDAux), getRoute(rp::GetRDAux),
       generateRDAuxRoute},
      {"rd-aux-summary", "RDAuxSummary", k::kModuleReportRdAuxSummary, listRoute(rp::ListRDAuxSummary),
       getRoute(rp::GetRDAuxSummary),
       generateRoute<yearBody>(bindYear, [](rp::UseCase& uc, const Ctx& ctx, uint64_t user,
                                            std::optional<uint64_t> org, const yearBody& b) {
         // This result wraps the stored report, so the id sits one level deeper than in the other
         // types.
         return rp::GenerateRDAuxSummary(uc, ctx, user, org, b.year).report.id;
       })},
      {"budget-compare", "BudgetCompare", k::kModuleReportBudgetCompare,
       listRoute(rp::ListBudgetCompare), getRoute(rp::GetBudgetCompare),
       projectGenerate(rp::GenerateBudgetCompare)},
      {"cost-compare", "CostCompare", k::kModuleReportCostCompare, listRoute(rp::ListCostCompare),
       getRoute(rp::GetCostCompare), projectGenerate(rp::GenerateCostCompare)},
      // The product reports.
      {"rd-product-trial", "RDProductTrial", k::kModuleReportRdProductTrial,
       listRoute(rp::ListRDProductTrial), getRoute(rp::GetRDProductTrial),
       noBodyGenerate(rp::GenerateRDProductTrial)},
      {"rd-product-trial-pass-rate", "RDProductTrialPassRate", k::kModuleReportRdProductTrialPassRate,
       listRoute(rp::ListRDProductTrialPassRate), getRoute(rp::GetRDProductTrialPassRate),
       generateRoute<rp::RDProductTrialPassRateGenerateInput>(
           [](const boost::json::object& o, rp::RDProductTrialPassRateGenerateInput* b) {
             // bindProject cannot be used here, since it fills a projectBody and this route's body
             // is the use case's own input type.
             return readID(o, "project_id", &b->project_id);
           },
           [](rp::UseCase& uc, const Ctx& ctx, uint64_t user, std::optional<uint64_t> org,
              const rp::RDProductTrialPassRateGenerateInput& b) {
             // A project that was not sent reaches the generation as 0, as in the comparison
             // reports.
             return rp::GenerateRDProductTrialPassRate(uc, ctx, user, org, b.project_id.value_or(0)).id;
           })},
      {"rd-product-trial-pass-rate-summary", "RDProductTrialPassRateSummary",
       k::kModuleReportRdProductTrialPassRateSummary, listRoute(rp::ListRDProductTrialPassRateSummary),
       getRoute(rp::GetRDProductTrialPassRateSummary),
       noBodyGenerate(rp::GenerateRDProductTrialPassRateSummary)},
      {"rd-product-destination", "RDProductDestination", k::kModuleReportRdProductDestination,
       listRoute(rp::ListRDProductDestination), getRoute(rp::GetRDProductDestination),
       noBodyGenerate(rp::GenerateRDProductDestination)},
      {"project-headcount", "ProjectHeadcount", k::kModuleReportProjectHeadcount,
       listRoute(rp::ListProjectHeadcount), getRoute(rp::GetProjectHeadcount),
       noBodyGenerate(rp::GenerateProjectHeadcount)},
      {"rd-project-person-ratio", "RDProjectPersonRatio", k::kModuleReportRdProjectPersonRatio,
       listRoute(rp::ListRDProjectPersonRatio), getRoute(rp::GetRDProjectPersonRatio),
       noBodyGenerate(rp::GenerateRDProjectPersonRatio)},
      {"rd-annual-worktime", "RDAnnualWorktime", k::kModuleReportRdAnnualWorktime,
       listRoute(rp::ListRDAnnualWorktime), getRoute(rp::GetRDAnnualWorktime),
       generateRoute<rp::RDAnnualWorktimeGenerateInput>(
           [](const boost::json::object& o, rp::RDAnnualWorktimeGenerateInput* b) {
             // Reads the same member as bindYear, but into the use case's input type.
             return readText(o, "year", &b->year);
           },
           [](rp::UseCase& uc, const Ctx& ctx, uint64_t user, std::optional<uint64_t> org,
              const rp::RDAnnualWorktimeGenerateInput& b) {
             return rp::GenerateRDAnnualWorktime(uc, ctx, user, org, b.year).id;
           })},
      {"equipment-usage-time", "EquipmentUsageTime", k::kModuleReportEquipmentUsageTime,
       listRoute(rp::ListEquipmentUsageTime), getRoute(rp::GetEquipmentUsageTime),
       generateRoute<rp::EquipmentUsageTimeGenerateInput>(
           [](const boost::json::object& o, rp::EquipmentUsageTimeGenerateInput* b) {
             // Both dates are read as text. That the start comes before the end is not checked at
             // this point; the pair goes to the generation as sent.
             return readText(o, "start_date", &b->start_date) && readText(o, "end_date", &b->end_date);
           },
           [](rp::UseCase& uc, const Ctx& ctx, uint64_t user, std::optional<uint64_t> org,
              const rp::EquipmentUsageTimeGenerateInput& b) {
             // The order of the two arguments matters: both are texts, so the compiler would not
             // notice a swap.
             return rp::GenerateEquipmentUsageTime(uc, ctx, user, org, b.start_date, b.end_date).id;
           })},
      {"rd-annual-expense-summary", "RDAnnualExpenseSummary", k::kModuleReportRdAnnualExpenseSummary,
       listRoute(rp::ListRDAnnualExpenseSummary), getRoute(rp::GetRDAnnualExpenseSummary),
       generateRoute<yearBody>(bindYear, [](rp::UseCase& uc, const Ctx& ctx, uint64_t user,
                                            std::optional<uint64_t> org, const yearBody& b) {
         // Here the id is a direct member of the result, unlike in the auxiliary summary above,
         // which shares the body type.
         return rp::GenerateRDAnnualExpenseSummary(uc, ctx, user, org, b.year).id;
       })},
      {"rd-monthly-expense-ledger", "RDMonthlyExpenseLedger", k::kModuleReportRdMonthlyExpenseLedger,
       listRoute(rp::ListRDMonthlyExpenseLedger), getRoute(rp::GetRDMonthlyExpenseLedger),
       monthGenerate(rp::GenerateRDMonthlyExpenseLedger)},
      {"rd-monthly-worktime-summary", "RDMonthlyWorktimeSummary", k::kModuleReportRdMonthlyWorktimeSummary,
       listRoute(rp::ListRDMonthlyWorktimeSummary), getRoute(rp::GetRDMonthlyWorktimeSummary),
       monthGenerate(rp::GenerateRDMonthlyWorktimeSummary)},
  };
  return table;
}

// Sets only the order in which the generation routes are registered; the functions come from the
// table. Each entry must match a table segment letter for letter, because a misspelt one is
// skipped without an error. For example, "budget-compare" stands seventh in the table but is the
// first generation registered.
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

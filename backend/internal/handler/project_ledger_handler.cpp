/*
 * Answers three reads under one project: its ledger rows and two report previews. Each method
 * takes the id from the path, lets authorizeProject refuse the request, and only then calls its
 * use case. The ledger goes out through replyStreamed, while the previews turn an exception into
 * an error answer through failUsecase. The registered steps hold references to the handlers, which
 * must therefore outlive the routes.
 */
#include "internal/handler/project_ledger_handler.hpp"

#include <string>

#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/reporting/budget_reports.hpp"
#include "internal/usecase/reporting/hour_summaries.hpp"

namespace tamrel::handler {

void ProjectLedgerHandler::List(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  // The year goes on as sent; its form is not checked here.
  const std::string year(c.Query("year"));
  replyStreamed(c, [&] { return uc_.FindProjectLedgers(c.ctx(), id, year); });
}

void ProjectReportHandler::BudgetCompare(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  try {
    // The preview is complete before response::OK is called, so a failed computation meets no
    // half-written answer.
    const auto detail = reporting::PreviewBudgetCompare(reports_, c.ctx(), middleware::OrgID(c), id);
    response::OK(c, [&](json::Writer& w) { reporting::WriteDetail(w, detail); });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void ProjectReportHandler::RDWorktimeRatio(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  try {
    const auto ratio = reporting::ProjectRDWorktimeRatio(reports_, c.ctx(), middleware::OrgID(c), id);
    response::OK(c, [&](json::Writer& w) { reporting::WriteJson(w, ratio); });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void RegisterProjectLedgerRoutes(const http::Group& gated, ProjectLedgerHandler& h) {
  gated.GET("/projects/:id/ledger",
            {http::Step{"ProjectLedgerHandler.List", [&h](http::Context& c) { h.List(c); }}});
}

void RegisterProjectReportRoutes(const http::Group& gated, ProjectReportHandler& h) {
  // The method pointer is captured by value, because fn is gone once op returns.
  auto op = [&h](std::string name, void (ProjectReportHandler::*fn)(http::Context&)) {
    return http::Step{"ProjectReportHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  gated.GET("/projects/:id/budget-compare", {op("BudgetCompare", &ProjectReportHandler::BudgetCompare)});
  gated.GET("/projects/:id/rd-worktime-ratio", {op("RDWorktimeRatio", &ProjectReportHandler::RDWorktimeRatio)});
}

}  // namespace tamrel::handler

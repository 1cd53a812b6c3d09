/*
 * Serves the three dashboard views, which share one path: check the module key, take the current
 * company from the request, and pass it to the use case, with the raw "year" text for the yearly
 * views. The result or the failure is then answered in one place, replyOrInternal.
 */
#include "internal/handler/dashboard_handler.hpp"

#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {

namespace {

// Every failure of the dashboard is answered 10005 with its text.
template <typename F>
void replyOrInternal(http::Context& c, F&& fn) {
  // fn() is evaluated before response::OK is entered, so when the use case throws, no success
  // reply has been started.
  try {
    response::OK(c, fn());
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

}  // namespace

bool DashboardHandler::allowed(http::Context& c) {
  // On false the callers return without a reply of their own.
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleDashboard);
}

void DashboardHandler::Summary(http::Context& c) {
  if (!allowed(c)) return;
  replyOrInternal(c, [&] { return uc_.Summary(c.ctx(), middleware::OrgID(c)); });
}

void DashboardHandler::ProjectRDRatio(http::Context& c) {
  if (!allowed(c)) return;
  const std::string year(c.Query("year"));
  replyOrInternal(c, [&] { return uc_.ProjectRDRatio(c.ctx(), middleware::OrgID(c), year); });
}

void DashboardHandler::RDWorktimeProgress(http::Context& c) {
  if (!allowed(c)) return;
  const std::string year(c.Query("year"));
  replyOrInternal(c, [&] { return uc_.RDWorktimeProgress(c.ctx(), middleware::OrgID(c), year); });
}

// The steps hold a reference to h, so the handler must outlive the routes.
void RegisterDashboardRoutes(const http::Group& gated, DashboardHandler& h) {
  auto op = [&h](std::string name, void (DashboardHandler::*fn)(http::Context&)) {
    return http::Step{"DashboardHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  gated.GET("/dashboard", {op("Summary", &DashboardHandler::Summary)});
  gated.GET("/dashboard/project-rd-ratio", {op("ProjectRDRatio", &DashboardHandler::ProjectRDRatio)});
  gated.GET("/dashboard/rd-worktime-progress",
            {op("RDWorktimeProgress", &DashboardHandler::RDWorktimeProgress)});
}

}  // namespace tamrel::handler

#pragma once
// The dashboard routes: the company summary and its two yearly views, behind the module
// key "dashboard".
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/dashboard/dashboard.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class DashboardHandler {
 public:
  DashboardHandler(dashboard::UseCase& uc, authn::UseCase& auth) : uc_(uc), auth_(auth) {}

  void Summary(http::Context& c);             // GET "/dashboard"
  void ProjectRDRatio(http::Context& c);      // GET "/dashboard/project-rd-ratio?year="
  void RDWorktimeProgress(http::Context& c);  // GET "/dashboard/rd-worktime-progress?year="

 private:
  bool allowed(http::Context& c);

  dashboard::UseCase& uc_;
  authn::UseCase& auth_;
};

inline DashboardHandler NewDashboardHandler(dashboard::UseCase& uc, authn::UseCase& auth) {
  return DashboardHandler(uc, auth);
}

void RegisterDashboardRoutes(const http::Group& gated, DashboardHandler& h);

}  // namespace tamrel::handler

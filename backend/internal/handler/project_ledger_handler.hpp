#pragma once
// The R&D expense ledger of one project, and the two report previews of a project
// (budget against actual, R&D worktime ratio), computed on the spot and never stored.
// Every route passes the project access gate first.
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectledger/projectledger.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class ProjectLedgerHandler {
 public:
  ProjectLedgerHandler(projectledger::UseCase& uc, projectcrud::ProjectCrud& projects)
      : uc_(uc), projects_(projects) {}

  // GET "/projects/:id/ledger?year=": the rows as a bare JSON array.
  void List(http::Context& c);

 private:
  projectledger::UseCase& uc_;
  projectcrud::ProjectCrud& projects_;
};

inline ProjectLedgerHandler NewProjectLedgerHandler(projectledger::UseCase& uc,
                                                    projectcrud::ProjectCrud& projects) {
  return ProjectLedgerHandler(uc, projects);
}

class ProjectReportHandler {
 public:
  ProjectReportHandler(reporting::UseCase& reports, projectcrud::ProjectCrud& projects)
      : reports_(reports), projects_(projects) {}

  void BudgetCompare(http::Context& c);   // GET "/projects/:id/budget-compare"
  void RDWorktimeRatio(http::Context& c);  // GET "/projects/:id/rd-worktime-ratio"

 private:
  reporting::UseCase& reports_;
  projectcrud::ProjectCrud& projects_;
};

inline ProjectReportHandler NewProjectReportHandler(reporting::UseCase& reports,
                                                    projectcrud::ProjectCrud& projects) {
  return ProjectReportHandler(reports, projects);
}

void RegisterProjectLedgerRoutes(const http::Group& gated, ProjectLedgerHandler& h);
void RegisterProjectReportRoutes(const http::Group& gated, ProjectReportHandler& h);

}  // namespace tamrel::handler

#pragma once
// The batch-number routes of one project: its numbers, the free sequences of a prefix
// and year in the organisation, and taking a number.
#include "internal/handler/form_gate.hpp"
#include "internal/usecase/projectbatch/projectbatch.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class ProjectBatchHandler {
 public:
  ProjectBatchHandler(projectbatch::UseCase& batches, projectcrud::ProjectCrud& projects)
      : batches_(batches), projects_(projects) {}

  void List(http::Context& c);          // GET "/projects/:id/batches"
  void Availability(http::Context& c);  // GET "/projects/:id/batches/availability"
  void Generate(http::Context& c);      // POST "/projects/:id/batches"

 private:
  projectbatch::UseCase& batches_;
  projectcrud::ProjectCrud& projects_;
};

inline ProjectBatchHandler NewProjectBatchHandler(projectbatch::UseCase& batches,
                                                  projectcrud::ProjectCrud& projects) {
  return ProjectBatchHandler(batches, projects);
}

void RegisterProjectBatchRoutes(const http::Group& gated, ProjectBatchHandler& h, FormGate& forms);

}  // namespace tamrel::handler

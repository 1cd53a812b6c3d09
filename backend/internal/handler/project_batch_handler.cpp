/*
 * Serves the batch numbers of one project: listing them, showing which are free, and taking one.
 * Each handler checks access to the project in the path before anything else. The two that work
 * across the organisation then need its id as a value, and taking a number reads the body last, so
 * a refused request is not parsed.
 */
#include "internal/handler/project_batch_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {

namespace {

// The current organisation; none after answering 10003.
std::optional<uint64_t> requireOrg(http::Context& c) {
  // The caller must test the result before dereferencing it; when it is empty the reply has
  // already been written.
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) response::Fail(c, constants::kCodeForbidden);
  return org;
}

}  // namespace

void ProjectBatchHandler::List(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  // Each std::exception of the listing is answered as an internal failure.
  try {
    response::OK(c, batches_.List(c.ctx(), id));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ProjectBatchHandler::Availability(http::Context& c) {
  if (!authorizeProject(c, projects_, pathID(c))) return;
  std::optional<uint64_t> org = requireOrg(c);
  if (!org) return;
  replyWith(c, [&] { return batches_.Availability(c.ctx(), *org, c.Query("prefix"), c.Query("year")); });
}

void ProjectBatchHandler::Generate(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  std::optional<uint64_t> org = requireOrg(c);
  if (!org) return;
  boost::json::object o;
  // bindObject has answered when it gives false; the member checks below have not, so they need
  // their own Fail.
  if (!bindObject(c, &o)) return;
  projectbatch::GenerateInput in;
  if (!readText(o, "prefix", &in.prefix) || !readText(o, "year", &in.year) ||
      !readInt(o, "seq", &in.seq)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  // Organisation, project and user come from the session and the path, not from the body, so a
  // client cannot take a number in another's name.
  in.org_id = *org;
  in.project_id = id;
  in.created_by = middleware::UserID(c);
  replyWith(c, [&] { return batches_.Generate(c.ctx(), in); });
}

// The steps hold a reference to the handler, which must therefore outlive the router.
void RegisterProjectBatchRoutes(const http::Group& gated, ProjectBatchHandler& h, FormGate& forms) {
  gated.GET("/projects/:id/batches",
            {{"ProjectBatchHandler.List", [&h](http::Context& c) { h.List(c); }}});
  gated.GET("/projects/:id/batches/availability",
            {{"ProjectBatchHandler.Availability", [&h](http::Context& c) { h.Availability(c); }}});
  // The form's write gate stands ahead of the handler; the two GET routes need no write permission
  // and carry none.
  gated.POST("/projects/:id/batches",
             {forms.RequireWrite("project_application"),
              {"ProjectBatchHandler.Generate", [&h](http::Context& c) { h.Generate(c); }}},
             http::RouteOptions{kJSONBodyLimit});
}

}  // namespace tamrel::handler

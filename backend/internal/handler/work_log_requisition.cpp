// The requisition text a work-log form proposes when its work date changes.
#include "internal/constants/errcode.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/work_log_handler.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::handler {

// Access is settled before the date is looked at, so a person without it learns nothing about the
// date. The use case gets the trimmed date.
void WorkLogHandler::MaterialRequisition(http::Context& c) {
  const uint64_t project = pathID(c);
  if (!authorizeProject(c, projects_, project)) return;
  std::string date(c.Query("work_date"));
  if (!checkWorkDate(c, &date)) return;
  replyWith(c, [&] {
    return logs_.MaterialRequisitionForDate(c.ctx(), middleware::OrgID(c), project, date);
  });
}

// The step refers to the handler, which must outlive the routes. The route only reads, so no form
// gate stands before it.
void RegisterWorkLogRequisitionRoute(const http::Group& gated, WorkLogHandler& h) {
  gated.GET("/projects/:id/worklogs/material-requisition",
            {http::Step{"WorkLogHandler.MaterialRequisition",
                        [&h](http::Context& c) { h.MaterialRequisition(c); }}});
}

}  // namespace tamrel::handler

// Placeholders of the import, sign-task, snapshot and phone routes until they are
// written; none of them is registered.
#include "internal/constants/errcode.hpp"
#include "internal/handler/work_log_handler.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {

// Writes an empty object whatever the task holds, which keeps the surrounding JSON well formed.
void WriteJSON(json::Writer& w, const signTaskResp&) { w.BeginObject().EndObject(); }

// Copies the signer and the status only; the link, the times and both flags keep their defaults.
signTaskResp WorkLogHandler::toSignTaskResp(const http::Context&,
                                            const worklogcrud::WorkLogSignTask& t) const {
  signTaskResp r;
  r.signer_name = t.signer_name;
  r.status = t.status;
  return r;
}

// Answers the internal error code without reading the request, as do the five handlers after it,
// so no log is touched.
void WorkLogHandler::Import(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::ListSignTasks(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::IssueSignTask(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::SaveSnapshot(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::H5SignInfo(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::H5Sign(http::Context& c) { response::Fail(c, constants::kCodeInternal); }

// Adds no route to either group, so calling it at start-up has no effect.
void RegisterWorkLogSignRoutes(const http::Group&, const http::Group&, WorkLogHandler&, FormGate&) {}

}  // namespace tamrel::handler

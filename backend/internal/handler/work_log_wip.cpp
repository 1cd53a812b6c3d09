// Placeholders while the work-log routes are written.
#include "internal/constants/errcode.hpp"
#include "internal/handler/work_log_handler.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {

// The handlers here answer every call with kCodeInternal and read nothing from the request, so a
// caller sees the same failure whatever it sends.
void WorkLogHandler::DailyHours(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::MonthLock(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::List(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::Create(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::EffectiveWeekHours(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::Update(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::Improve(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::Delete(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::Effect(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::Uneffect(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
void WorkLogHandler::Get(http::Context& c) { response::Fail(c, constants::kCodeInternal); }
// The input pointer is unnamed and never written, so the caller's struct keeps the values it had.
// The failure reply is already set when false comes back, so a caller should return then without
// answering again.
bool bindWorkLogInput(http::Context& c, worklogcrud::WorkLogInput*) {
  response::Fail(c, constants::kCodeInternal);
  return false;
}
// Adds nothing to the group and keeps no reference to the handler or the gate.
void RegisterWorkLogRoutes(const http::Group&, WorkLogHandler&, FormGate&) {}

}  // namespace tamrel::handler

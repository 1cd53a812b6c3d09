#pragma once
// The work-log routes: the day's hours and the month lock of the organisation, the logs
// of a project (list, create, import, the week's hours), one log (read, update, improve,
// delete, effect, uneffect, snapshot, sign tasks), and the two public routes of the
// phone page on which each operator signs an effective log.
//
// Every route of a project or a log passes the project access gate first; the writes
// sit behind the form gate of "work_log"; update, improve and delete are for the log's
// creator only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/handler/form_gate.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The body limit of the log writes (header texts and task rows).
inline constexpr uint64_t kWorkLogBodyLimit = 4u << 20;
// The phone's signing body: a snapshot of up to 8 MiB (as base64) and a 512 KiB signature.
inline constexpr uint64_t kWorkLogSignBodyLimit = 12u << 20;

// One signer's task as the routes answer it: the link to the phone page when the task
// has a token.
struct signTaskResp {
  std::string signer_name;
  std::string status;
  std::string sign_url;
  std::string expires_at;
  std::string signed_at;
  bool lan_only = false;
  bool reset = false;
};
void WriteJSON(json::Writer& w, const signTaskResp& r);

class WorkLogHandler {
 public:
  WorkLogHandler(worklogcrud::WorkLogCrud& logs, projectcrud::ProjectCrud& projects,
                 FormGate& forms, const config::ServerConfig& server)
      : logs_(logs),
        projects_(projects),
        forms_(forms),
        port_(server.port),
        public_base_url_(server.public_base_url) {}

  void DailyHours(http::Context& c);          // GET /worklogs/daily-hours
  void MonthLock(http::Context& c);           // GET /worklogs/month-lock
  void List(http::Context& c);                // GET /projects/:id/worklogs
  void Create(http::Context& c);              // POST /projects/:id/worklogs
  void Import(http::Context& c);              // POST /projects/:id/worklogs/import
  void EffectiveWeekHours(http::Context& c);  // GET /projects/:id/worklogs/effective-hours
  void MaterialRequisition(http::Context& c);  // GET /projects/:id/worklogs/material-requisition
  void Update(http::Context& c);              // PUT /worklogs/:wlId
  void Improve(http::Context& c);             // PUT /worklogs/:wlId/improve
  void Delete(http::Context& c);              // DELETE /worklogs/:wlId
  void Effect(http::Context& c);              // POST /worklogs/:wlId/effect
  void Uneffect(http::Context& c);            // POST /worklogs/:wlId/uneffect
  void Get(http::Context& c);                 // GET /worklogs/:wlId
  void ListSignTasks(http::Context& c);       // GET /worklogs/:wlId/sign-tasks
  void IssueSignTask(http::Context& c);       // POST /worklogs/:wlId/sign-tasks
  void SaveSnapshot(http::Context& c);        // POST /worklogs/:wlId/snapshot

  void H5SignInfo(http::Context& c);  // GET /h5/worklog (public)
  void H5Sign(http::Context& c);      // PUT /h5/worklog/sign (public)

  // The answer of one sign task, with the phone link for its token.
  signTaskResp toSignTaskResp(const http::Context& c, const worklogcrud::WorkLogSignTask& t) const;

  worklogcrud::WorkLogCrud& logs() const { return logs_; }
  projectcrud::ProjectCrud& projects() const { return projects_; }
  FormGate& forms() const { return forms_; }

 private:
  worklogcrud::WorkLogCrud& logs_;
  projectcrud::ProjectCrud& projects_;
  FormGate& forms_;
  std::string port_;
  std::string public_base_url_;
};

inline WorkLogHandler NewWorkLogHandler(worklogcrud::WorkLogCrud& logs,
                                        projectcrud::ProjectCrud& projects, FormGate& forms,
                                        const config::Config& cfg) {
  return WorkLogHandler(logs, projects, forms, cfg.server);
}

// The body of a log write: every member of WorkLogInput (the template key excepted);
// false after answering 10001 "参数错误".
bool bindWorkLogInput(http::Context& c, worklogcrud::WorkLogInput* out);

// Trims the work date in place; false after answering 10001 when it is blank
// ("请提供工作日期") or not a calendar date written YYYY-MM-DD.
bool checkWorkDate(http::Context& c, std::string* date);

// The routes of the logs of a project and of one log, on the gated group.
void RegisterWorkLogRoutes(const http::Group& gated, WorkLogHandler& h, FormGate& forms);
// GET /projects/:id/worklogs/material-requisition.
void RegisterWorkLogRequisitionRoute(const http::Group& gated, WorkLogHandler& h);
// The import, sign-task, snapshot and phone routes: the public group and the gated one.
void RegisterWorkLogSignRoutes(const http::Group& api, const http::Group& gated, WorkLogHandler& h,
                               FormGate& forms);

}  // namespace tamrel::handler

// The import, sign-task and snapshot routes of work logs, and the two public routes of
// the phone page on which an operator signs an effective log.
#include <boost/json.hpp>

#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/sign_url.hpp"
#include "internal/handler/snapshot.hpp"
#include "internal/handler/upload.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/handler/work_log_handler.hpp"
#include "internal/logger/logger.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/signtoken/signtoken.hpp"
#include "internal/utils/signature.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"

namespace tamrel::handler {
namespace {

// Must equal the form name used for the other log writes, or import and signing would be gated by
// another form.
constexpr std::string_view kWorkLogForm = "work_log";
// The page path that toSignTaskResp puts into a link. The PUT route below has the same text but is
// added to the API group.
constexpr std::string_view kSignPage = "/h5/worklog/sign";
// The largest decoded snapshot image the phone may send.
constexpr int64_t kMaxSnapshotBytes = 8388608;

// The task of the link; false after answering the link's refusal.
bool findSignTask(http::Context& c, worklogcrud::WorkLogCrud& logs, std::string_view token,
                  model::UserSignToken* out) {
  try {
    *out = logs.FindSignTaskByToken(c.ctx(), token);
    return true;
  } catch (const std::exception& e) {
    failSignToken(c, e);
    return false;
  }
}

// The log of a link's task; false after answering: a log that is gone makes the link
// invalid (12003), another failure is 10005.
bool loadTaskLog(http::Context& c, worklogcrud::WorkLogCrud& logs, uint64_t id, bool with_signatures,
                 model::WorkLog* out) {
  try {
    *out = logs.findWorkLog(c.ctx(), id, with_signatures);
    return true;
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeSignLinkInvalid);
    } else {
      response::FailInternal(c, e);
    }
    return false;
  }
}

}  // namespace

// Empty texts are left out, and reset appears only when true, so a reader must take a missing
// reset as false. The lan_only flag is written even when false.
void WriteJSON(json::Writer& w, const signTaskResp& r) {
  w.BeginObject().Member("signer_name", r.signer_name).Member("status", r.status);
  if (!r.sign_url.empty()) w.Member("sign_url", r.sign_url);
  if (!r.expires_at.empty()) w.Member("expires_at", r.expires_at);
  if (!r.signed_at.empty()) w.Member("signed_at", r.signed_at);
  w.Member("lan_only", r.lan_only);
  if (r.reset) w.Member("reset", true);
  w.EndObject();
}

signTaskResp WorkLogHandler::toSignTaskResp(const http::Context& c,
                                            const worklogcrud::WorkLogSignTask& t) const {
  signTaskResp r;
  r.signer_name = t.signer_name;
  r.status = t.status;
  r.reset = t.reset;
  // A task without a token gets no link: sign_url stays empty and WriteJSON leaves it out. With a
  // token, the link and the flag that goes with it are set together from one result.
  if (!t.token.empty()) {
    std::tie(r.sign_url, r.lan_only) = buildSignLink(c, public_base_url_, port_, kSignPage, t.token);
  }
  if (t.expires_at) r.expires_at = orm::FormatRfc3339(*t.expires_at);
  if (t.signed_at) r.signed_at = orm::FormatRfc3339(*t.signed_at);
  return r;
}

// The organisation and the user come from the bound upload, not from the middleware as in Create.
// The template is looked up for that same organisation, so the rows and their template match.
void WorkLogHandler::Import(http::Context& c) {
  const uint64_t project_id = pathID(c);
  if (!authorizeProject(c, projects_, project_id)) return;
  importUpload up;
  if (!bindImportUpload(c, "请选择要导入的 xlsx 文件", &up)) return;
  std::optional<std::string> template_key = forms_.ActiveTemplateForOrg(c, up.OrgID, kWorkLogForm);
  if (!template_key) return;
  try {
    // The template key, file name and data are moved because nothing reads them afterwards, which
    // spares a copy of the whole file.
    response::OK(c, logs_.ImportWorkLogs(c.ctx(), {up.OrgID, project_id, up.UserID, std::move(*template_key),
                                                   std::move(up.FileName), std::move(up.Data)}));
  } catch (const std::exception& e) {
    failMapped(c, e,
               {&worklogcrud::kErrMonthLocked, &worklogcrud::kErrNoDailyAttendance,
                &worklogcrud::kErrDailyHoursExceeded});
  }
}

void WorkLogHandler::ListSignTasks(http::Context& c) {
  const uint64_t id = wlID(c);
  if (!authorizeWorkLog(c, projects_, id)) return;
  std::vector<worklogcrud::WorkLogSignTask> tasks;
  // The tasks are loaded before the reply is begun, so a missing log can still be answered as not
  // found.
  try {
    tasks = logs_.ListWorkLogSignTasks(c.ctx(), id);
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailInternal(c, e);
    }
    return;
  }
  std::vector<signTaskResp> items;
  int64_t signed_count = 0;
  for (const worklogcrud::WorkLogSignTask& t : tasks) {
    items.push_back(toSignTaskResp(c, t));
    // The comparison adds 1 or 0: three tasks of which two are "signed" give signed 2 and total 3.
    signed_count += t.status == "signed";
  }
  response::OK(c, [&](json::Writer& w) {
    w.BeginObject().Key("items");
    response::Write(w, items);
    w.Member("signed", signed_count).Member("total", static_cast<int64_t>(items.size())).EndObject();
  });
}

void WorkLogHandler::IssueSignTask(http::Context& c) {
  const uint64_t id = wlID(c);
  if (!authorizeWorkLog(c, projects_, id)) return;
  boost::json::object body;
  if (!bindObject(c, &body)) return;
  std::string signer;
  // A name of blanks is refused, but the name goes on to the use case untrimmed.
  if (!readText(body, "signer_name", &signer) || utils::TrimSpace(signer).empty()) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    response::OK(c, toSignTaskResp(c, logs_.IssueWorkLogSignTask(c.ctx(), id, signer, middleware::UserID(c))));
  } catch (const std::exception& e) {
    // A signer who is not listed is answered with the error's own text; a log that is not
    // effective gets a fixed sentence under the same code.
    if (errors::Is(e, worklogcrud::kErrSignerNotListed)) {
      response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    } else if (errors::Is(e, worklogcrud::kErrWorkLogNotEffective)) {
      response::FailMsg(c, constants::kCodeInvalidParams, "单据未生效，不能发起签字");
    } else if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailInternal(c, e);
    }
  }
}

void WorkLogHandler::SaveSnapshot(http::Context& c) {
  const uint64_t id = wlID(c);
  if (!authorizeWorkLog(c, projects_, id)) return;
  boost::json::object body;
  if (!bindObject(c, &body)) return;
  std::string url;
  // The address is checked before the use case sees it, so only one that validSnapshotURL accepts
  // can be stored on the log.
  if (!readText(body, "snapshot_url", &url) || !validSnapshotURL(url)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    response::OK(c, logs_.SaveSnapshot(c.ctx(), id, url));
  } catch (const std::exception& e) {
    failMapped(c, e, {&worklogcrud::kErrWorkLogNotEffective});
  }
}

// A public route: the token in the query takes the place of project access. It leads to the task,
// and the task's target_id leads to the log.
void WorkLogHandler::H5SignInfo(http::Context& c) {
  model::UserSignToken task;
  if (!findSignTask(c, logs_, c.Query("token"), &task)) return;
  model::WorkLog log;
  if (!loadTaskLog(c, logs_, task.target_id, true, &log)) return;
  // A log put back to draft after the link was issued answers like a dead link, so its content is
  // no longer shown.
  if (log.status != worklogcrud::kStatusEffective) {
    response::Fail(c, constants::kCodeSignLinkInvalid);
    return;
  }
  worklogcrud::WorkLogSheet sheet;
  try {
    sheet = logs_.workLogSheet(c.ctx(), log);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  std::optional<model::Member> member;
  try {
    member = logs_.FindSignerMember(c.ctx(), log, task.signer_name);
  } catch (const std::exception&) {
    // Without a readable member the phone offers the hand pad only.
  }
  // Without a member this keeps its default values, and the reply still carries the same keys.
  signtoken::SignatureInfo reserved;
  if (member) {
    reserved = signtoken::BuildSignatureInfo(member->signature, member->signature_signed_at, orm::Now());
    // A signature that is no longer valid is withheld, while its dates and the false flag still go
    // out.
    if (!reserved.valid) reserved.signature.clear();
  }
  response::OK(c, [&](json::Writer& w) {
    // A map-built reply: keys in ascending order.
    w.BeginObject().Member("reserved_signature", reserved.signature);
    signtoken::WriteTimeMember(w, "reserved_signature_expires_at", reserved.expires_at);
    signtoken::WriteTimeMember(w, "reserved_signature_signed_at", reserved.signed_at);
    w.Member("reserved_signature_valid", reserved.valid).Key("sheet");
    response::Write(w, sheet);
    w.Key("signatures");
    response::Write(w, log.signatures);
    w.Member("signer_name", task.signer_name).Key("work_log");
    response::Write(w, log);
    w.EndObject();
  });
}

// Signs the log behind a link. The checks run from the cheapest to the costliest: body, mode,
// snapshot, link, signature. Only then is the snapshot file stored, and the signature is saved
// last.
void WorkLogHandler::H5Sign(http::Context& c) {
  boost::json::object body;
  if (!bindObject(c, &body)) return;
  std::string signature, snapshot, mode;
  if (!readText(body, "signature", &signature) || !readText(body, "snapshot", &snapshot) ||
      !readText(body, "mode", &mode)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  // " Electronic " becomes "electronic", and a missing or blank mode means signing by hand.
  mode = utils::LowerASCII(utils::TrimSpace(mode));
  if (mode.empty()) mode = "hand";
  if (mode != "hand" && mode != "electronic") {
    response::FailMsg(c, constants::kCodeInvalidParams, "不支持的签字方式");
    return;
  }
  // The snapshot is judged before the link, so that an oversized image never reaches
  // the link's checks or the disk.
  try {
    // The limit is 8 MiB decoded. As base64 that is 11,184,812 characters, which fits the
    // 12,582,912 bytes of the route's body limit and leaves about 1.4 million for the signature
    // and the rest. Raising one limit means looking at the other.
    utils::ValidatePNGDataURL(snapshot, kMaxSnapshotBytes);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    return;
  }
  const std::string token(c.Query("token"));
  model::UserSignToken task;
  if (!findSignTask(c, logs_, token, &task)) return;
  // In this mode the signature in the body is ignored and replaced by the one reserved on the
  // member's record.
  if (mode == "electronic") {
    model::WorkLog log;
    if (!loadTaskLog(c, logs_, task.target_id, false, &log)) return;
    std::optional<model::Member> member;
    try {
      // H5SignInfo goes on without a member when this read fails; here the signature itself
      // depends on it, so the failure is answered.
      member = logs_.FindSignerMember(c.ctx(), log, task.signer_name);
    } catch (const std::exception& e) {
      response::FailInternal(c, e);
      return;
    }
    // Judged again at the moment of signing, since a signature that was valid when the page was
    // opened may have run out or been replaced since.
    if (!member ||
        !signtoken::BuildSignatureInfo(member->signature, member->signature_signed_at, orm::Now()).valid) {
      response::FailMsg(c, constants::kCodeInvalidParams, "该人员没有有效的预留电子签名，请改用手签");
      return;
    }
    signature = member->signature;
  }
  // Both modes meet here, so a reserved signature passes the same test as a drawn one.
  try {
    signtoken::ValidateSignature(signature);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    return;
  }
  std::string snapshot_url;
  // Without a snapshot no file is stored and an empty address goes to the use case.
  if (!snapshot.empty()) {
    try {
      // The file has to exist before the save, which records its address. From here on, a failed
      // save must remove it again.
      snapshot_url = saveDataURLFile(snapshot);
    } catch (const std::exception& e) {
      response::FailInternal(c, e);
      return;
    }
  }
  try {
    // The save takes the token and not the task found above, and it can still fail although the
    // earlier checks passed.
    logs_.SignWorkLogByToken(c.ctx(), token, signature, snapshot_url);
  } catch (const std::exception& e) {
    // The stored snapshot belongs to no log now.
    if (!snapshot_url.empty()) {
      // A failed removal is only logged, so that the signer is told about the save error and not
      // about the clean-up.
      try {
        attachmentcrud::RemoveFiles({snapshot_url});
      } catch (const std::exception& rm) {
        logger::FromContext(c.ctx())
            .Warn("remove orphan worklog snapshot failed", {{"file_url", snapshot_url}, logger::Err(rm)});
      }
    }
    if (errors::Is(e, worklogcrud::kErrWorkLogNotEffective)) {
      response::FailMsg(c, constants::kCodeInvalidParams, "单据未生效，不能签字");
    } else {
      respondSignTokenSaveError(c, e);
    }
    return;
  }
  response::OK(c, [](json::Writer& w) { w.BeginObject().Member("signed", true).EndObject(); });
}

void RegisterWorkLogSignRoutes(const http::Group& api, const http::Group& gated, WorkLogHandler& h,
                               FormGate& forms) {
  // The steps refer to the handler, so it must outlive both groups of routes.
  auto op = [&h](std::string name, void (WorkLogHandler::*fn)(http::Context&)) {
    return http::Step{std::move(name), [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  const std::string form(kWorkLogForm);
  const http::RouteOptions json{.body_limit = kJSONBodyLimit};
  // An import creates logs, so it stands behind the same form gate as a single create, with the
  // larger subject of a file upload under its own body limit.
  gated.POST("/projects/:id/worklogs/import",
             {forms.RequireWrite(form), op("WorkLogHandler.Import", &WorkLogHandler::Import)},
             http::RouteOptions{kImportBodyLimit});
  gated.GET("/worklogs/:wlId/sign-tasks", {op("WorkLogHandler.ListSignTasks", &WorkLogHandler::ListSignTasks)});
  gated.POST("/worklogs/:wlId/sign-tasks",
             {forms.RequireWrite(form), op("WorkLogHandler.IssueSignTask", &WorkLogHandler::IssueSignTask)},
             json);
  gated.POST("/worklogs/:wlId/snapshot",
             {forms.RequireWrite(form), op("WorkLogHandler.SaveSnapshot", &WorkLogHandler::SaveSnapshot)},
             json);
  // The two phone routes go on the public group with no gate step before them; the handlers check
  // the token themselves.
  api.GET("/h5/worklog", {op("WorkLogHandler.H5SignInfo", &WorkLogHandler::H5SignInfo)});
  api.PUT("/h5/worklog/sign", {op("WorkLogHandler.H5Sign", &WorkLogHandler::H5Sign)},
          http::RouteOptions{kWorkLogSignBodyLimit});
}

}  // namespace tamrel::handler

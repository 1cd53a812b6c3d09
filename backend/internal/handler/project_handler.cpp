/*
 * Serves the project routes: lists, options, CSV and XLSX exports, import, and the reading and
 * changing of single projects. A handler parses the request, runs its access checks, calls the
 * project use case and turns the result or exception into one answer. The parsers and gates used
 * here answer a refusal themselves, so a handler that gets false or an empty optional from them
 * just returns. Routes with a project id pass authorizeProject before they touch the project.
 * Route registration adds the application form's write gate to create, import, update and delete.
 */
#include "internal/handler/project_handler.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/formcatalog/formcatalog.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/xlsx_reply.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/projectcrud/form_export.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {

namespace {

// The form whose active template Create and Import look up and whose write gate guards the
// changing routes.
constexpr std::string_view kApplicationForm = "project_application";

// The body of create and update; `name` must be a non-empty text.
struct ProjectRequest : projectcrud::ProjectFields {
  // Only Create passes this on. Update binds it as well but leaves it out of its input; an
  // existing project's status changes through UpdateStatus.
  std::string status;
  // Optional so that a missing value stays distinct from an empty one: Create turns a missing
  // value into "", Update hands the optional on as it is.
  std::optional<std::string> other_participating_units, expected_papers_patents;
};

// Answers 10001 "参数错误" and gives false when the body does not bind.
bool bindProjectRequest(http::Context& c, ProjectRequest* r) {
  boost::json::object o;
  // bindObject has answered by the time it gives false; answering here too would write a second
  // response.
  if (!bindObject(c, &o)) return false;
  // The chain stops at the first field that does not read, and that one failure gives one answer.
  // Fields before it are already filled in by then, so a caller must not use the request after
  // false.
  const bool ok =
      requireText(o, "name", &r->name) && readText(o, "apply_unit", &r->apply_unit) &&
      readText(o, "credit_code", &r->credit_code) && readText(o, "province", &r->province) &&
      readText(o, "city", &r->city) && readText(o, "district", &r->district) &&
      readText(o, "address", &r->address) && readText(o, "apply_category", &r->apply_category) &&
      readDecimal(o, "budget", &r->budget) && readText(o, "field_type", &r->field_type) &&
      readText(o, "project_type", &r->project_type) && readText(o, "status", &r->status) &&
      readID(o, "owner_id", &r->owner_id) && readText(o, "start_time", &r->start_time) &&
      readText(o, "end_time", &r->end_time) && readText(o, "description", &r->description) &&
      readText(o, "other_participating_units", &r->other_participating_units) &&
      readText(o, "expected_papers_patents", &r->expected_papers_patents);
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

// "org_ids": the named organisations (empty: none named); false after answering 10001
// for a piece that is no id above 0 or a list without pieces.
bool parseOrgIDs(http::Context& c, std::vector<uint64_t>* out) {
  std::string_view raw = utils::TrimSpace(c.Query("org_ids"));
  if (raw.empty()) return true;
  size_t start = 0;
  // The "<=" lets a trailing empty piece be visited once. For "1," the size is 2: the first round
  // cuts at 1 and sets start to 2, the second finds no comma, skips the empty piece and sets start
  // to 3, which ends the loop.
  while (start <= raw.size()) {
    size_t cut = raw.find(',', start);
    if (cut == std::string_view::npos) cut = raw.size();
    std::string_view piece = utils::TrimSpace(raw.substr(start, cut - start));
    start = cut + 1;
    if (piece.empty()) continue;
    uint64_t id = 0;
    // Text that does not parse becomes 0, so it shares the refusal below with a literal "0".
    try {
      id = utils::ParseUint(piece);
    } catch (const std::exception&) {
      id = 0;
    }
    if (id == 0) {
      response::FailMsg(c, constants::kCodeInvalidParams,
                        "公司 ID " + utils::Quote(piece) + " 不合法");
      return false;
    }
    out->push_back(id);
  }
  // Reached with separators only, such as ",". Returning true here would make Options see no named
  // companies and skip its module check.
  if (out->empty()) {
    response::FailMsg(c, constants::kCodeInvalidParams, "公司 ID 不能为空");
    return false;
  }
  return true;
}

void writeProject(http::Context& c, const model::Project& p) {
  response::OK(c, [&](json::Writer& w) { orm::WriteJson(w, p); });
}

}  // namespace

void sendCSV(http::Context& c, std::string_view file_name, std::string bytes) {
  // The "filename*=UTF-8''" form of the header carries names outside ASCII, as the Chinese ones
  // here are; its value must be escaped, not raw UTF-8.
  c.SetHeader("Content-Disposition",
              "attachment; filename*=UTF-8''" + EscapeDispositionName(file_name));
  c.Data(200, "text/csv; charset=utf-8", std::move(bytes));
}

// Shared by List and Export, so the same query parameters and the same scope check apply to the
// page and to its export.
bool ProjectHandler::listQuery(http::Context& c, ucbase::ListQuery* lq) {
  if (!readList(c, kProjectList, lq)) return false;
  // The wide scope needs the dashboard module. A value other than "all" is not refused; it leaves
  // the flag untouched.
  if (c.Query("project_scope") == "all") {
    if (!requireModule(c, auth_, middleware::UserID(c), constants::kModuleDashboard)) return false;
    lq->project_scope_all = true;
  }
  return true;
}

void ProjectHandler::List(http::Context& c) {
  ucbase::ListQuery lq;
  if (!listQuery(c, &lq)) return;
  try {
    projectcrud::ProjectPage page =
        projects_.FindProjects(c.ctx(), middleware::UserID(c), middleware::OrgID(c), lq);
    response::List(c, page.items, page.total);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ProjectHandler::Options(http::Context& c) {
  ucbase::ListQuery lq;
  if (!readList(c, kProjectOptionList, &lq)) return;
  std::vector<uint64_t> org_ids;
  if (!parseOrgIDs(c, &org_ids)) return;
  // Naming companies needs the permission management module, even when the only one named is the
  // user's own. Without "org_ids" the check is skipped and the user's own organisation is passed
  // along with an empty list.
  if (!org_ids.empty() &&
      !requireModule(c, auth_, middleware::UserID(c), constants::kModulePermissionManagement)) {
    return;
  }
  lq.all = c.Query("all") == "1";
  try {
    projectcrud::OptionPage page =
        projects_.FindProjectOptions(c.ctx(), middleware::OrgID(c), org_ids, lq);
    response::List(c, page.items, page.total);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ProjectHandler::Export(http::Context& c) {
  ucbase::ListQuery lq;
  if (!listQuery(c, &lq)) return;
  // The whole file is built before anything is sent, so a failure in the query or the writer can
  // still be answered as an error.
  std::string bytes;
  try {
    bytes = projectcrud::buildProjectExportCSV(
        projects_.ExportProjects(c.ctx(), middleware::UserID(c), middleware::OrgID(c), lq));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  sendCSV(c, "立项信息导出.csv", std::move(bytes));
}

void ProjectHandler::ExportTemplate(http::Context& c) {
  std::string bytes;
  try {
    bytes = projectcrud::buildProjectImportTemplateCSV();
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  sendCSV(c, "立项信息导入模板.csv", std::move(bytes));
}

void ProjectHandler::Create(http::Context& c) {
  // A project is created under the user's organisation, so a user without one is refused before
  // the body is read.
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  ProjectRequest r;
  if (!bindProjectRequest(c, &r)) return;
  std::optional<std::string> key = forms_.ActiveTemplateForOrg(c, *org, kApplicationForm);
  if (!key) return;
  projectcrud::CreateProjectInput in;
  in.org_id = org;
  in.creator_user_id = middleware::UserID(c);
  // Copies only the shared base part of the request. Fields declared in ProjectRequest itself are
  // not covered and must be set one by one, as below; a new one added there needs its own line.
  static_cast<projectcrud::ProjectFields&>(in) = r;
  in.template_key = *key;
  in.status = r.status;
  in.other_participating_units = r.other_participating_units.value_or("");
  in.expected_papers_patents = r.expected_papers_patents.value_or("");
  try {
    writeProject(c, projects_.CreateProject(c.ctx(), in));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ProjectHandler::Import(http::Context& c) {
  importUpload up;
  if (!bindImportUpload(c, "请选择要导入的 xlsx 或 csv 文件", &up)) return;
  // The template is that of the organisation bound with the upload, which is also the one the rows
  // are imported into.
  std::optional<std::string> key = forms_.ActiveTemplateForOrg(c, up.OrgID, kApplicationForm);
  if (!key) return;
  replyWith(c, [&] {
    // The file's bytes are moved into the call, so this callback may run only once and up.Data
    // must not be read afterwards.
    return projects_.ImportProjects(
        c.ctx(), {up.OrgID, up.UserID, *key, up.FileName, std::move(up.Data)});
  });
}

void ProjectHandler::Get(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  try {
    response::OK(c, projects_.FindProject(c.ctx(), id));
  } catch (const std::exception& e) {
    // An exception from the lookup is answered with the not-found code, whatever its cause, unlike
    // in the other handlers.
    response::FailError(c, constants::kCodeNotFound, e);
  }
}

void ProjectHandler::Update(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  // The sheet gate is optional: when none is set the check is skipped. It runs before the body is
  // bound, so a held-back sheet is refused even when the body is malformed.
  if (sheet_gate_ && !sheet_gate_(c, id, "application")) return;
  ProjectRequest r;
  if (!bindProjectRequest(c, &r)) return;
  projectcrud::UpdateProjectInput in;
  static_cast<projectcrud::ProjectFields&>(in) = r;
  in.other_participating_units = r.other_participating_units;
  in.expected_papers_patents = r.expected_papers_patents;
  try {
    writeProject(c, projects_.UpdateProject(c.ctx(), id, in));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

// Neither the form's write gate nor the sheet gate applies here, so the status can change while
// the application form itself is held back.
void ProjectHandler::UpdateStatus(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  boost::json::object o;
  if (!bindObject(c, &o)) return;
  std::string status;
  if (!readText(o, "status", &status)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    writeProject(c, projects_.UpdateProjectStatus(c.ctx(), id, status));
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

// The order-number list has its own routes: neither the application form's gate nor its
// sheet state holds it back.
void ProjectHandler::UpdateOrderNumbers(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  boost::json::object o;
  if (!bindObject(c, &o)) return;
  std::string text;
  if (!readText(o, "order_numbers", &text)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    projects_.UpdateProjectOrderNumbers(c.ctx(), id, text);
    response::OK(c, [&](json::Writer& w) {
      // Echoes the text as it was received; the stored value is not read back.
      w.BeginObject().Member("order_numbers", text).EndObject();
    });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void ProjectHandler::OrderNumberUsages(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  try {
    std::vector<projectcrud::OrderNumberUsage> usages = projects_.OrderNumberUsages(c.ctx(), id);
    response::OK(c, [&](json::Writer& w) {
      w.BeginObject().Key("usages");
      response::Write(w, usages);
      w.EndObject();
    });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void ProjectHandler::Delete(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  try {
    projects_.DeleteProject(c.ctx(), {id});
    replyDeleted(c);
  } catch (const std::exception& e) {
    // Deleted by another request after the access check: as an unknown project.
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::FailMsg(c, constants::kCodeNotFound, "项目不存在");
    } else {
      response::FailInternal(c, e);
    }
  }
}

// The export covers the projects granted to the user, whatever "project_scope" says.
void ProjectHandler::ExportForm(http::Context& c) {
  const std::string form(utils::TrimSpace(c.Query("form")));
  // The cheap checks on form and dates come first, so a bad request is refused before any rows are
  // counted.
  if (form.empty() || !formcatalog::Find(form)) {
    response::FailMsg(c, constants::kCodeInvalidParams, "请选择要下载的表单");
    return;
  }
  const std::string start(utils::TrimSpace(c.Query("start_date")));
  const std::string end(utils::TrimSpace(c.Query("end_date")));
  // Dated forms need both ends of the period. Other forms may leave out either, and the dates that
  // are given still go through validateDateRange.
  if (projectcrud::IsDatedForm(form) && (start.empty() || end.empty())) {
    response::FailMsg(c, constants::kCodeInvalidParams, "请选择时间段");
    return;
  }
  if (!validateDateRange(c, start, end)) return;
  ucbase::ListQuery lq;
  if (!readList(c, kProjectList, &lq)) return;
  // The rows are counted first (no further than the bounds), then read again while the
  // file is written and goes out: neither pass holds more than a batch of them.
  projectcrud::ProjectFormExport head;
  int64_t n = 0;
  size_t most = 0;
  try {
    head = projects_.ProjectFormExportHead(c.ctx(), form, start, end);
    // The tighter of the two bounds, in rows. Each row is charged one cell more than it has
    // headers, so 9 headers cost 10 cells a row; the extra one also keeps the divisor above 0.
    most = std::min(kFormExportMaxRows, kFormExportMaxCells / (head.headers.size() + 1));
    // Past the row bound the count stops: one more row tells that it is exceeded.
    n = projects_.EachProjectFormExportRow(
        c.ctx(), middleware::UserID(c), middleware::OrgID(c), form, start, lq, end,
        [](std::vector<ucbase::XLSXCell>&) {}, kFormExportMaxRows + 1);
  } catch (const std::exception& e) {
    failUsecase(c, e);
    return;
  }
  if (static_cast<size_t>(n) > kFormExportMaxRows) {
    response::FailMsg(c, constants::kCodeInvalidParams, "导出数据量超过 5 万行，请缩短时间段后重试");
    return;
  }
  // Uses the same cost per row as "most". Once both checks pass, n is at most "most", so the
  // second pass does not cut off rows that were counted.
  if (static_cast<size_t>(n) * (head.headers.size() + 1) > kFormExportMaxCells) {
    response::FailMsg(c, constants::kCodeInvalidParams, "导出数据量超过上限，请缩短时间段后重试");
    return;
  }
  std::string name = head.sheet_name;
  // The period enters the name only when both ends are given, as in
  // "<sheet>_2024-01-01_2024-01-31_<stamp>.xlsx".
  if (!start.empty() && !end.empty()) name += "_" + start + "_" + end;
  name += "_" + LocalDateStamp() + ".xlsx";
  sendXLSXStreamed(c, name, head.sheet_name, [&](ucbase::XLSXSheetWriter& sheet) {
    std::vector<ucbase::XLSXCell> header;
    // The header texts are moved out of "head", so this callback cannot be run a second time. The
    // header has to be added before the rows to come first in the sheet.
    for (std::string& h : head.headers) header.push_back({std::move(h), std::nullopt});
    sheet.AddRow(header);
    // Form, dates, filter and user must match the counting call above; otherwise the bounds would
    // have been checked against a different set of rows.
    projects_.EachProjectFormExportRow(
        c.ctx(), middleware::UserID(c), middleware::OrgID(c), form, start, lq, end,
        [&](std::vector<ucbase::XLSXCell>& row) { sheet.AddRow(row); },
        most);  // rows added since the count stay within the bounds
  });
}

void RegisterProjectRoutes(const http::Group& gated, ProjectHandler& h, FormGate& forms) {
  const http::RouteOptions body{kProjectBodyLimit};
  const http::RouteOptions small{kJSONBodyLimit};
  // Wraps a member function as a named step. The handler is held by reference and must outlive the
  // routes; "fn" is copied because it is local to this call.
  auto op = [&h](std::string name, void (ProjectHandler::*fn)(http::Context&)) {
    return http::Step{"ProjectHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  gated.GET("/projects", {op("List", &ProjectHandler::List)});
  gated.GET("/projects/options", {op("Options", &ProjectHandler::Options)});
  gated.GET("/projects/export", {op("Export", &ProjectHandler::Export)});
  gated.GET("/projects/import/template", {op("ExportTemplate", &ProjectHandler::ExportTemplate)});
  gated.GET("/projects/form-export", {op("ExportForm", &ProjectHandler::ExportForm)});
  gated.POST("/projects",
             {forms.RequireWrite(std::string(kApplicationForm)), op("Create", &ProjectHandler::Create)},
             body);
  // An upload gets its own body limit instead of the one for project fields.
  gated.POST("/projects/import",
             {forms.RequireWrite(std::string(kApplicationForm)), op("Import", &ProjectHandler::Import)},
             http::RouteOptions{kImportBodyLimit});
  gated.GET("/projects/:id", {op("Get", &ProjectHandler::Get)});
  gated.PUT("/projects/:id",
            {forms.RequireWrite(std::string(kApplicationForm)), op("Update", &ProjectHandler::Update)},
            body);
  gated.PUT("/projects/:id/status", {op("UpdateStatus", &ProjectHandler::UpdateStatus)}, small);
  gated.PUT("/projects/:id/order-numbers",
            {op("UpdateOrderNumbers", &ProjectHandler::UpdateOrderNumbers)}, small);
  gated.GET("/projects/:id/order-numbers/usage",
            {op("OrderNumberUsages", &ProjectHandler::OrderNumberUsages)});
  gated.DELETE("/projects/:id", {forms.RequireWrite(std::string(kApplicationForm)),
                                 op("Delete", &ProjectHandler::Delete)});
  gated.GET("/projects/:id/overview", {op("Overview", &ProjectHandler::Overview)});
}

void ProjectHandler::Overview(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  try {
    // Thrown inside the try so that an unset overview gets the same internal-error answer as a
    // failing summary. The access check has already run, so a user without access is refused
    // first.
    if (overview_ == nullptr) throw Error("project overview is not available");
    response::OK(c, overview_->Summary(c.ctx(), id));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

}  // namespace tamrel::handler

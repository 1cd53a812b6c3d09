/*
 * Answers the archive routes. Each handler passes the module gate, takes the organisation from the
 * session, calls ArchiveCrud and turns what it throws into a reply code. Create is the one that
 * branches: the category chooses between binding members' attachments, reports' attachments or a
 * project's documents. Helpers that give false have already written the reply, so the handlers
 * just return after them.
 */
#include "internal/handler/archive_handler.hpp"

#include <boost/json.hpp>
#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/archive.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {
namespace {

// A missing source answers 10004 with its own text, nothing bindable 10001 with its own
// text; the rest as failUsecase.
void failBinding(http::Context& c, const std::exception& e, std::string_view missing) {
  // errors::Is picks out the two known causes; the text for a missing source comes from the
  // caller, since the same error stands for a member, a report or a project.
  if (errors::Is(e, orm::kErrRecordNotFound)) {
    response::FailMsg(c, constants::kCodeNotFound, missing);
  } else if (errors::Is(e, archivecrud::kErrNothingToArchive)) {
    response::FailMsg(c, constants::kCodeInvalidParams, archivecrud::kErrNothingToArchive.text);
  } else {
    failUsecase(c, e);
  }
}

}  // namespace

// On refusal the reply is already written, so callers must return without adding another.
bool ArchiveHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleArchive);
}

void ArchiveHandler::ListCategories(http::Context& c) {
  if (!allowed(c)) return;
  try {
    // The organisation is passed on even when there is none; Create and Delete refuse that case
    // themselves.
    response::OK(c, archives_.ListCategories(c.ctx(), middleware::OrgID(c)));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ArchiveHandler::List(http::Context& c) {
  if (!allowed(c)) return;
  // Built on the first request and then shared by later ones, so it must hold nothing that depends
  // on a request.
  static const std::vector<TextFilter> kFilters = {
      EqualFilter<model::Archive>("category", {"category"}, "档案分类")};
  if (!checkTextFilters(c, kFilters)) return;
  try {
    response::OKStreamed(c, archives_.FindArchives(c.ctx(), middleware::OrgID(c), c.Query("category")));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ArchiveHandler::Create(http::Context& c) {
  if (!allowed(c)) return;
  boost::json::object o;
  if (!bindObject(c, &o)) return;
  archivecrud::ArchiveInput in;
  std::optional<uint64_t> project_id, member_id;
  // Reading stops at the first member that does not fit, and whichever it was, the reply is the
  // same 10001.
  if (!readText(o, "category", &in.category) || !readID(o, "project_id", &project_id) ||
      !readID(o, "member_id", &member_id) || !readIDs(o, "member_ids", &in.member_ids) ||
      !readIDs(o, "report_ids", &in.report_ids)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  // Taken from the session and not from the body, so a client cannot bind into another
  // organisation by naming it.
  in.OrgID = middleware::OrgID(c);
  if (!in.OrgID) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  in.project_id = project_id.value_or(0);
  // The single member_id joins the list: member_ids [3,4] with member_id 9 gives [3,4,9]. An
  // absent id or 0 adds nothing, and a repeated id is not filtered out here.
  if (member_id.value_or(0) != 0) in.member_ids.push_back(*member_id);

  // Trimmed only for choosing the branch: " personnel " takes the first one, while in.category
  // goes on as it was sent. The view points into in.category, which must not change while kind is
  // in use.
  const std::string_view kind = utils::TrimSpace(in.category);
  if (kind == "personnel") {
    try {
      auto result = archives_.CreatePersonnelArchives(c.ctx(), in);
      // The call can succeed and still bind nothing, when no chosen member has a PDF or image
      // attached. That answers 10001 with a reason, not an empty success.
      if (result.archives.empty()) {
        response::FailMsg(c, constants::kCodeInvalidParams,
                          "所选研发人员没有可装订的 PDF/图片附件");
        return;
      }
      response::OK(c, result);
    } catch (const std::exception& e) {
      failBinding(c, e, "研发人员不存在");
    }
  } else if (kind == "accounting") {
    try {
      auto result = archives_.CreateAccountingArchive(c.ctx(), in);
      if (result.archives.empty()) {
        response::FailMsg(c, constants::kCodeInvalidParams, "所选报表没有可装订的 PDF/图片附件");
        return;
      }
      response::OK(c, result);
    } catch (const std::exception& e) {
      failBinding(c, e, "报表不存在");
    }
  } else {
    // Any other category ends up here, an empty one included, so a missing record is reported as a
    // missing project.
    try {
      response::OK(c, archives_.CreateArchive(c.ctx(), in));
    } catch (const std::exception& e) {
      failBinding(c, e, "项目不存在");
    }
  }
}

void ArchiveHandler::Get(http::Context& c) {
  if (!allowed(c)) return;
  try {
    response::OK(c, archives_.FindArchive(c.ctx(), middleware::OrgID(c), pathID(c)));
  } catch (const std::exception& e) {
    // Whatever is thrown, the reply carries the code 10004.
    response::FailError(c, constants::kCodeNotFound, e);
  }
}

void ArchiveHandler::ListDocuments(http::Context& c) {
  if (!allowed(c)) return;
  try {
    response::OKStreamed(c, archives_.FindArchiveDocuments(c.ctx(), middleware::OrgID(c), pathID(c)));
  } catch (const std::exception& e) {
    // Only a missing archive gets 10004 and its own text; other errors answer as internal ones.
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::FailMsg(c, constants::kCodeNotFound, "档案不存在");
    } else {
      response::FailInternal(c, e);
    }
  }
}

void ArchiveHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  const std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  try {
    // Called only for its exception, which skips the deletion below; the archive it finds is not
    // used.
    archives_.FindArchive(c.ctx(), org, pathID(c));  // an unknown id: 10004
    archives_.DeleteArchive(c.ctx(), org, {pathID(c)});
    replyDeleted(c);
  } catch (const std::exception& e) {
    // failNotFound replies itself when it gives true, so exactly one of the two answers.
    if (!failNotFound(c, e)) response::FailInternal(c, e);
  }
}

void RegisterArchiveRoutes(const http::Group& gated, ArchiveHandler& h) {
  // Wraps a method as a named route step. The step refers to h, so the handler must outlive the
  // router; fn is copied because it is a parameter that ends with this call.
  auto op = [&h](std::string name, void (ArchiveHandler::*fn)(http::Context&)) {
    return http::Step{"ArchiveHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  gated.GET("/archive-categories", {op("ListCategories", &ArchiveHandler::ListCategories)});
  gated.GET("/archives", {op("List", &ArchiveHandler::List)});
  // The only archive route that reads a body, and so the only one with its own byte limit.
  gated.POST("/archives", {op("Create", &ArchiveHandler::Create)},
             http::RouteOptions{kArchiveBodyLimit});
  gated.GET("/archives/:id", {op("Get", &ArchiveHandler::Get)});
  gated.GET("/archives/:id/documents", {op("ListDocuments", &ArchiveHandler::ListDocuments)});
  gated.DELETE("/archives/:id", {op("Delete", &ArchiveHandler::Delete)});
}

}  // namespace tamrel::handler

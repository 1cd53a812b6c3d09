/*
 * Decides whether a request may touch a project, starting from a project id or from a record that
 * belongs to one. For a record, the owning project is looked up first, a failed lookup is
 * answered, and the id then goes through the same access check as a direct one. The write gates
 * add the project's status or the document's creator to this. A gate that gives false has already
 * written the reply, so gates are chained with && and the first refusal ends the chain.
 */
#include "internal/handler/project_access.hpp"

#include "internal/constants/errcode.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {

// Rethrows the stored exception to find out what it is: "record not found" gets its own code,
// other std::exception types the internal one. An exception of another type leaves this function.
bool answerReadFailure(http::Context& c, const std::exception_ptr& read_error) {
  if (!read_error) return true;
  try {
    std::rethrow_exception(read_error);
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailInternal(c, e);
    }
  }
  return false;
}

// Three outcomes are kept apart: the check itself failed (10005), the project is not there for
// this organisation (10004), or it may not be reached (10003).
bool authorizeProject(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t project_id) {
  projectcrud::ProjectAccess access;
  try {
    access = projects.CheckProjectAccess(c.ctx(), middleware::UserID(c), middleware::OrgID(c),
                                         project_id);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return false;
  }
  switch (access) {
    case projectcrud::ProjectAccess::kAllowed:
      return true;
    case projectcrud::ProjectAccess::kNotFound:
      response::FailMsg(c, constants::kCodeNotFound, "项目不存在");
      return false;
    // Whatever is not explicitly allowed or missing is refused, so a value added to ProjectAccess
    // later stays closed until it gets a case.
    default:
      response::Fail(c, constants::kCodeForbidden);
      return false;
  }
}

bool authorizeByResolvedProject(http::Context& c, projectcrud::ProjectCrud& projects,
                                uint64_t project_id, const std::exception_ptr& read_error) {
  // The read error must be tested first: after a failed read project_id is merely 0 and names no
  // project.
  return answerReadFailure(c, read_error) && authorizeProject(c, projects, project_id);
}

namespace {

// Common body of the record gates: runs `resolve` to get the project id, keeps its exception
// instead of letting it out, and passes both on to authorizeByResolvedProject.
template <typename F>
bool authorizeThrough(http::Context& c, projectcrud::ProjectCrud& projects, F&& resolve,
                      uint64_t* project_id) {
  uint64_t pid = 0;
  std::exception_ptr err;
  try {
    pid = resolve();
  } catch (const std::exception&) {
    err = std::current_exception();
  }
  // Written before the access check and also after a failed lookup, where it is 0; callers may use
  // the value only when the gate gave true.
  if (project_id != nullptr) *project_id = pid;
  return authorizeByResolvedProject(c, projects, pid, err);
}

}  // namespace

bool authorizeMaterialDoc(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t doc_id,
                          uint64_t* project_id) {
  return authorizeThrough(
      c, projects, [&] { return projects.ProjectIDByMaterialDocID(c.ctx(), doc_id); }, project_id);
}

bool authorizeMaterialDocItem(http::Context& c, projectcrud::ProjectCrud& projects,
                              uint64_t item_id, uint64_t* project_id) {
  return authorizeThrough(
      c, projects, [&] { return projects.ProjectIDByMaterialDocItemID(c.ctx(), item_id); },
      project_id);
}

bool authorizeWorkLog(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t log_id) {
  return authorizeThrough(
      c, projects, [&] { return projects.ProjectIDByWorkLogID(c.ctx(), log_id); }, nullptr);
}

bool assertProjectWritable(http::Context& c, projectcrud::ProjectCrud& projects,
                           uint64_t project_id) {
  std::string status;
  try {
    status = projects.FindProject(c.ctx(), project_id).project.status;
  } catch (const std::exception&) {
    // Inside a catch block the current exception is not null, so this answers the failure and
    // gives false.
    return answerReadFailure(c, std::current_exception());
  }
  if (status == projectcrud::kStatusAccepted) {
    response::FailMsg(c, constants::kCodeInvalidParams, "项目已验收，当前单据不允许新增或修改");
    return false;
  }
  return true;
}

bool assertImplementationDocumentOwner(http::Context& c, std::optional<uint64_t> creator_user_id) {
  // With creator 7 recorded, user 7 passes and user 8 is refused; with no creator or 0, both pass.
  if (!creator_user_id || *creator_user_id == 0 || *creator_user_id == middleware::UserID(c)) {
    return true;
  }
  response::FailMsg(c, constants::kCodeForbidden, "只有制单人才能修改或删除该单据");
  return false;
}

bool assertLoadedImplementationDocumentOwner(http::Context& c,
                                             std::optional<uint64_t> creator_user_id,
                                             const std::exception_ptr& read_error) {
  // The creator is looked at only after a successful read, since a failed one leaves no valid
  // value.
  return answerReadFailure(c, read_error) && assertImplementationDocumentOwner(c, creator_user_id);
}

bool authorizeInspectionDoc(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t id) {
  return authorizeThrough(
      c, projects, [&] { return projects.ProjectIDByInspectionDocID(c.ctx(), id); }, nullptr);
}

bool authorizeInspectionDocWritable(http::Context& c, projectcrud::ProjectCrud& projects,
                                    uint64_t id) {
  // Filled by the left side of the && below and read by the right side, so the two must keep their
  // order.
  uint64_t project_id = 0;
  return authorizeThrough(
             c, projects, [&] { return projects.ProjectIDByInspectionDocID(c.ctx(), id); },
             &project_id) &&
         assertProjectWritable(c, projects, project_id);
}

bool authorizeDocument(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t doc_id,
                       uint64_t* project_id) {
  return authorizeThrough(
      c, projects, [&] { return projects.ProjectIDByDocumentID(c.ctx(), doc_id); }, project_id);
}

bool ensureDocumentWritable(http::Context& c, projectcrud::ProjectCrud& projects,
                            uint64_t doc_id) {
  uint64_t project_id = 0;
  try {
    // Looks the project up again from the document id, so the function works without an earlier
    // gate having supplied it.
    project_id = projects.ProjectIDByDocumentID(c.ctx(), doc_id);
  } catch (const std::exception&) {
    return answerReadFailure(c, std::current_exception());
  }
  return assertProjectWritable(c, projects, project_id);
}

}  // namespace tamrel::handler

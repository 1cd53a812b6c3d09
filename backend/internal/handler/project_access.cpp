#include "internal/handler/project_access.hpp"

#include "internal/constants/errcode.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {

namespace {

// Answers the failure of a read that was to load a record; true when there was none.
bool ReadSucceeded(http::Context& c, const std::exception_ptr& read_error) {
  if (!read_error) return true;
  try {
    std::rethrow_exception(read_error);
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailMsg(c, constants::kCodeInternal, e.what());
    }
  }
  return false;
}

}  // namespace

bool authorizeProject(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t project_id) {
  projectcrud::ProjectAccess access;
  try {
    access = projects.CheckProjectAccess(c.ctx(), middleware::UserID(c), middleware::OrgID(c),
                                         project_id);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
    return false;
  }
  switch (access) {
    case projectcrud::ProjectAccess::kAllowed:
      return true;
    case projectcrud::ProjectAccess::kNotFound:
      response::FailMsg(c, constants::kCodeNotFound, "项目不存在");
      return false;
    default:
      response::Fail(c, constants::kCodeForbidden);
      return false;
  }
}

bool authorizeByResolvedProject(http::Context& c, projectcrud::ProjectCrud& projects,
                                uint64_t project_id, const std::exception_ptr& read_error) {
  return ReadSucceeded(c, read_error) && authorizeProject(c, projects, project_id);
}

bool authorizeWorkLog(http::Context& c, projectcrud::ProjectCrud& projects, uint64_t log_id) {
  uint64_t project_id = 0;
  std::exception_ptr read_error;
  try {
    project_id = projects.ProjectIDByWorkLogID(c.ctx(), log_id);
  } catch (const std::exception&) {
    read_error = std::current_exception();
  }
  return authorizeByResolvedProject(c, projects, project_id, read_error);
}

bool assertProjectWritable(http::Context& c, projectcrud::ProjectCrud& projects,
                           uint64_t project_id) {
  std::string status;
  try {
    status = projects.FindProject(c.ctx(), project_id).project.status;
  } catch (const std::exception&) {
    return ReadSucceeded(c, std::current_exception());
  }
  if (status == projectcrud::kStatusAccepted) {
    response::FailMsg(c, constants::kCodeInvalidParams, "项目已验收，当前单据不允许新增或修改");
    return false;
  }
  return true;
}

bool assertImplementationDocumentOwner(http::Context& c, std::optional<uint64_t> creator_user_id) {
  if (!creator_user_id || *creator_user_id == 0 || *creator_user_id == middleware::UserID(c)) {
    return true;
  }
  response::FailMsg(c, constants::kCodeForbidden, "只有制单人才能修改或删除该单据");
  return false;
}

bool assertLoadedImplementationDocumentOwner(http::Context& c,
                                             std::optional<uint64_t> creator_user_id,
                                             const std::exception_ptr& read_error) {
  return ReadSucceeded(c, read_error) && assertImplementationDocumentOwner(c, creator_user_id);
}

}  // namespace tamrel::handler

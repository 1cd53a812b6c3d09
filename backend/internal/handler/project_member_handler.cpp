/*
 * Lists and saves the line sheets of a project: members, goal sheets and stage targets. A read
 * passes the access gate and leaves the answer to replyWith. A save keeps a fixed order: access
 * gate, edit gate of the sheet, parsing of the body, and last the use case with the whole list of
 * lines. A gate or parser that returns false has ended the request, so the method just returns.
 * The registered steps refer to the handlers, which must outlive the routes.
 */
#include "internal/handler/project_member_handler.hpp"

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/project_sheet_state_handler.hpp"
#include "internal/handler/query.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {
namespace {

using projectgoalcrud::GoalRow;
using projectmembercrud::MemberAssignment;
using stagetargetcrud::StageTargetRow;

// Every named text member of a line; false for a member that is no text.
bool ReadTexts(const boost::json::object& o,
               std::initializer_list<std::pair<std::string_view, std::string*>> texts) {
  // Stops at the first member that is no text. The outputs before it are filled by then, so the
  // callers drop the whole line on false.
  for (const auto& [key, out] : texts) {
    if (!readText(o, key, out)) return false;
  }
  return true;
}

bool BindMembers(http::Context& c, std::vector<MemberAssignment>* out) {
  return bindObjectList(c, "members", [&](const boost::json::object& o) {
    MemberAssignment a;
    std::optional<uint64_t> id;
    // The id is read into an optional first, so that a line without one can be told from a
    // malformed one.
    if (!readID(o, "member_id", &id)) return false;
    // An id left unset becomes 0; the line is not refused for it here.
    a.member_id = id.value_or(0);
    if (!ReadTexts(o, {{"member_source", &a.member_source},
                       {"name", &a.name},
                       {"work_unit", &a.work_unit},
                       {"gender", &a.gender},
                       {"title", &a.title},
                       {"education", &a.education},
                       {"position", &a.position},
                       {"major", &a.major},
                       {"project_role", &a.project_role},
                       {"research_content", &a.research_content},
                       {"invest_months", &a.invest_months}})) {
      return false;
    }
    // A line is appended only after all its members were read, so a half-read line never reaches
    // the list. Earlier lines may already be in it when a later one fails; Set then returns
    // without saving.
    out->push_back(std::move(a));
    return true;
  });
}

bool BindGoalRows(http::Context& c, std::vector<GoalRow>* out) {
  return bindObjectList(c, "rows", [&](const boost::json::object& o) {
    GoalRow r;
    // The checks stop at the first failure: a bad seq leaves the three texts unread.
    if (!readInt32(o, "seq", &r.seq) || !ReadTexts(o, {{"goal", &r.goal},
                                                       {"expected_effect", &r.expected_effect},
                                                       {"actual_result", &r.actual_result}})) {
      return false;
    }
    out->push_back(std::move(r));
    return true;
  });
}

bool BindStageRows(http::Context& c, std::vector<StageTargetRow>* out) {
  return bindObjectList(c, "rows", [&](const boost::json::object& o) {
    StageTargetRow r;
    // The start and end times are taken as plain text; their form and order are not checked at
    // this point.
    if (!readInt32(o, "seq", &r.seq) ||
        !ReadTexts(
            o, {{"start_time", &r.start_time}, {"end_time", &r.end_time}, {"target", &r.target}})) {
      return false;
    }
    out->push_back(std::move(r));
    return true;
  });
}

// Runs a save and answers {"ok": true}, or its error as failUsecase.
template <typename F>
void ReplySave(http::Context& c, F&& save) {
  // The answer follows the save inside the same try block, so a save that throws never reports ok.
  try {
    save();
    replyOK(c);
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

}  // namespace

void ProjectMemberHandler::List(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  replyWith(c, [&] { return members_.FindProjectMembers(c.ctx(), id); });
}

void ProjectMemberHandler::Set(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  // The edit gate comes before the body is parsed: an effective sheet is refused whatever the body
  // holds.
  if (!assertSheetMutable(c, sheets_, id, "members")) return;
  std::vector<MemberAssignment> members;
  if (!BindMembers(c, &members)) return;
  ReplySave(c, [&] { members_.Set(c.ctx(), id, members); });
}

// ValidateSheetType reports a wrong value by throwing, and the exception text becomes the answer.
// The output is written before the check, so after false it holds the refused value and must not
// be used.
bool ProjectGoalHandler::goalSheetType(http::Context& c, std::string* out) {
  *out = std::string(c.Param("sheetType"));
  try {
    projectgoalcrud::ProjectGoalCrud::ValidateSheetType(*out);
    return true;
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    return false;
  }
}

void ProjectGoalHandler::List(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  std::string type;
  // Access is decided first: a request that fails both checks gets the access answer, not the one
  // about the sheet type.
  if (!goalSheetType(c, &type)) return;
  replyWith(c, [&] { return goals_.FindProjectGoalItems(c.ctx(), id, type); });
}

void ProjectGoalHandler::Replace(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  std::string type;
  if (!goalSheetType(c, &type)) return;
  // The type has passed goalSheetType, so the edit gate and the save below work on the same
  // accepted sheet.
  if (!assertSheetMutable(c, sheets_, id, type)) return;
  std::vector<GoalRow> rows;
  if (!BindGoalRows(c, &rows)) return;
  ReplySave(c, [&] { goals_.Replace(c.ctx(), id, type, rows); });
}

void ProjectStageTargetHandler::List(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  replyWith(c, [&] { return stages_.FindStageTargets(c.ctx(), id); });
}

void ProjectStageTargetHandler::Replace(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  // The fixed sheet type comes from the use case's own constant; a different text here would test
  // the state of another sheet.
  if (!assertSheetMutable(c, sheets_, id, stagetargetcrud::kSheetType)) return;
  std::vector<StageTargetRow> rows;
  if (!BindStageRows(c, &rows)) return;
  ReplySave(c, [&] { stages_.Replace(c.ctx(), id, rows); });
}

void RegisterProjectMemberRoutes(const http::Group& gated, ProjectMemberHandler& h,
                                 FormGate& forms) {
  const std::string path = "/projects/:id/members";
  gated.GET(path, {{"ProjectMemberHandler.List", [&h](http::Context& c) { h.List(c); }}});
  // Only the save carries the form gate and the body limit of 1 << 20 = 1048576 bytes; the read
  // relies on the access gate inside List.
  gated.PUT(path,
            {forms.RequireWrite("project_members"),
             {"ProjectMemberHandler.Set", [&h](http::Context& c) { h.Set(c); }}},
            http::RouteOptions{kLineSheetBodyLimit});
}

void RegisterProjectGoalRoutes(const http::Group& gated, ProjectGoalHandler& h, FormGate& forms) {
  const std::string path = "/projects/:id/goal-sheets/:sheetType";
  gated.GET(path, {{"ProjectGoalHandler.List", [&h](http::Context& c) { h.List(c); }}});
  // The form depends on the path here, so the gate gets the name of the path parameter instead of
  // a form code. That name must match ":sheetType" in the path and the one goalSheetType reads.
  gated.PUT(path,
            {forms.RequireSheetTypeWrite("sheetType"),
             {"ProjectGoalHandler.Replace", [&h](http::Context& c) { h.Replace(c); }}},
            http::RouteOptions{kLineSheetBodyLimit});
}

void RegisterProjectStageTargetRoutes(const http::Group& gated, ProjectStageTargetHandler& h,
                                      FormGate& forms) {
  const std::string path = "/projects/:id/stage-targets";
  gated.GET(path, {{"ProjectStageTargetHandler.List", [&h](http::Context& c) { h.List(c); }}});
  // The form gate is listed before the handler step, so the write permission is settled before
  // Replace looks at the project.
  gated.PUT(path,
            {forms.RequireWrite("project_stage_targets"),
             {"ProjectStageTargetHandler.Replace", [&h](http::Context& c) { h.Replace(c); }}},
            http::RouteOptions{kLineSheetBodyLimit});
}

}  // namespace tamrel::handler

#pragma once
// The members, goals, final goals and stage targets sheets of a project: list a sheet,
// and save a whole sheet while it is a draft. Every route passes the project access
// gate first.
#include <cstdint>
#include <string>

#include "internal/handler/form_gate.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectgoalcrud/projectgoalcrud.hpp"
#include "internal/usecase/projectmembercrud/projectmembercrud.hpp"
#include "internal/usecase/projectsheet/projectsheet.hpp"
#include "internal/usecase/stagetargetcrud/stagetargetcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of these sheets' save bodies.
inline constexpr uint64_t kLineSheetBodyLimit = 1u << 20;

class ProjectMemberHandler {
 public:
  ProjectMemberHandler(projectmembercrud::ProjectMemberCrud& members,
                       projectcrud::ProjectCrud& projects, projectsheet::UseCase& sheets)
      : members_(members), projects_(projects), sheets_(sheets) {}

  // GET "/projects/:id/members": the lines with the register's data.
  void List(http::Context& c);
  // PUT "/projects/:id/members" {"members": [...]}: {"ok": true}.
  void Set(http::Context& c);

 private:
  projectmembercrud::ProjectMemberCrud& members_;
  projectcrud::ProjectCrud& projects_;
  projectsheet::UseCase& sheets_;
};

class ProjectGoalHandler {
 public:
  ProjectGoalHandler(projectgoalcrud::ProjectGoalCrud& goals, projectcrud::ProjectCrud& projects,
                     projectsheet::UseCase& sheets)
      : goals_(goals), projects_(projects), sheets_(sheets) {}

  // GET "/projects/:id/goal-sheets/:sheetType": the lines by seq.
  void List(http::Context& c);
  // PUT "/projects/:id/goal-sheets/:sheetType" {"rows": [{seq, goal, expected_effect,
  // actual_result}]}: {"ok": true}.
  void Replace(http::Context& c);

 private:
  // The ":sheetType" value when it names a goal sheet; otherwise false after answering
  // 10001 with the check's text.
  bool goalSheetType(http::Context& c, std::string* out);

  projectgoalcrud::ProjectGoalCrud& goals_;
  projectcrud::ProjectCrud& projects_;
  projectsheet::UseCase& sheets_;
};

class ProjectStageTargetHandler {
 public:
  ProjectStageTargetHandler(stagetargetcrud::StageTargetCrud& stages,
                            projectcrud::ProjectCrud& projects, projectsheet::UseCase& sheets)
      : stages_(stages), projects_(projects), sheets_(sheets) {}

  // GET "/projects/:id/stage-targets": the lines by seq.
  void List(http::Context& c);
  // PUT "/projects/:id/stage-targets" {"rows": [{seq, start_time, end_time, target}]}:
  // {"ok": true}.
  void Replace(http::Context& c);

 private:
  stagetargetcrud::StageTargetCrud& stages_;
  projectcrud::ProjectCrud& projects_;
  projectsheet::UseCase& sheets_;
};

inline ProjectMemberHandler NewProjectMemberHandler(projectmembercrud::ProjectMemberCrud& members,
                                                    projectcrud::ProjectCrud& projects,
                                                    projectsheet::UseCase& sheets) {
  return ProjectMemberHandler(members, projects, sheets);
}
inline ProjectGoalHandler NewProjectGoalHandler(projectgoalcrud::ProjectGoalCrud& goals,
                                                projectcrud::ProjectCrud& projects,
                                                projectsheet::UseCase& sheets) {
  return ProjectGoalHandler(goals, projects, sheets);
}
inline ProjectStageTargetHandler NewProjectStageTargetHandler(
    stagetargetcrud::StageTargetCrud& stages, projectcrud::ProjectCrud& projects,
    projectsheet::UseCase& sheets) {
  return ProjectStageTargetHandler(stages, projects, sheets);
}

void RegisterProjectMemberRoutes(const http::Group& gated, ProjectMemberHandler& h,
                                 FormGate& forms);
void RegisterProjectGoalRoutes(const http::Group& gated, ProjectGoalHandler& h, FormGate& forms);
void RegisterProjectStageTargetRoutes(const http::Group& gated, ProjectStageTargetHandler& h,
                                      FormGate& forms);

}  // namespace tamrel::handler

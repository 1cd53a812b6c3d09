#pragma once
// The tables of the project application document, filled from the project and its
// sheets: the project information, stage targets, goals, budget and members, each
// placed under its numbered heading of the template. Reads only; the tables are built
// afresh on every call.
#include <cstdint>
#include <vector>

#include "internal/usecase/projectbudgetcrud/projectbudgetcrud.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectgoalcrud/projectgoalcrud.hpp"
#include "internal/usecase/projectmembercrud/projectmembercrud.hpp"
#include "internal/usecase/stagetargetcrud/stagetargetcrud.hpp"
#include "platform/base/ctx.hpp"
#include "platform/docx/inject.hpp"

namespace tamrel::projectreportfill {

class UseCase {
 public:
  UseCase(projectcrud::ProjectCrud& projects, projectmembercrud::ProjectMemberCrud& members,
          projectbudgetcrud::ProjectBudgetCrud& budgets, stagetargetcrud::StageTargetCrud& stages,
          projectgoalcrud::ProjectGoalCrud& goals)
      : projects_(projects), members_(members), budgets_(budgets), stages_(stages), goals_(goals) {}

  // The five sections, always in the order of the document's headings. A failed read
  // is wrapped as "读取项目信息失败: ..." (members, budget, stage targets, goals alike).
  std::vector<docx::Section> Build(const Ctx& ctx, uint64_t project_id);

 private:
  projectcrud::ProjectCrud& projects_;
  projectmembercrud::ProjectMemberCrud& members_;
  projectbudgetcrud::ProjectBudgetCrud& budgets_;
  stagetargetcrud::StageTargetCrud& stages_;
  projectgoalcrud::ProjectGoalCrud& goals_;
};

inline UseCase New(projectcrud::ProjectCrud& projects,
                   projectmembercrud::ProjectMemberCrud& members,
                   projectbudgetcrud::ProjectBudgetCrud& budgets,
                   stagetargetcrud::StageTargetCrud& stages,
                   projectgoalcrud::ProjectGoalCrud& goals) {
  return UseCase(projects, members, budgets, stages, goals);
}

}  // namespace tamrel::projectreportfill

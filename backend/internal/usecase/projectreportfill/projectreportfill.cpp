/*
 * Builds the sections of a project report: it first reads the project's data through the other use
 * cases, then turns it into titled tables.
 */
#include "internal/usecase/projectreportfill/projectreportfill.hpp"

#include "internal/usecase/projectreportfill/tables.hpp"

namespace tamrel::projectreportfill {

namespace {

// Runs one read and puts the step's message on whatever standard or application error it throws,
// so the caller learns which read failed.
template <typename F>
auto Read(const char* step, F&& f) {
  try {
    return f();
  } catch (const Error& e) {
    throw Error::Wrap(step, e);
  } catch (const std::exception& e) {
    throw Error::Wrap(step, e);
  }
}

}  // namespace

// A failed read ends the build, so no partial report is returned. The members feed both the first
// and the last section.
std::vector<docx::Section> UseCase::Build(const Ctx& ctx, uint64_t project_id) {
  auto project = Read("读取项目信息失败", [&] { return projects_.FindProject(ctx, project_id); });
  auto members =
      Read("读取项目成员失败", [&] { return members_.FindProjectMembers(ctx, project_id); });
  auto budget = Read("读取预算表失败",
                     [&] { return budgets_.FindProjectBudgetItems(ctx, project_id, "budget"); });
  auto stages = Read("读取阶段目标失败", [&] { return stages_.FindStageTargets(ctx, project_id); });
  auto goals = Read("读取功能目标失败",
                    [&] { return goals_.FindProjectGoalItems(ctx, project_id, "goals"); });
  return {
      {"一、项目信息表", applicationTable(project, members)},
      {"四、主要任务及研究目标", stageTargetTable(stages)},
      {"六、预期成果及考核指标", goalTable(goals)},
      {"七、经费预算", budgetTable(budget)},
      {"八、项目经理及主要参加人员", memberTable(project, members)},
  };
}

}  // namespace tamrel::projectreportfill

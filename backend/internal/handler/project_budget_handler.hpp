#pragma once
// The budget and final-budget sheet routes: the lines of a sheet, the save of a whole
// sheet while it is a draft, and the final budget proposed from the project's journal.
// Every route passes the project access gate first.
#include <cstdint>

#include "internal/handler/form_gate.hpp"
#include "internal/usecase/projectbudgetcrud/projectbudgetcrud.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectsheet/projectsheet.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of a sheet's save body.
inline constexpr uint64_t kBudgetSheetBodyLimit = 1u << 20;

class ProjectBudgetHandler {
 public:
  ProjectBudgetHandler(projectbudgetcrud::ProjectBudgetCrud& budgets,
                       projectcrud::ProjectCrud& projects, projectsheet::UseCase& sheets,
                       reporting::UseCase& reports)
      : budgets_(budgets), projects_(projects), sheets_(sheets), reports_(reports) {}

  // GET "/projects/:id/budget-sheets/:sheetType": the sheet's lines by seq.
  void List(http::Context& c);
  // PUT "/projects/:id/budget-sheets/:sheetType" {"rows": [{seq, subject, amount,
  // parent_seq}]}: {"ok": true}.
  void Replace(http::Context& c);
  // GET "/projects/:id/budget-sheets/:sheetType/generate": the final budget's lines
  // filled from the journal, unsaved ([{seq, subject, amount, parent_seq}]).
  void Generate(http::Context& c);

 private:
  // The ":sheetType" value when it names a budget sheet; otherwise false after
  // answering 10001 with the check's text.
  bool budgetSheetType(http::Context& c, std::string* out);

  projectbudgetcrud::ProjectBudgetCrud& budgets_;
  projectcrud::ProjectCrud& projects_;
  projectsheet::UseCase& sheets_;
  reporting::UseCase& reports_;
};

inline ProjectBudgetHandler NewProjectBudgetHandler(projectbudgetcrud::ProjectBudgetCrud& budgets,
                                                    projectcrud::ProjectCrud& projects,
                                                    projectsheet::UseCase& sheets,
                                                    reporting::UseCase& reports) {
  return ProjectBudgetHandler(budgets, projects, sheets, reports);
}

void RegisterProjectBudgetRoutes(const http::Group& gated, ProjectBudgetHandler& h,
                                 FormGate& forms);

}  // namespace tamrel::handler

/*
 * Reads, saves and proposes the lines of a project's budget sheets. Each request passes the
 * project access gate, then the check of the sheet type from the path; a save must also find the
 * sheet still open for change before its body is read. The body is turned into rows completely
 * before the use case is called, so one malformed line means that nothing is saved.
 */
#include "internal/handler/project_budget_handler.hpp"

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/project_sheet_state_handler.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/reporting/budget_reports.hpp"

namespace tamrel::handler {
namespace {

using projectbudgetcrud::BudgetRow;

// A JSON number or numeric text; absent or null is 0.
bool ReadAmount(const boost::json::object& o, std::string_view key, decimal::Decimal* out) {
  // A missing member leaves *out as it was; the 0 comes from the fresh BudgetRow of the caller.
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return true;
  try {
    // Turning the value back into JSON text lets one reader take both forms: the text "12.5"
    // arrives with its quotes, a number without. An empty result, as for null, leaves *out alone
    // and still counts as success.
    if (auto d = decimal::ReadJson(boost::json::serialize(*v))) *out = *d;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// {"rows": [...]}: every line an object of the expected member types.
bool BindRows(http::Context& c, std::vector<BudgetRow>* rows) {
  return bindObjectList(c, "rows", [&](const boost::json::object& o) {
    BudgetRow r;
    if (!readInt32(o, "seq", &r.seq) || !readText(o, "subject", &r.subject) ||
        !ReadAmount(o, "amount", &r.amount) || !readInt32(o, "parent_seq", &r.parent_seq)) {
      return false;
    }
    // Reached only when all four members were read. Earlier lines stay in `rows` when a later one
    // fails, so the caller must drop the list on false.
    rows->push_back(std::move(r));
    return true;
  });
}

}  // namespace

// The check reports by throwing, and its text becomes the reply. *out is set even for a refused
// type, so it counts only after true.
bool ProjectBudgetHandler::budgetSheetType(http::Context& c, std::string* out) {
  *out = std::string(c.Param("sheetType"));
  try {
    projectbudgetcrud::ProjectBudgetCrud::ValidateSheetType(*out);
    return true;
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    return false;
  }
}

void ProjectBudgetHandler::List(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  std::string type;
  if (!budgetSheetType(c, &type)) return;
  try {
    // No check of the sheet's state here: a sheet closed for change can still be read.
    response::OK(c, budgets_.FindProjectBudgetItems(c.ctx(), id, type));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ProjectBudgetHandler::Replace(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  std::string type;
  if (!budgetSheetType(c, &type)) return;
  // Stands before the body is bound, so a closed sheet is refused whatever the client sent.
  if (!assertSheetMutable(c, sheets_, id, type)) return;
  std::vector<BudgetRow> rows;
  if (!BindRows(c, &rows)) return;
  try {
    budgets_.Replace(c.ctx(), id, type, rows);
    replyOK(c);
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void ProjectBudgetHandler::Generate(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  std::string type;
  if (!budgetSheetType(c, &type)) return;
  // "final_budget" alone can be derived from the journal; another valid type passes
  // budgetSheetType and is refused here.
  if (type != "final_budget") {
    response::FailMsg(c, constants::kCodeInvalidParams, "只有决算表支持按序时账生成");
    return;
  }
  // The rows go back to the client only; keeping them takes a later PUT of the sheet.
  replyWith(c, [&] {
    return reporting::GenerateFinalBudgetRows(reports_, c.ctx(), middleware::OrgID(c), id);
  });
}

void RegisterProjectBudgetRoutes(const http::Group& gated, ProjectBudgetHandler& h,
                                 FormGate& forms) {
  const std::string path = "/projects/:id/budget-sheets/:sheetType";
  gated.GET(path, {{"ProjectBudgetHandler.List", [&h](http::Context& c) { h.List(c); }}});
  // The write gate is given the name of the path parameter, because the permission needed depends
  // on which sheet is addressed.
  gated.PUT(path,
            {forms.RequireSheetTypeWrite("sheetType"),
             {"ProjectBudgetHandler.Replace", [&h](http::Context& c) { h.Replace(c); }}},
            http::RouteOptions{kBudgetSheetBodyLimit});
  gated.GET(path + "/generate",
            {{"ProjectBudgetHandler.Generate", [&h](http::Context& c) { h.Generate(c); }}});
}

}  // namespace tamrel::handler

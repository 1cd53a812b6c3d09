#include "internal/handler/project_budget_handler.hpp"

#include <boost/json.hpp>
#include <limits>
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

using projectbudgetcrud::BudgetRow;

// A whole number that fits a line number.
bool ReadLineNumber(const boost::json::object& o, std::string_view key, int* out) {
  int64_t v = *out;
  if (!readInt(o, key, &v)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(v);
  return true;
}

// A JSON number or numeric text; absent or null is 0.
bool ReadAmount(const boost::json::object& o, std::string_view key, decimal::Decimal* out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return true;
  try {
    if (auto d = decimal::ReadJson(boost::json::serialize(*v))) *out = *d;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// {"rows": [...]}: every line an object of the expected member types. A body without
// the list is refused rather than read as an empty sheet, which would wipe the sheet.
bool BindRows(http::Context& c, std::vector<BudgetRow>* rows) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  const boost::json::value* v = o.if_contains("rows");
  bool ok = v != nullptr && v->is_array();
  for (const boost::json::value& e : ok ? v->get_array() : boost::json::array()) {
    BudgetRow r;
    ok = e.is_object() && ReadLineNumber(e.get_object(), "seq", &r.seq) &&
         readText(e.get_object(), "subject", &r.subject) &&
         ReadAmount(e.get_object(), "amount", &r.amount) &&
         ReadLineNumber(e.get_object(), "parent_seq", &r.parent_seq);
    if (!ok) break;
    rows->push_back(std::move(r));
  }
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

}  // namespace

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
    response::OK(c, budgets_.FindProjectBudgetItems(c.ctx(), id, type));
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
  }
}

void ProjectBudgetHandler::Replace(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  std::string type;
  if (!budgetSheetType(c, &type)) return;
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

void RegisterProjectBudgetRoutes(const http::Group& gated, ProjectBudgetHandler& h,
                                 FormGate& forms) {
  const std::string path = "/projects/:id/budget-sheets/:sheetType";
  gated.GET(path, {{"ProjectBudgetHandler.List", [&h](http::Context& c) { h.List(c); }}});
  gated.PUT(path,
            {forms.RequireSheetTypeWrite("sheetType"),
             {"ProjectBudgetHandler.Replace", [&h](http::Context& c) { h.Replace(c); }}},
            http::RouteOptions{kBudgetSheetBodyLimit});
}

}  // namespace tamrel::handler

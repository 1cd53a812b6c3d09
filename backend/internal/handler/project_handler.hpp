#pragma once
// The project routes: list, options, CSV export and import template, form export,
// create, import, read, update, status and delete. Every route that names a project passes the access
// gate first.
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/handler/form_gate.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectoverview/projectoverview.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The edit gate of one sheet of a project: true when the sheet may change; otherwise it
// has answered (10001 "已生效单据不能修改" for an effective sheet). The sheet-state
// feature provides it; without one every sheet counts as a draft.
using SheetEditGate =
    std::function<bool(http::Context& c, uint64_t project_id, std::string_view sheet_type)>;

// The largest form export: rows, and cells counted with one more column per row.
inline constexpr size_t kFormExportMaxRows = 50000;
inline constexpr size_t kFormExportMaxCells = 500000;

// The byte limit of the create and update bodies.
inline constexpr uint64_t kProjectBodyLimit = 1u << 20;

class ProjectHandler {
 public:
  ProjectHandler(projectcrud::ProjectCrud& projects, FormGate& forms, authn::UseCase& auth,
                 SheetEditGate sheet_gate)
      : projects_(projects), forms_(forms), auth_(auth), sheet_gate_(std::move(sheet_gate)) {}

  void List(http::Context& c);            // GET "/projects"
  void Options(http::Context& c);         // GET "/projects/options"
  void Export(http::Context& c);          // GET "/projects/export"
  void ExportTemplate(http::Context& c);  // GET "/projects/import/template"
  void Create(http::Context& c);          // POST "/projects"
  void Import(http::Context& c);          // POST "/projects/import"
  void Get(http::Context& c);             // GET "/projects/:id"
  void Update(http::Context& c);          // PUT "/projects/:id"
  void UpdateStatus(http::Context& c);    // PUT "/projects/:id/status"
  // PUT "/projects/:id/order-numbers": {"order_numbers": the text as sent}.
  void UpdateOrderNumbers(http::Context& c);
  // GET "/projects/:id/order-numbers/usage": {"usages": [...]}.
  void OrderNumberUsages(http::Context& c);
  void Delete(http::Context& c);          // DELETE "/projects/:id"

  // GET "/projects/form-export": one catalogue form ("form") over the listed projects as a
  // one-sheet workbook; the dated forms need "start_date" and "end_date".
  void ExportForm(http::Context& c);
  // GET "/projects/:id/overview": the project's counts, time line and over-issue
  // analysis. Without an overview use case the route answers 10005.
  void Overview(http::Context& c);
  // The overview use case is built after this handler set (it needs the work-log and
  // material use cases), so it is given afterwards.
  void SetOverview(projectoverview::UseCase* overview) { overview_ = overview; }

  projectcrud::ProjectCrud& projects() { return projects_; }
  // The sheet gate may be given after construction, when the sheet-state use case is
  // built later than this handler set.
  void SetSheetEditGate(SheetEditGate gate) { sheet_gate_ = std::move(gate); }

 private:
  // Reads the list parameters and the "project_scope" of List and Export; false after
  // answering a missing dashboard module.
  bool listQuery(http::Context& c, ucbase::ListQuery* lq);

  projectcrud::ProjectCrud& projects_;
  FormGate& forms_;
  authn::UseCase& auth_;
  SheetEditGate sheet_gate_;
  projectoverview::UseCase* overview_ = nullptr;
};

inline ProjectHandler NewProjectHandler(projectcrud::ProjectCrud& projects, FormGate& forms,
                                        authn::UseCase& auth, SheetEditGate sheet_gate = {}) {
  return ProjectHandler(projects, forms, auth, std::move(sheet_gate));
}

// A CSV download: status 200, "text/csv; charset=utf-8" and the file name.
void sendCSV(http::Context& c, std::string_view file_name, std::string bytes);

// The routes on the gated API group, fixed paths before "/projects/:id".
void RegisterProjectRoutes(const http::Group& gated, ProjectHandler& h, FormGate& forms);

}  // namespace tamrel::handler

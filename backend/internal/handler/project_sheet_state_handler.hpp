#pragma once
// The state routes of the seven project sheets: read, make effective, revert, and store
// the picture of an effective sheet. Every route passes the project access gate first;
// the three writes sit behind the form gate of the sheet's form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/handler/form_gate.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectsheet/projectsheet.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of the bodies of the state changes (the snapshot body is an address,
// not the picture).
inline constexpr uint64_t kSnapshotBodyLimit = 64 * 1024;

// The edit gate of every sheet write: true when the sheet is a draft; otherwise it has
// answered 10001 "已生效单据不能修改", or the read's failure as failUsecase.
bool assertSheetMutable(http::Context& c, projectsheet::UseCase& sheets, uint64_t project_id,
                        std::string_view sheet_type);

class ProjectSheetStateHandler {
 public:
  ProjectSheetStateHandler(projectsheet::UseCase& sheets, projectcrud::ProjectCrud& projects,
                           FormGate& forms)
      : sheets_(sheets), projects_(projects), forms_(forms) {}

  // GET "/projects/:id/sheet-states/:sheetType": the state; a sheet without a recorded
  // key shows the key it would be made effective with (not stored).
  void Get(http::Context& c);
  // POST ".../effect": the state, effective, with the template key.
  void Effect(http::Context& c);
  // POST ".../uneffect": the state, a draft without snapshot.
  void Uneffect(http::Context& c);
  // POST ".../snapshot" {"snapshot_url"}: the state with the stored address.
  void SaveSnapshot(http::Context& c);

 private:
  // The template key of the sheet: the project's own key for the application sheet,
  // else the organisation's active template of the sheet's form; "" for a value that
  // names no form. None after answering a failed lookup.
  std::optional<std::string> activeTemplate(http::Context& c, uint64_t project_id,
                                            std::string_view sheet_type);

  projectsheet::UseCase& sheets_;
  projectcrud::ProjectCrud& projects_;
  FormGate& forms_;
};

inline ProjectSheetStateHandler NewProjectSheetStateHandler(projectsheet::UseCase& sheets,
                                                            projectcrud::ProjectCrud& projects,
                                                            FormGate& forms) {
  return ProjectSheetStateHandler(sheets, projects, forms);
}

void RegisterProjectSheetStateRoutes(const http::Group& gated, ProjectSheetStateHandler& h,
                                     FormGate& forms);

}  // namespace tamrel::handler

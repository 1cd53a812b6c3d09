/*
 * Reads and changes the state of a project sheet: draft or effective, its template key and its
 * snapshot address. The methods pass the access gate, take the sheet type from the path and leave
 * the state rules to the use case, whose listed errors become 10001 answers through failMapped.
 * Get and Effect share activeTemplate to find the key that applies now. The free function
 * assertSheetMutable is the edit gate that the handlers of the sheets call before they save.
 */
#include "internal/handler/project_sheet_state_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/formcatalog/formcatalog.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/snapshot.hpp"
#include "internal/response/response.hpp"

namespace tamrel::handler {
namespace {

using projectsheet::kErrInvalidSheetType;

std::string SheetType(const http::Context& c) { return std::string(c.Param("sheetType")); }

// Answers the state that `fn` gives, or its error: the listed fixed errors with 10001
// and their text, anything else as failUsecase.
template <typename F>
void ReplyState(http::Context& c, std::initializer_list<const ErrorKind*> known, F&& fn) {
  // The state is computed as an argument, so fn has finished before response::OK begins; an
  // exception from it leads to the error answer alone.
  try {
    response::OK(c, fn());
  } catch (const std::exception& e) {
    failMapped(c, e, known);
  }
}

}  // namespace

// AssertMutable tells a closed sheet by throwing. Only kErrSheetImmutable is listed, so a failed
// read keeps its own kind of answer. After false the caller must return without answering again.
bool assertSheetMutable(http::Context& c, projectsheet::UseCase& sheets, uint64_t project_id,
                        std::string_view sheet_type) {
  try {
    sheets.AssertMutable(c.ctx(), project_id, sheet_type);
    return true;
  } catch (const std::exception& e) {
    failMapped(c, e, {&projectsheet::kErrSheetImmutable});
    return false;
  }
}

std::optional<std::string> ProjectSheetStateHandler::activeTemplate(http::Context& c,
                                                                    uint64_t project_id,
                                                                    std::string_view sheet_type) {
  std::optional<std::string> form_code = formcatalog::FormCodeForSheetType(sheet_type);
  // An unknown sheet type gives an empty key, not an error: the callers go by none alone to stop,
  // and kErrInvalidSheetType is left to the use case.
  if (!form_code) return std::string();
  if (sheet_type == "application") {
    try {
      std::string key = projects_.TemplateKey(c.ctx(), project_id);
      // A project without a key of its own falls through to the organisation's active template
      // below.
      if (!key.empty()) return key;
    } catch (const std::exception& e) {
      response::FailInternal(c, e);
      return std::nullopt;
    }
  }
  return forms_.ActiveTemplate(c, *form_code);
}

void ProjectSheetStateHandler::Get(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  const std::string type = SheetType(c);
  model::ProjectSheetState state;
  try {
    state = sheets_.GetState(c.ctx(), id, type);
  } catch (const std::exception& e) {
    failMapped(c, e, {&kErrInvalidSheetType});
    return;
  }
  // The application sheet is looked up even when a key is recorded: with "a" recorded and "b" on
  // the project, the answer shows "b". An empty lookup keeps the recorded key. Only the local copy
  // changes.
  if (state.template_key.empty() || type == "application") {
    std::optional<std::string> key = activeTemplate(c, id, type);
    if (!key) return;
    if (!key->empty()) state.template_key = *key;
  }
  response::OK(c, state);
}

void ProjectSheetStateHandler::Effect(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  const std::string type = SheetType(c);
  std::optional<std::string> key = activeTemplate(c, id, type);
  // None means that the failed lookup has been answered, so the state must stay as it is.
  if (!key) return;
  ReplyState(c, {&kErrInvalidSheetType, &projectsheet::kErrSheetAlreadyEffective}, [&] {
    // The application sheet always records the key it is made effective with now.
    return type == "application" ? sheets_.EffectWithTemplateOverride(c.ctx(), id, type, *key)
                                 : sheets_.EffectWithTemplate(c.ctx(), id, type, *key);
  });
}

void ProjectSheetStateHandler::Uneffect(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  ReplyState(c, {&kErrInvalidSheetType, &projectsheet::kErrSheetAlreadyDraft},
             [&] { return sheets_.Uneffect(c.ctx(), id, SheetType(c)); });
}

void ProjectSheetStateHandler::SaveSnapshot(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  boost::json::object o;
  if (!bindObject(c, &o)) return;
  projectsheet::SnapshotInput in;
  // The address is checked before the use case looks at the sheet, so a refused address gets this
  // answer even when the sheet is still a draft.
  if (!readText(o, "snapshot_url", &in.snapshot_url) || !validSnapshotURL(in.snapshot_url)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  ReplyState(c, {&kErrInvalidSheetType, &projectsheet::kErrSheetNotEffective},
             [&] { return sheets_.SaveSnapshot(c.ctx(), id, SheetType(c), in); });
}

void RegisterProjectSheetStateRoutes(const http::Group& gated, ProjectSheetStateHandler& h,
                                     FormGate& forms) {
  const std::string base = "/projects/:id/sheet-states/:sheetType";
  // The three writes share this limit of 64 * 1024 = 65536 bytes; the read has neither the limit
  // nor a form gate.
  const http::RouteOptions small{kSnapshotBodyLimit};
  gated.GET(base, {{"ProjectSheetStateHandler.Get", [&h](http::Context& c) { h.Get(c); }}});
  gated.POST(base + "/effect",
             {forms.RequireSheetTypeWrite("sheetType"),
              {"ProjectSheetStateHandler.Effect", [&h](http::Context& c) { h.Effect(c); }}},
             small);
  gated.POST(base + "/uneffect",
             {forms.RequireSheetTypeWrite("sheetType"),
              {"ProjectSheetStateHandler.Uneffect", [&h](http::Context& c) { h.Uneffect(c); }}},
             small);
  gated.POST(
      base + "/snapshot",
      {forms.RequireSheetTypeWrite("sheetType"),
       {"ProjectSheetStateHandler.SaveSnapshot", [&h](http::Context& c) { h.SaveSnapshot(c); }}},
      small);
}

}  // namespace tamrel::handler

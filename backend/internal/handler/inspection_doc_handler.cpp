/*
 * Turns requests on inspection documents into use case calls, with access settled before any body
 * is read. List and Create authorise the project in the path, while the other document routes
 * authorise through the document id. Update and Delete also check the creator, through
 * authorizeOwnWrite. Bodies are bound into input structs, and most writes then go through
 * ReplyMapped, which pairs the call with the one domain error it may be refused with. The handler
 * only holds references to the use cases and the form gate, which must outlive it.
 */
#include "internal/handler/inspection_doc_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/constants/inspection.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/project_sheet_state_handler.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/snapshot.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {
namespace {

using inspectiondoccrud::DocInput;
using inspectiondoccrud::ItemInput;

// The same key serves the write gate on the routes and the template lookup in Create, so both act
// on one form.
constexpr std::string_view kForm = "inspection_doc";

// A list of texts; absent or null leaves it as it was.
bool readTexts(const boost::json::object& o, std::string_view key, std::vector<std::string>* out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> texts;
  // The texts are gathered in a local list first, so a non-string element halfway through leaves
  // the caller's list untouched.
  for (const boost::json::value& e : v->as_array()) {
    if (!e.is_string()) return false;
    texts.emplace_back(e.as_string());
  }
  *out = std::move(texts);
  return true;
}

// Each item must be an object. The chain stops at the first member that does not bind, so out may
// be half filled when this gives false.
bool readItem(const boost::json::value& v, ItemInput* out) {
  if (!v.is_object()) return false;
  const boost::json::object& o = v.as_object();
  return readInt(o, "seq", &out->seq) && readText(o, "test_item", &out->test_item) &&
         readText(o, "test_standard", &out->test_standard) &&
         readText(o, "conclusion", &out->conclusion);
}

// inspectionDocReq; answers 10001 "参数错误" and gives false when it does not bind.
bool bindDoc(http::Context& c, DocInput* in) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  // Reading stops at the first member that fails, and the items are then skipped. The input may be
  // partly filled on false, so callers return without using it.
  bool ok = readText(o, "doc_date", &in->doc_date) &&
            readID(o, "product_material_id", &in->product_material_id) &&
            readText(o, "product_model", &in->product_model) &&
            readInt(o, "sample_qty", &in->sample_qty) && readText(o, "batch_no", &in->batch_no) &&
            readTexts(o, "materials", &in->materials) &&
            readTexts(o, "exec_standards", &in->exec_standards) &&
            readTexts(o, "exec_standards_extra", &in->exec_standards_extra);
  if (ok) {
    if (const boost::json::value* items = o.if_contains("items");
        items != nullptr && !items->is_null()) {
      ok = items->is_array();
      // The ok in the loop condition ends the loop at the first bad item. That item is still
      // appended, which does no harm because the whole input is given up on false. Absent or null
      // items leave the list empty, and an empty array does the same.
      for (size_t i = 0; ok && i < items->as_array().size(); ++i) {
        ItemInput item;
        ok = readItem(items->as_array()[i], &item);
        in->items.push_back(std::move(item));
      }
    }
  }
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

// Runs fn inside the try, before OK is entered with its result, so an exception from the use case
// is answered as an error and not after a success reply. The sentinel is passed by address and has
// to live until failMapped returns.
template <typename F>
void ReplyMapped(http::Context& c, const ErrorKind& sentinel, F&& fn) {
  try {
    response::OK(c, fn());
  } catch (const std::exception& e) {
    failMapped(c, e, {&sentinel});
  }
}

void WriteTexts(json::Writer& w, const std::vector<std::string_view>& texts) {
  w.BeginArray();
  for (std::string_view t : texts) w.String(t);
  w.EndArray();
}

}  // namespace

void InspectionDocHandler::Meta(http::Context& c) {
  response::OK(c, [](json::Writer& w) {
    // Keys in byte order, as every map-built reply.
    w.BeginObject().Key("conclusions");
    WriteTexts(w, constants::InspectionConclusions());
    w.Member("exec_standard_custom_limit", int64_t{2})
        .Member("exec_standard_custom_slot", "-")
        .Key("exec_standard_grid")
        .BeginArray();
    for (const constants::ExecStandardRow& row : constants::ExecStandardGrid()) {
      WriteTexts(w, std::vector<std::string_view>(row.begin(), row.end()));
    }
    w.EndArray().Key("exec_standard_options");
    WriteTexts(w, constants::ExecStandardOptions());
    w.Key("materials");
    WriteTexts(w, constants::InspectionMaterials());
    // A nested object: each test item is a key whose value is the list of its standards.
    w.Key("test_item_standards").BeginObject();
    for (const auto& [item, standards] : constants::TestItemStandards()) {
      w.Key(item);
      WriteTexts(w, standards);
    }
    // "test_items" comes after "test_item_standards" because "_" (0x5F) sorts before "s" (0x73). A
    // new key has to be placed by the same byte comparison.
    w.EndObject().Key("test_items");
    WriteTexts(w, constants::TestItems());
    w.Key("test_standards");
    WriteTexts(w, constants::TestStandards());
    w.EndObject();
  });
}

void InspectionDocHandler::List(http::Context& c) {
  const uint64_t project_id = pathID(c);
  if (!authorizeProject(c, projects_, project_id)) return;
  try {
    response::OK(c, docs_.FindInspectionDocs(c.ctx(), project_id));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void InspectionDocHandler::Create(http::Context& c) {
  // Read access is checked before writability, and both before the body, so a caller without the
  // project learns nothing from binding errors.
  const uint64_t project_id = pathID(c);
  if (!authorizeProject(c, projects_, project_id) ||
      !assertProjectWritable(c, projects_, project_id)) {
    return;
  }
  DocInput in;
  if (!bindDoc(c, &in)) return;
  // An empty optional ends the request here, so no document is created without a template key.
  std::optional<std::string> key = forms_.ActiveTemplate(c, kForm);
  if (!key) return;
  // Organisation, project, creator and template are filled from the session, the path and the form
  // gate after binding. bindDoc does not read them, so a client cannot choose them through the
  // body.
  in.org_id = middleware::OrgID(c);
  in.project_id = project_id;
  in.creator_user_id = middleware::UserID(c);
  in.template_key = std::move(*key);
  replyWith(c, [&] { return docs_.CreateInspectionDoc(c.ctx(), in); });
}

void InspectionDocHandler::Get(http::Context& c) {
  const uint64_t id = insID(c);
  if (!authorizeInspectionDoc(c, projects_, id)) return;
  try {
    response::OK(c, docs_.FindInspectionDoc(c.ctx(), id));
  } catch (const std::exception& e) {
    // Only a missing document is "not found"; a stored list that no longer parses, or a
    // database failure, is the server's fault and must not look like a deleted document.
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::FailMsg(c, constants::kCodeNotFound, e.what());
    } else {
      failUsecase(c, e);
    }
  }
}

// A failed creator lookup is not answered here. The exception is kept and handed over with the
// still empty creator, so that the owner check can tell a failed read from a document that has no
// creator. The writable gate runs first, so the creator is looked up only for documents the caller
// may write.
bool InspectionDocHandler::authorizeOwnWrite(http::Context& c, uint64_t id) {
  if (!authorizeInspectionDocWritable(c, projects_, id)) return false;
  std::optional<uint64_t> creator;
  std::exception_ptr read_error;
  try {
    creator = docs_.CreatorUserID(c.ctx(), id);
  } catch (const std::exception&) {
    read_error = std::current_exception();
  }
  return assertLoadedImplementationDocumentOwner(c, creator, read_error);
}

// The owner check comes before binding, so a caller who may not edit is refused whatever the body
// holds.
void InspectionDocHandler::Update(http::Context& c) {
  const uint64_t id = insID(c);
  if (!authorizeOwnWrite(c, id)) return;
  DocInput in;
  if (!bindDoc(c, &in)) return;
  ReplyMapped(c, inspectiondoccrud::ErrInspectionDocReadOnly,
              [&] { return docs_.UpdateInspectionDoc(c.ctx(), id, in); });
}

void InspectionDocHandler::Delete(http::Context& c) {
  const uint64_t id = insID(c);
  if (!authorizeOwnWrite(c, id)) return;
  try {
    // The delete must finish before the success reply is sent. It yields no value to send back,
    // hence the separate try block in place of ReplyMapped.
    docs_.DeleteInspectionDoc(c.ctx(), id);
    replyDeleted(c);
  } catch (const std::exception& e) {
    failMapped(c, e, {&inspectiondoccrud::ErrInspectionDocReadOnly});
  }
}

// Effect, Uneffect and SaveSnapshot pass only the writable gate; the creator check of Update and
// Delete does not apply to them.
void InspectionDocHandler::Effect(http::Context& c) {
  const uint64_t id = insID(c);
  if (!authorizeInspectionDocWritable(c, projects_, id)) return;
  ReplyMapped(c, inspectiondoccrud::ErrInspectionDocEffective,
              [&] { return docs_.EffectInspectionDoc(c.ctx(), id); });
}

void InspectionDocHandler::Uneffect(http::Context& c) {
  const uint64_t id = insID(c);
  if (!authorizeInspectionDocWritable(c, projects_, id)) return;
  ReplyMapped(c, inspectiondoccrud::ErrInspectionDocDraft,
              [&] { return docs_.UneffectInspectionDoc(c.ctx(), id); });
}

void InspectionDocHandler::SaveSnapshot(http::Context& c) {
  const uint64_t id = insID(c);
  if (!authorizeInspectionDocWritable(c, projects_, id)) return;
  boost::json::object o;
  if (!bindObject(c, &o)) return;
  inspectiondoccrud::SnapshotInput in;
  // The URL is checked before the use case is called, so a rejected one is never stored.
  if (!readText(o, "snapshot_url", &in.snapshot_url) || !validSnapshotURL(in.snapshot_url)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  ReplyMapped(c, inspectiondoccrud::ErrInspectionDocNotEffective,
              [&] { return docs_.SaveInspectionDocSnapshot(c.ctx(), id, in); });
}

void RegisterInspectionDocRoutes(const http::Group& gated, InspectionDocHandler& h,
                                 FormGate& forms) {
  const http::RouteOptions body{kJSONBodyLimit};
  const http::RouteOptions small{kSnapshotBodyLimit};
  // The inner lambda copies the member pointer, because fn is gone once step returns, but refers
  // to the handler itself, which must live as long as the routes.
  auto step = [&h](std::string name, void (InspectionDocHandler::*fn)(http::Context&)) {
    return http::Step{"InspectionDocHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  // The form gate is placed ahead of the handler step. A new write route should be built with this
  // helper, since step alone registers it without the gate.
  auto write = [&](std::string name, void (InspectionDocHandler::*fn)(http::Context&)) {
    return std::vector<http::Step>{forms.RequireWrite(std::string(kForm)), step(name, fn)};
  };
  // Reads use step alone. Create and Update carry a whole document and get the JSON body limit,
  // while the other writes carry a snapshot URL or read no body at all and get the smaller one.
  gated.GET("/inspection-docs/meta", {step("Meta", &InspectionDocHandler::Meta)});
  gated.GET("/projects/:id/inspection-docs", {step("List", &InspectionDocHandler::List)});
  gated.POST("/projects/:id/inspection-docs", write("Create", &InspectionDocHandler::Create), body);
  gated.GET("/inspection-docs/:insId", {step("Get", &InspectionDocHandler::Get)});
  gated.PUT("/inspection-docs/:insId", write("Update", &InspectionDocHandler::Update), body);
  gated.DELETE("/inspection-docs/:insId", write("Delete", &InspectionDocHandler::Delete), small);
  gated.POST("/inspection-docs/:insId/effect", write("Effect", &InspectionDocHandler::Effect),
             small);
  gated.POST("/inspection-docs/:insId/uneffect", write("Uneffect", &InspectionDocHandler::Uneffect),
             small);
  gated.POST("/inspection-docs/:insId/snapshot",
             write("SaveSnapshot", &InspectionDocHandler::SaveSnapshot), small);
}

}  // namespace tamrel::handler

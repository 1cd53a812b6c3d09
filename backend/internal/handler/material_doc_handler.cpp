/*
 * Serves the routes of material documents from draft to effect, snapshot, import and deletion. A
 * handler checks access and state first, binds the body where there is one, and leaves the work to
 * docs_, whose exceptions become error answers here. The gates answer their own refusals, so a
 * caller that gets false has to return without writing anything. The project of a stored document
 * comes out of the access check and its type out of a read by id, so neither is taken from the
 * request. Form and template lookups go through forms_.
 */
#include "internal/handler/material_doc_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/formcatalog/formcatalog.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/snapshot.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {

namespace md = materialdoccrud;

namespace {

// Reads one item line and stops at the first field that does not fit. Fields read before that stay
// set in `it`, so the caller has to drop the item when this gives false.
bool readItem(const boost::json::object& o, md::ItemInput* it) {
  std::optional<uint64_t> id;
  if (!readID(o, "id", &id)) return false;
  // The id goes through an optional because readID fills one; a line without an id ends with 0
  // here.
  it->id = id.value_or(0);
  return readInt(o, "seq", &it->seq) && readID(o, "material_id", &it->material_id) &&
         readText(o, "material_code", &it->material_code) &&
         readText(o, "material_name", &it->material_name) && readText(o, "spec", &it->spec) &&
         readText(o, "unit", &it->unit) && readDecimal(o, "qty", &it->qty) &&
         readDecimal(o, "price", &it->price) && readDecimal(o, "amount", &it->amount);
}

// Turns the id 0, which stands for no user, into an empty optional, so that a document is created
// without a creator rather than with a creator numbered 0.
std::optional<uint64_t> sessionUser(const http::Context& c) {
  uint64_t u = middleware::UserID(c);
  if (u == 0) return std::nullopt;
  return u;
}

// Runs a read that a gate needs; its failure answered as answerReadFailure.
template <typename F>
bool readRecord(http::Context& c, F&& read) {
  // `read` stores its result in a variable captured by the caller, which must not use it after
  // false: on an exception the assignment never took place. The result of answerReadFailure
  // becomes the result of the gate.
  try {
    read();
    return true;
  } catch (const std::exception&) {
    return answerReadFailure(c, std::current_exception());
  }
}

// Answers the document `fn` gives, or its error: the route's fixed errors 10001.
template <typename F>
void replyMapped(http::Context& c, F&& fn, std::initializer_list<const ErrorKind*> known) {
  // fn() is evaluated as an argument, so an exception from the use case is thrown before OK is
  // entered and failMapped can still choose the answer.
  try {
    response::OK(c, fn());
  } catch (const std::exception& e) {
    failMapped(c, e, known);
  }
}

}  // namespace

// Works in two stages, first the header fields and then the lines. A body refused by bindObject
// returns at once, while any later mismatch ends in the single Fail at the bottom. After false,
// `out` can be partly filled, for instance with the two good lines before a bad third one, and
// must not be used.
bool bindMaterialDocReq(http::Context& c, materialDocReq* out) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  bool ok = readText(o, "doc_type", &out->doc_type) && readText(o, "doc_date", &out->doc_date) &&
            readText(o, "creator", &out->creator) &&
            readText(o, "destination", &out->destination) &&
            readID(o, "parent_id", &out->parent_id);
  if (ok) {
    // Absent or null items are accepted and leave the list empty. Any other value that is not an
    // array, such as {} or "x", makes the body invalid.
    if (const boost::json::value* v = o.if_contains("items"); v != nullptr && !v->is_null()) {
      ok = v->is_array();
      // For a value that is not an array the loop runs over an empty one, so ok stays false and
      // get_array is not called on the wrong kind. The conditional yields a temporary, which the
      // range-for keeps alive until the loop ends.
      for (const boost::json::value& e : ok ? v->get_array() : boost::json::array()) {
        md::ItemInput it;
        ok = e.is_object() && readItem(e.get_object(), &it);
        if (!ok) break;
        out->items.push_back(std::move(it));
      }
    }
  }
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Gates

bool MaterialDocHandler::ensureFormEnabled(http::Context& c, std::string_view doc_type) {
  // The trimming lets a type with blanks around it find the same form as the bare type.
  auto form = formcatalog::FormCodeForMaterialDocType(utils::TrimSpace(doc_type));
  if (!form) {
    response::FailMsg(c, constants::kCodeInvalidParams, "单据类型不正确");
    return false;
  }
  return forms_.Ensure(c, *form);
}

// Looks the type up by document id, so a type named in the request body has no influence on which
// form is checked.
bool MaterialDocHandler::ensureDocFormEnabled(http::Context& c, uint64_t doc_id) {
  std::string type;
  if (!readRecord(c, [&] { type = docs_.DocType(c.ctx(), doc_id); })) return false;
  return ensureFormEnabled(c, type);
}

// One read gives both the type and the creator. A type outside the implementation group returns
// true before the creator is looked at; for the others the form is checked first, so a disabled
// form is refused even to the creator.
bool MaterialDocHandler::ensureDocWritable(http::Context& c, uint64_t doc_id) {
  md::MaterialDocWriteMeta meta;
  if (!readRecord(c, [&] { meta = docs_.DocWriteMeta(c.ctx(), doc_id); })) return false;
  if (!ensureFormEnabled(c, meta.DocType)) return false;
  if (!formcatalog::IsImplementationMaterialDocType(meta.DocType)) return true;
  return assertImplementationDocumentOwner(c, meta.CreatorUserID);
}

// The order matters: authorizeMaterialDoc fills `project`, which is 0 until then and which
// assertProjectWritable needs. Since && stops at the first false, a refused request gets one
// answer and the later reads are skipped.
bool MaterialDocHandler::gateDocWrite(http::Context& c, uint64_t doc_id, bool creator_only) {
  uint64_t project = 0;
  return authorizeMaterialDoc(c, projects_, doc_id, &project) &&
         assertProjectWritable(c, projects_, project) &&
         (creator_only ? ensureDocWritable(c, doc_id) : ensureDocFormEnabled(c, doc_id));
}

// ---------------------------------------------------------------------------------------
// Routes

void MaterialDocHandler::List(http::Context& c) {
  const uint64_t project = pathID(c);
  if (!authorizeProject(c, projects_, project)) return;
  const std::string doc_type(c.Query("doc_type"));
  // Tested ahead of the general filter check, so that a missing type is answered with its own
  // code.
  if (doc_type.empty()) {
    response::Fail(c, constants::kCodeDocTypeRequired);
    return;
  }
  // Built once, on the first request that gets this far, and shared by later ones. A value refused
  // by the check never reaches the query.
  static const std::vector<TextFilter> kFilters = {
      EqualFilter<model::MaterialDoc>("doc_type", {"doc_type"}, "单据类型")};
  if (!checkTextFilters(c, kFilters)) return;
  try {
    response::OK(c, docs_.ListByProject(c.ctx(), project, doc_type));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

// Access and project state come before the body is read, so a refused caller causes no parsing.
// The type is known only after binding, which is why the form check sits in the handler and not in
// a route step.
void MaterialDocHandler::Create(http::Context& c) {
  const uint64_t project = pathID(c);
  if (!authorizeProject(c, projects_, project) || !assertProjectWritable(c, projects_, project)) {
    return;
  }
  materialDocReq req;
  if (!bindMaterialDocReq(c, &req)) return;
  if (req.doc_type.empty()) {
    response::Fail(c, constants::kCodeDocTypeRequired);
    return;
  }
  if (!ensureFormEnabled(c, req.doc_type)) return;
  // Holds a value here: ensureFormEnabled made the same lookup on the same trimmed text and has
  // already returned false for a type without a form.
  auto form = formcatalog::FormCodeForMaterialDocType(utils::TrimSpace(req.doc_type));
  // An empty result ends the request with no further answer from this handler, which relies on
  // ActiveTemplate having sent one.
  std::optional<std::string> tpl = forms_.ActiveTemplate(c, *form);
  if (!tpl) return;
  md::MaterialDocInput in;
  // Organisation, project, creator id and template come from the session, the path and the form
  // gate; the body supplies only the remaining fields. `creator` is text from the body and is kept
  // apart from CreatorUserID.
  in.OrgID = middleware::OrgID(c);
  in.ProjectID = project;
  in.CreatorUserID = sessionUser(c);
  in.TemplateKey = *tpl;
  in.DocType = req.doc_type;
  in.DocDate = req.doc_date;
  in.Creator = req.creator;
  in.Destination = req.destination;
  in.ParentID = req.parent_id;
  in.Items = std::move(req.items);
  replyMapped(c, [&] { return docs_.CreateMaterialDoc(c.ctx(), in); },
              {&md::kErrInvalidDestination, &md::kErrReceiveSourceOnly,
               &md::kErrReceiveNotEffective, &md::kErrIssueExceedsReceive});
}

// The path names no project, so the organisation is what bounds the delete together with the
// dates. A session without an organisation is therefore refused before the use case runs.
void MaterialDocHandler::DeleteReceiveByRange(http::Context& c) {
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  replyWith(c, [&] {
    return docs_.DeleteReceiveDocsByDateRange(c.ctx(), org, middleware::UserID(c),
                                              c.Query("start_date"), c.Query("end_date"));
  });
}

// Asks for document access only. FormGate is not consulted, so a document stays readable when its
// form is disabled.
void MaterialDocHandler::Get(http::Context& c) {
  const uint64_t id = mdID(c);
  if (!authorizeMaterialDoc(c, projects_, id)) return;
  try {
    response::OK(c, docs_.FindMaterialDoc(c.ctx(), id));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

// Applies the creator rule, since this edits the draft itself. The body is the one Create uses,
// but only date, destination and items are taken over. A doc_type, creator or parent_id of the
// wrong JSON kind still fails the binding, while a valid one has no effect.
void MaterialDocHandler::Update(http::Context& c) {
  const uint64_t id = mdID(c);
  if (!gateDocWrite(c, id, true)) return;
  materialDocReq req;
  if (!bindMaterialDocReq(c, &req)) return;
  md::MaterialDocInput in;
  in.OrgID = middleware::OrgID(c);
  in.DocDate = req.doc_date;
  in.Destination = req.destination;
  in.Items = std::move(req.items);
  replyMapped(c, [&] { return docs_.UpdateMaterialDoc(c.ctx(), id, in); },
              {&md::kErrDocReadOnly, &md::kErrInvalidDestination, &md::kErrReceiveSourceOnly,
               &md::kErrIssueExceedsReceive});
}

// Two types are involved: the stored document has to be a receipt, while the form checked is that
// of the issue, because an issue is what the preview shows.
void MaterialDocHandler::GetIssuePreview(http::Context& c) {
  const uint64_t id = mdID(c);
  if (!authorizeMaterialDoc(c, projects_, id)) return;
  std::string type;
  if (!readRecord(c, [&] { type = docs_.DocType(c.ctx(), id); })) return;
  if (type != md::kDocReceipt) {
    response::FailMsg(c, constants::kCodeInvalidParams, md::kErrReceiveSourceOnly.text);
    return;
  }
  if (!ensureFormEnabled(c, md::kDocIssue)) return;
  replyMapped(c, [&] { return docs_.PreviewIssueFromReceive(c.ctx(), id, middleware::OrgID(c)); },
              {&md::kErrReceiveSourceOnly, &md::kErrReceiveNotEffective});
}

// Passes creator_only as false, so someone other than the creator may put the document into
// effect, provided that the project is writable and the form enabled. The listed errors are the
// refusals of the use case that are the caller's to resolve; others are left to the general
// handling in failMapped.
void MaterialDocHandler::Effect(http::Context& c) {
  const uint64_t id = mdID(c);
  if (!gateDocWrite(c, id, false)) return;
  replyMapped(
      c, [&] { return docs_.EffectMaterialDoc(c.ctx(), id); },
      {&md::kErrDocReadOnly, &md::kErrDocAlreadyEffective, &md::kErrIssueExceedsStock,
       &md::kErrOutboundExceedsStock, &md::kErrIssueExceedsReceive, &md::kErrReceiveSourceOnly});
}

// Has the same gates as Effect, so whoever may put a document into effect may also take it back.
void MaterialDocHandler::Uneffect(http::Context& c) {
  const uint64_t id = mdID(c);
  if (!gateDocWrite(c, id, false)) return;
  replyMapped(c, [&] { return docs_.UneffectMaterialDoc(c.ctx(), id); },
              {&md::kErrDocAlreadyDraft});
}

void MaterialDocHandler::SaveSnapshot(http::Context& c) {
  const uint64_t id = mdID(c);
  // Uses single gates instead of gateDocWrite: neither the project's writable state nor the
  // creator is checked, so a snapshot can still be attached where an edit would be refused.
  if (!authorizeMaterialDoc(c, projects_, id) || !ensureDocFormEnabled(c, id)) return;
  boost::json::object o;
  std::string url;
  if (!bindObject(c, &o)) return;
  // The text is read first because validSnapshotURL judges the value just bound; both failures get
  // the same answer.
  if (!readText(o, "snapshot_url", &url) || !validSnapshotURL(url)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  replyMapped(c, [&] { return docs_.SaveSnapshot(c.ctx(), id, url); },
              {&md::kErrDocSnapshotNotEffective});
}

// Follows the creator rule as Update does. It has its own catch instead of replyMapped because
// success carries no document and a missing record needs the not-found answer.
void MaterialDocHandler::Delete(http::Context& c) {
  const uint64_t id = mdID(c);
  if (!gateDocWrite(c, id, true)) return;
  try {
    docs_.DeleteMaterialDoc(c.ctx(), {id});
    replyDeleted(c);
  } catch (const std::exception& e) {
    // The branches run from the specific to the general. failNotFound reports whether it has
    // answered, and FailInternal is reached only when it has not, so one response is sent.
    if (errors::Is(e, md::kErrDocReadOnly)) {
      response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    } else if (!failNotFound(c, e)) {
      response::FailInternal(c, e);
    }
  }
}

// The upload brings its own organisation, and the template is looked up for that one. The form
// code is fixed because only receipts are imported, which also lets the route check the form
// before the handler runs.
void MaterialDocHandler::ImportReceive(http::Context& c) {
  importUpload up;
  if (!bindImportUpload(c, "请选择要导入的 xlsx 文件", &up)) return;
  std::optional<std::string> tpl = forms_.ActiveTemplateForOrg(c, up.OrgID, "material_receipt");
  if (!tpl) return;
  replyWith(c, [&] {
    // File name and data are moved out of `up`, so the lambda may run only once and `up` must not
    // be read afterwards.
    return docs_.ImportReceiveMaterialDocs(
        c.ctx(), {up.OrgID, *tpl, up.UserID, std::move(up.FileName), std::move(up.Data)});
  });
}

// The steps keep a reference to `h`, so the handler has to outlive the router. The name built by
// `op` labels the step; the member pointer decides what runs.
void RegisterMaterialDocRoutes(const http::Group& gated, MaterialDocHandler& h, FormGate& forms) {
  auto op = [&h](std::string name, void (MaterialDocHandler::*fn)(http::Context&)) {
    return http::Step{"MaterialDocHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  gated.GET("/projects/:id/material-docs", {op("List", &MaterialDocHandler::List)});
  // A document of several hundred lines exceeds the default body limit.
  gated.POST("/projects/:id/material-docs", {op("Create", &MaterialDocHandler::Create)},
             http::RouteOptions{kJSONBodyLimit});
  // The form is known without reading a document, so RequireWrite can stand ahead of the handler
  // as a step. Routes that take an :mdId learn the form from the stored type inside the handler.
  gated.DELETE("/material-docs/receive",
               {forms.RequireWrite("material_receipt"),
                op("DeleteReceiveByRange", &MaterialDocHandler::DeleteReceiveByRange)});
  gated.GET("/material-docs/:mdId", {op("Get", &MaterialDocHandler::Get)});
  gated.PUT("/material-docs/:mdId", {op("Update", &MaterialDocHandler::Update)},
            http::RouteOptions{kJSONBodyLimit});
  gated.GET("/material-docs/:mdId/issue-preview",
            {op("GetIssuePreview", &MaterialDocHandler::GetIssuePreview)});
  gated.POST("/material-docs/:mdId/effect", {op("Effect", &MaterialDocHandler::Effect)});
  gated.POST("/material-docs/:mdId/uneffect", {op("Uneffect", &MaterialDocHandler::Uneffect)});
  gated.POST("/material-docs/:mdId/snapshot",
             {op("SaveSnapshot", &MaterialDocHandler::SaveSnapshot)});
  gated.DELETE("/material-docs/:mdId", {op("Delete", &MaterialDocHandler::Delete)});
  // The upload may reach the import limit; the transport stops reading beyond it.
  gated.POST("/material-docs/receive/import",
             {forms.RequireWrite("material_receipt"),
              op("ImportReceive", &MaterialDocHandler::ImportReceive)},
             http::RouteOptions{kImportBodyLimit});
}

}  // namespace tamrel::handler

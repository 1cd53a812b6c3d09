/*
 * Serves the estimate, the bill of materials of an item line, the over-issue analysis, the ledgers
 * and the project inventory. Routes under a project or an item check access to that project first,
 * while the ledger across projects asks for a module key. Ledger rows are passed on as the use
 * case produces them, to a JSON array or to a spreadsheet, and the query behind both is parsed by
 * one function. A posted bill of materials is read recursively and limited in depth before it is
 * saved.
 */
#include "internal/handler/material_stock_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/xlsx_reply.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"
#include "platform/json/value.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {

namespace {

namespace mdc = materialdoccrud;

// Shared by the write gate of the route and the template lookup in SaveEstimate, so both refer to
// the same form.
constexpr std::string_view kEstimateForm = "material_estimate";

std::string trimmedQuery(const http::Context& c, std::string_view key) {
  return std::string(utils::TrimSpace(c.Query(key)));
}

// One posted node and its subtree; `depth` is the node's level (1 at the top). A tree
// deeper than the use case allows is refused here already, before it is read further.
enum class bomBind { kOK, kBad, kTooDeep };
// `depth` is the level of the nodes in this list. The limit applies only to a list with entries:
// with a limit of N, a node on level N may carry "children": [], which arrives here with depth N +
// 1 and passes, while one child in it gives kTooDeep.
bomBind readBOMNodes(const boost::json::value& v, int depth, std::vector<mdc::MaterialBomInput>* out) {
  const boost::json::array* list = v.if_array();
  if (list == nullptr) return bomBind::kBad;
  if (!list->empty() && depth > mdc::kMaxBOMDepth) return bomBind::kTooDeep;
  for (const boost::json::value& e : *list) {
    const boost::json::object* o = e.if_object();
    if (o == nullptr) return bomBind::kBad;
    mdc::MaterialBomInput n;
    if (!readInt(*o, "seq", &n.seq) || !readID(*o, "material_id", &n.material_id) ||
        !readText(*o, "material_code", &n.material_code) ||
        !readText(*o, "material_name", &n.material_name) || !readText(*o, "spec", &n.spec) ||
        !readText(*o, "unit", &n.unit) || !readDecimal(*o, "qty", &n.qty)) {
      return bomBind::kBad;
    }
    // Absent or null children make the node a leaf.
    if (const boost::json::value* kids = o->if_contains("children"); kids != nullptr && !kids->is_null()) {
      bomBind r = readBOMNodes(*kids, depth + 1, &n.children);
      // Handed up unchanged through all levels, so that bindBOM can tell a tree that is too deep
      // from a malformed one.
      if (r != bomBind::kOK) return r;
    }
    // Added only once its whole subtree has been read; the posted order of the siblings is kept.
    out->push_back(std::move(n));
  }
  return bomBind::kOK;
}

// The BOM body: a JSON array of top-level nodes.
bool bindBOM(http::Context& c, std::vector<mdc::MaterialBomInput>* out) {
  // Each tree level costs two levels of JSON, one array and one object. With a limit of 5, say, an
  // allowed tree needs about 10 and the parser accepts 4 * 5 + 8 = 28, so trees of up to about 14
  // levels get the message on depth. Beyond that the parser throws and the answer is the plain
  // parameter error.
  bomBind r = bomBind::kBad;
  try {
    // Deep enough for the deepest allowed tree and well past it, so that a tree a few
    // levels too deep hears why.
    boost::json::value doc =
        json::Parse(c.BodyText(), {.max_values = kJSONMaxValues, .max_depth = 4 * mdc::kMaxBOMDepth + 8});
    r = readBOMNodes(doc, 1, out);
  } catch (const std::exception&) {
    r = bomBind::kBad;
  }
  if (r == bomBind::kTooDeep) {
    response::FailMsg(c, constants::kCodeInvalidParams,
                      "BOM 层级不能超过 " + std::to_string(mdc::kMaxBOMDepth) + " 层");
    return false;
  }
  if (r != bomBind::kOK) {
    response::Fail(c, constants::kCodeInvalidParams);
    return false;
  }
  return true;
}

}  // namespace

// Both the list and the export of the ledger go through here, so the same parameters select the
// same lines. After false an answer has been sent and `out` may be partly filled.
bool parseMaterialLedgerQuery(http::Context& c, mdc::MaterialLedgerQuery* out) {
  static const std::vector<TextFilter> kFilters = {
      EqualFilter<model::AccountSubject>("account_code", {"code"})};
  if (!checkTextFilters(c, kFilters)) return false;
  out->AccountCode = trimmedQuery(c, "account_code");
  out->StartDate = trimmedQuery(c, "start_date");
  out->EndDate = trimmedQuery(c, "end_date");
  if (!validateDateRange(c, out->StartDate, out->EndDate)) return false;
  const std::string project = trimmedQuery(c, "project_id");
  // Without a project_id the filter stays unset. One that parses to 0 is refused instead of
  // ignored, as ignoring it would silently widen the query to other projects.
  if (!project.empty()) {
    const uint64_t id = ParseID(project);
    if (id == 0) {
      response::FailMsg(c, constants::kCodeInvalidParams, "项目不正确");
      return false;
    }
    out->ProjectID = id;
  }
  return true;
}

void MaterialDocHandler::GetEstimate(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  replyWith(c, [&] { return docs_.GetEstimate(c.ctx(), id); });
}

void MaterialDocHandler::SaveEstimate(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  // Comes before binding, so a large body is not parsed for a project that takes no changes.
  if (!assertProjectWritable(c, projects_, id)) return;
  materialDocReq req;
  if (!bindMaterialDocReq(c, &req)) return;
  std::optional<std::string> template_key = forms_.ActiveTemplate(c, kEstimateForm);
  if (!template_key) return;
  // The body type is shared with the documents, but doc_type, destination and parent_id are not
  // used: the type is set to kDocEstimate below, whatever the body says.
  mdc::MaterialDocInput in;
  in.DocDate = std::move(req.doc_date);
  in.Creator = std::move(req.creator);
  in.Items = std::move(req.items);
  in.OrgID = middleware::OrgID(c);
  in.ProjectID = id;
  in.CreatorUserID = middleware::UserID(c);
  in.TemplateKey = std::move(*template_key);
  in.DocType = std::string(mdc::kDocEstimate);
  try {
    response::OK(c, docs_.SaveEstimate(c.ctx(), id, in));
  } catch (const std::exception& e) {
    failMapped(c, e, {&mdc::kErrDocReadOnly});
  }
}

void MaterialDocHandler::MaterialOverIssue(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  replyWith(c, [&] { return docs_.AnalyzeMaterialOverIssue(c.ctx(), id); });
}

void MaterialDocHandler::GetBOM(http::Context& c) {
  const uint64_t item = mdItemID(c);
  if (!authorizeMaterialDocItem(c, projects_, item)) return;
  replyWith(c, [&] { return docs_.GetBOM(c.ctx(), item); });
}

// The form to check depends on the document that holds the item, so its type is read here and not
// fixed in the route. The access check also yields the project for the writable test. The body,
// possibly a large tree, is parsed after all gates have passed.
void MaterialDocHandler::SaveBOM(http::Context& c) {
  const uint64_t item = mdItemID(c);
  uint64_t project = 0;
  if (!authorizeMaterialDocItem(c, projects_, item, &project)) return;
  std::string doc_type;
  try {
    doc_type = docs_.DocTypeByItemID(c.ctx(), item);
  } catch (const std::exception& e) {
    // Keeps an item without a record apart from a failed read: the first is answered as not found,
    // the second as an internal error.
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailInternal(c, e);
    }
    return;
  }
  if (!ensureFormEnabled(c, doc_type)) return;
  if (!assertProjectWritable(c, projects_, project)) return;
  std::vector<mdc::MaterialBomInput> nodes;
  if (!bindBOM(c, &nodes)) return;
  try {
    docs_.SaveBOM(c.ctx(), item, nodes);
    response::OK(c, [](json::Writer& w) { w.BeginObject().Member("saved", true).EndObject(); });
  } catch (const std::exception& e) {
    // These three refusals of the use case are handed to failMapped as known errors, so they stay
    // apart from unexpected failures.
    failMapped(c, e, {&mdc::kErrDocItemNotFound, &mdc::kErrBOMEstimateOnly, &mdc::kErrDocReadOnly});
  }
}

void MaterialDocHandler::ListProjectMaterialLedger(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  static const std::vector<TextFilter> kFilters = {
      EqualFilter<model::MaterialDocItem>("material_code", {"material_code"}),
      EqualFilter<model::MaterialDocItem>("material_name", {"material_name"})};
  if (!checkTextFilters(c, kFilters)) return;
  // Filled by position with five strings, so a swapped pair would still compile. The order has to
  // stay subject, code, name, start, end, as ProjectLedgerQuery declares its fields.
  const mdc::ProjectLedgerQuery q{
      std::string(c.Query("subject")), std::string(c.Query("material_code")),
      std::string(c.Query("material_name")), std::string(c.Query("start_date")),
      std::string(c.Query("end_date"))};
  try {
    // The callback gives `emit` to the use case, which calls it with the rows, so no list of rows
    // is built in this handler.
    response::OKStreamedArray(c, [&](const auto& emit) {
      docs_.EachProjectMaterialLedger(c.ctx(), middleware::OrgID(c), id, q, emit);
    });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void MaterialDocHandler::ListMaterialLedger(http::Context& c) {
  // No project is named in the path, so the module key takes the place of the project access check
  // used by the routes under a project.
  if (!requireModule(c, auth_, middleware::UserID(c), constants::kModuleProject)) return;
  mdc::MaterialLedgerQuery q;
  if (!parseMaterialLedgerQuery(c, &q)) return;
  try {
    response::OKStreamedArray(c, [&](const auto& emit) {
      docs_.EachMaterialLedgerByQuery(c.ctx(), middleware::OrgID(c), q, emit);
    });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void MaterialDocHandler::ExportMaterialLedger(http::Context& c) {
  if (!requireModule(c, auth_, middleware::UserID(c), constants::kModuleProject)) return;
  mdc::MaterialLedgerQuery q;
  if (!parseMaterialLedgerQuery(c, &q)) return;
  // The title serves twice, as the start of the file name and as the title handed to the sheet
  // writer. A blank one is replaced, so the file name does not begin with the underscore.
  std::string title = trimmedQuery(c, "title");
  if (title.empty()) title = "数量金额式明细账";
  // Written while the lines are read: a ledger of any length is never held whole.
  sendXLSXStreamed(
      c, title + "_" + LocalDateStamp() + ".xlsx", title, [&](ucbase::XLSXSheetWriter& sheet) {
        // Written before the first line is read, so a query that finds nothing still gives a sheet
        // with its header row.
        mdc::AddMaterialLedgerHeaderRow(sheet);
        docs_.EachMaterialLedgerByQuery(
            c.ctx(), middleware::OrgID(c), q,
            [&](const mdc::MaterialLedgerRow& r) { mdc::AddMaterialLedgerRow(sheet, r); });
      });
}

// The two PUT routes share one body limit because both can carry long lists. Only the estimate has
// a RequireWrite step, as its form is fixed; SaveBOM checks the form by itself. `h` is held by
// reference and must outlive the router.
void RegisterMaterialStockRoutes(const http::Group& gated, MaterialDocHandler& h, FormGate& forms) {
  auto op = [&h](std::string name, void (MaterialDocHandler::*fn)(http::Context&)) {
    return http::Step{"MaterialDocHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  const http::RouteOptions body{kMaterialPlanBodyLimit};
  gated.GET("/projects/:id/estimate", {op("GetEstimate", &MaterialDocHandler::GetEstimate)});
  gated.PUT("/projects/:id/estimate",
            {forms.RequireWrite(std::string(kEstimateForm)),
             op("SaveEstimate", &MaterialDocHandler::SaveEstimate)},
            body);
  gated.GET("/projects/:id/material-over-issue",
            {op("MaterialOverIssue", &MaterialDocHandler::MaterialOverIssue)});
  gated.GET("/material-doc-items/:itemId/bom", {op("GetBOM", &MaterialDocHandler::GetBOM)});
  gated.PUT("/material-doc-items/:itemId/bom", {op("SaveBOM", &MaterialDocHandler::SaveBOM)}, body);
  gated.GET("/projects/:id/material-ledger",
            {op("ListProjectMaterialLedger", &MaterialDocHandler::ListProjectMaterialLedger)});
  gated.GET("/material-ledger", {op("ListMaterialLedger", &MaterialDocHandler::ListMaterialLedger)});
  gated.GET("/material-ledger/export",
            {op("ExportMaterialLedger", &MaterialDocHandler::ExportMaterialLedger)});
}

// Needs access to the project only; neither a module key nor a form is asked for.
void InventoryHandler::List(http::Context& c) {
  const uint64_t id = pathID(c);
  if (!authorizeProject(c, projects_, id)) return;
  replyWith(c, [&] { return inventory_.FindInventory(c.ctx(), id); });
}

// The step captures `h` by reference, so the handler has to live as long as the routes.
void RegisterInventoryRoutes(const http::Group& gated, InventoryHandler& h) {
  gated.GET("/projects/:id/inventory",
            {{"InventoryHandler.List", [&h](http::Context& c) { h.List(c); }}});
}

}  // namespace tamrel::handler

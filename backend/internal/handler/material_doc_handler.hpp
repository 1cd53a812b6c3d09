#pragma once
// The material documents of a project (收料单, 发料单, 入库单, 出库单, 研发预估): lists,
// details, drafts edited by their creator, effect within stock, snapshots, issues drawn
// from a receipt, the range delete and the import of receipts; and the estimate, BOM,
// over-issue and ledger routes of the same handler set.
#include <string_view>

#include "internal/handler/form_gate.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The request body of documents and the estimate: doc_type, doc_date, creator,
// destination, parent_id and the item lines.
struct materialDocReq {
  std::string doc_type, doc_date, creator, destination;
  std::optional<uint64_t> parent_id;
  std::vector<materialdoccrud::ItemInput> items;
};
// Binds the JSON body; answers 10001 "参数错误" and gives false when it does not bind.
bool bindMaterialDocReq(http::Context& c, materialDocReq* out);

class MaterialDocHandler {
 public:
  MaterialDocHandler(materialdoccrud::MaterialDocCrud& docs, projectcrud::ProjectCrud& projects,
                     FormGate& forms, authn::UseCase& auth)
      : docs_(docs), projects_(projects), forms_(forms), auth_(auth) {}

  void List(http::Context& c);                  // GET "/projects/:id/material-docs"
  void Create(http::Context& c);                // POST "/projects/:id/material-docs"
  void DeleteReceiveByRange(http::Context& c);  // DELETE "/material-docs/receive"
  void Get(http::Context& c);                   // GET "/material-docs/:mdId"
  void Update(http::Context& c);                // PUT "/material-docs/:mdId"
  void GetIssuePreview(http::Context& c);       // GET "/material-docs/:mdId/issue-preview"
  void Effect(http::Context& c);                // POST "/material-docs/:mdId/effect"
  void Uneffect(http::Context& c);              // POST "/material-docs/:mdId/uneffect"
  void SaveSnapshot(http::Context& c);          // POST "/material-docs/:mdId/snapshot"
  void Delete(http::Context& c);                // DELETE "/material-docs/:mdId"
  void ImportReceive(http::Context& c);         // POST "/material-docs/receive/import"

  // The estimate, BOM, over-issue and ledger routes (their own file).
  void GetEstimate(http::Context& c);                // GET "/projects/:id/estimate"
  void SaveEstimate(http::Context& c);               // PUT "/projects/:id/estimate"
  void MaterialOverIssue(http::Context& c);          // GET "/projects/:id/material-over-issue"
  void GetBOM(http::Context& c);                     // GET "/material-doc-items/:itemId/bom"
  void SaveBOM(http::Context& c);                    // PUT "/material-doc-items/:itemId/bom"
  void ListProjectMaterialLedger(http::Context& c);  // GET "/projects/:id/material-ledger"
  void ListMaterialLedger(http::Context& c);         // GET "/material-ledger"
  void ExportMaterialLedger(http::Context& c);       // GET "/material-ledger/export"

  // The gates the routes share; each answers its refusal and gives false.
  // The form of a doc type: 10001 "单据类型不正确" for a type without a form, else
  // FormGate::Ensure of the type's form.
  bool ensureFormEnabled(http::Context& c, std::string_view doc_type);
  // The form of the stored document's type.
  bool ensureDocFormEnabled(http::Context& c, uint64_t doc_id);
  // The form, and for the four implementation forms only the creator.
  bool ensureDocWritable(http::Context& c, uint64_t doc_id);

  materialdoccrud::MaterialDocCrud& docs() { return docs_; }
  projectcrud::ProjectCrud& projects() { return projects_; }
  FormGate& forms() { return forms_; }
  authn::UseCase& auth() { return auth_; }

 private:
  // Document access, the accepted-project rule, then the stored type's form and, when
  // `creator_only`, the creator rule of ensureDocWritable.
  bool gateDocWrite(http::Context& c, uint64_t doc_id, bool creator_only);

  materialdoccrud::MaterialDocCrud& docs_;
  projectcrud::ProjectCrud& projects_;
  FormGate& forms_;
  authn::UseCase& auth_;
};

inline MaterialDocHandler NewMaterialDocHandler(materialdoccrud::MaterialDocCrud& docs,
                                                projectcrud::ProjectCrud& projects, FormGate& forms,
                                                authn::UseCase& auth) {
  return MaterialDocHandler(docs, projects, forms, auth);
}

// The document routes, in the route table's order. Their write routes carry no form
// gate step except the range delete and the import (the handlers check the form of the
// document's type).
void RegisterMaterialDocRoutes(const http::Group& gated, MaterialDocHandler& h, FormGate& forms);

}  // namespace tamrel::handler

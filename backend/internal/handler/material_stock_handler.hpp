#pragma once
// The material-document routes that read and plan the stock: the project's R&D estimate
// and the bills of materials of its products, the over-issue analysis, and the
// quantity-and-amount ledgers (the project's, and the organisation's with its export).
// They belong to the material-document handler set, whose name their routes carry.
#include <cstdint>

#include "internal/handler/form_gate.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/materialdoccrud/inventory.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of an estimate's or a BOM's save body.
inline constexpr uint64_t kMaterialPlanBodyLimit = 1u << 20;

class MaterialStockHandler {
 public:
  MaterialStockHandler(materialdoccrud::MaterialDocCrud& docs, projectcrud::ProjectCrud& projects,
                       FormGate& forms, authn::UseCase& auth)
      : docs_(docs), projects_(projects), forms_(forms), auth_(auth) {}

  void GetEstimate(http::Context& c);                // GET "/projects/:id/estimate"
  void SaveEstimate(http::Context& c);               // PUT "/projects/:id/estimate"
  void MaterialOverIssue(http::Context& c);          // GET "/projects/:id/material-over-issue"
  void GetBOM(http::Context& c);                     // GET "/material-doc-items/:itemId/bom"
  void SaveBOM(http::Context& c);                    // PUT "/material-doc-items/:itemId/bom"
  void ListProjectMaterialLedger(http::Context& c);  // GET "/projects/:id/material-ledger"
  void ListMaterialLedger(http::Context& c);         // GET "/material-ledger"
  void ExportMaterialLedger(http::Context& c);       // GET "/material-ledger/export"

 private:
  materialdoccrud::MaterialDocCrud& docs_;
  projectcrud::ProjectCrud& projects_;
  FormGate& forms_;
  authn::UseCase& auth_;
};

inline MaterialStockHandler NewMaterialStockHandler(materialdoccrud::MaterialDocCrud& docs,
                                                    projectcrud::ProjectCrud& projects,
                                                    FormGate& forms, authn::UseCase& auth) {
  return MaterialStockHandler(docs, projects, forms, auth);
}

// The organisation ledger's query parameters, trimmed and checked; false after
// answering 10001.
bool parseMaterialLedgerQuery(http::Context& c, materialdoccrud::MaterialLedgerQuery* out);

void RegisterMaterialStockRoutes(const http::Group& gated, MaterialStockHandler& h, FormGate& forms);

// The project inventory (库存).
class InventoryHandler {
 public:
  InventoryHandler(inventory::UseCase& inventory, projectcrud::ProjectCrud& projects)
      : inventory_(inventory), projects_(projects) {}

  void List(http::Context& c);  // GET "/projects/:id/inventory"

 private:
  inventory::UseCase& inventory_;
  projectcrud::ProjectCrud& projects_;
};

inline InventoryHandler NewInventoryHandler(inventory::UseCase& inventory,
                                            projectcrud::ProjectCrud& projects) {
  return InventoryHandler(inventory, projects);
}

void RegisterInventoryRoutes(const http::Group& gated, InventoryHandler& h);

}  // namespace tamrel::handler

#pragma once
// The material-document routes that read and plan the stock: the project's R&D estimate
// and the bills of materials of its products, the over-issue analysis, and the
// quantity-and-amount ledgers (the project's, and the organisation's with its export).
// They are operations of the material-document handler set (MaterialDocHandler); and
// the project inventory's own handler set.
#include <cstdint>

#include "internal/handler/form_gate.hpp"
#include "internal/handler/material_doc_handler.hpp"
#include "internal/usecase/materialdoccrud/inventory.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of an estimate's or a BOM's save body.
inline constexpr uint64_t kMaterialPlanBodyLimit = 1u << 20;

// The organisation ledger's query parameters, trimmed and checked; false after
// answering 10001.
bool parseMaterialLedgerQuery(http::Context& c, materialdoccrud::MaterialLedgerQuery* out);

// The estimate, BOM, over-issue and ledger routes of the material-document handler set.
void RegisterMaterialStockRoutes(const http::Group& gated, MaterialDocHandler& h, FormGate& forms);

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

/*
 * Finds the project of an inspection document by the document's id: an unknown id throws
 * record-not-found, a NULL project gives 0.
 */
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectcrud {

uint64_t ProjectCrud::ProjectIDByInspectionDocID(const Ctx& ctx, uint64_t id) {
  std::optional<sql::Row> row =
      db_.QueryRow(ctx, "SELECT project_id FROM inspection_docs WHERE id = ?", {id});
  if (!row) throw Error(orm::kErrRecordNotFound);
  return row->Get<std::optional<uint64_t>>(0).value_or(0);
}

}  // namespace tamrel::projectcrud

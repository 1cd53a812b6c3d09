// The project that a work log, a material, an inspection or a project document belongs to.
#include "internal/model/inspection_doc.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/project_document.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectcrud {

namespace {

// Reads one numeric column of the row with this id. The column name becomes part of the query, so
// callers pass literals.
template <typename T>
uint64_t columnByID(const Ctx& ctx, sql::DB& db, std::string column, uint64_t id) {
  // The template keyword is required because the type of the query depends on T.
  auto v = orm::From<T>(ctx, db).Where("id = ?", id).template Pluck<uint64_t>(std::move(column));
  // A missing row is an error and never id 0, which a caller could mistake for a project.
  if (v.empty()) throw Error(orm::kErrRecordNotFound);
  return v.front();
}

}  // namespace

uint64_t ProjectCrud::ProjectIDByWorkLogID(const Ctx& ctx, uint64_t log_id) {
  return columnByID<model::WorkLog>(ctx, db_, "project_id", log_id);
}

uint64_t ProjectCrud::ProjectIDByMaterialDocID(const Ctx& ctx, uint64_t id) {
  return columnByID<model::MaterialDoc>(ctx, db_, "project_id", id);
}

// Takes two reads, from the item to its document and from there to the project. If either row is
// missing, the record-not-found error is thrown.
uint64_t ProjectCrud::ProjectIDByMaterialDocItemID(const Ctx& ctx, uint64_t item_id) {
  return ProjectIDByMaterialDocID(ctx,
                                  columnByID<model::MaterialDocItem>(ctx, db_, "doc_id", item_id));
}

uint64_t ProjectCrud::ProjectIDByInspectionDocID(const Ctx& ctx, uint64_t id) {
  return columnByID<model::InspectionDoc>(ctx, db_, "project_id", id);
}

uint64_t ProjectCrud::ProjectIDByDocumentID(const Ctx& ctx, uint64_t id) {
  return columnByID<model::ProjectDocument>(ctx, db_, "project_id", id);
}

}  // namespace tamrel::projectcrud

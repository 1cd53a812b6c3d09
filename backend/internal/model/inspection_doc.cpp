// The descriptors of the inspection documents and their test rows.
#include "internal/model/inspection_doc.hpp"

namespace tamrel::model {

// Maps the two inspection tables to their structs for the object mapper. Each descriptor is a
// function-local static, built once on the first call and then shared by reference, so it must not
// depend on anything that changes at run time. Repeating one index name on org_id and code joins
// them into a single unique key: two organisations may both use code A-1, but a second A-1 within
// one organisation is refused. The default of status carries its own single quotes because it is
// an SQL literal, and it matches the initial value in the struct.
const orm::Table<InspectionDoc>& InspectionDoc::Schema() {
  // clang-format off
  static const auto t = orm::Table<InspectionDoc>("inspection_docs")
                            .Id(&InspectionDoc::id)
                            .Col("org_id", &InspectionDoc::org_id).NoDefault().Index()
                            .Unique("idx_inspection_docs_org_code")
                            .Col("project_id", &InspectionDoc::project_id).Index()
                            .Col("code", &InspectionDoc::code).Exact().Unique("idx_inspection_docs_org_code")
                            .Col("doc_date", &InspectionDoc::doc_date)
                            .Col("status", &InspectionDoc::status).Default("'draft'").Index()
                            .Col("template_key", &InspectionDoc::template_key).Size(64)
                            .Col("product_material_id", &InspectionDoc::product_material_id).Index()
                            .Col("product_code", &InspectionDoc::product_code)
                            .Col("product_model", &InspectionDoc::product_model)
                            .Col("sample_qty", &InspectionDoc::sample_qty)
                            .Col("batch_no", &InspectionDoc::batch_no)
                            .Col("materials", &InspectionDoc::materials).Text().Hidden()
                            .Col("exec_standards", &InspectionDoc::exec_standards).Text().Hidden()
                            .Col("exec_standards_extra", &InspectionDoc::exec_standards_extra).Text().Hidden()
                            .Col("snapshot_url", &InspectionDoc::snapshot_url)
                            .Col("creator_user_id", &InspectionDoc::creator_user_id).Index()
                            .Col("creator", &InspectionDoc::creator)
                            .Timestamps(&InspectionDoc::created_at, &InspectionDoc::updated_at);
  // clang-format on
  return t;
}

// A row has no organisation or project column, so its owner is reached through doc_id, which is
// indexed for loading one document's rows. No unique key covers doc_id and seq, so the code that
// saves the rows has to keep the positions 1..n.
const orm::Table<InspectionDocItem>& InspectionDocItem::Schema() {
  // clang-format off
  static const auto t = orm::Table<InspectionDocItem>("inspection_doc_items")
                            .Id(&InspectionDocItem::id)
                            .Col("doc_id", &InspectionDocItem::doc_id).Index()
                            .Col("seq", &InspectionDocItem::seq)
                            .Col("test_item", &InspectionDocItem::test_item)
                            .Col("test_standard", &InspectionDocItem::test_standard)
                            .Col("conclusion", &InspectionDocItem::conclusion);
  // clang-format on
  return t;
}

}  // namespace tamrel::model

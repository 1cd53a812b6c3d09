// The descriptors of the material documents, their items and BOM nodes.
#include "internal/model/material_doc.hpp"

namespace tamrel::model {

using orm::kMysql;
using orm::kPostgres;
using orm::kSqlite;

// Maps material documents, their lines and the BOM nodes to tables, with one shared descriptor per
// struct. Besides the unique code per organisation, the documents carry a rule that differs by
// database. SQLite and PostgreSQL index project_id only where the type is estimate. MySQL gets a
// virtual column that holds the project id for an estimate and NULL otherwise; its unique index
// accepts repeated NULLs. So project 7 may have many receipts, each giving NULL, but a second
// estimate gives 7 again and is refused. The literal 'estimate' must stay the same in all three
// variants.
const orm::Table<MaterialDoc>& MaterialDoc::Schema() {
  // clang-format off
  static const auto t =
      orm::Table<MaterialDoc>("material_docs")
          .Id(&MaterialDoc::id)
          .Col("org_id", &MaterialDoc::org_id).NoDefault().Index().Unique("idx_material_docs_org_code")
          .Col("project_id", &MaterialDoc::project_id).Index()
          .Col("creator_user_id", &MaterialDoc::creator_user_id).Index()
          .Col("doc_type", &MaterialDoc::doc_type).Index()
          .Col("code", &MaterialDoc::code).Label("单据号").Exact().Unique("idx_material_docs_org_code")
          .Col("voucher_no", &MaterialDoc::voucher_no).Label("凭证编号").Index()
          .Col("parent_id", &MaterialDoc::parent_id).Index()
          .Col("doc_date", &MaterialDoc::doc_date).Label("日期")
          .Col("status", &MaterialDoc::status).Default("'draft'").Index()
          .Col("template_key", &MaterialDoc::template_key).Size(64)
          .Col("destination", &MaterialDoc::destination).Label("去向")
          .Col("snapshot_url", &MaterialDoc::snapshot_url)
          .Col("creator", &MaterialDoc::creator).Label("制单人")
          .Col("total_qty", &MaterialDoc::total_qty)
          .Col("total_amount", &MaterialDoc::total_amount)
          .Timestamps(&MaterialDoc::created_at, &MaterialDoc::updated_at)
          // One estimate per project, so that two first saves running at once clash
          // instead of leaving a second, invisible estimate; MySQL has no partial index
          // and keys a generated column instead.
          .PartialUnique("idx_material_docs_project_estimate", {"project_id"},
                         "`doc_type` = 'estimate'", kSqlite)
          .PartialUnique("idx_material_docs_project_estimate", {"project_id"},
                         "\"doc_type\" = 'estimate'", kPostgres)
          .Generated("estimate_project_id",
                     "bigint unsigned GENERATED ALWAYS AS (CASE WHEN `doc_type` = 'estimate' "
                     "THEN `project_id` ELSE NULL END) VIRTUAL",
                     kMysql)
          .Unique("idx_material_docs_project_estimate", {"estimate_project_id"}, kMysql);
  // clang-format on
  return t;
}

// The link to the material is optional, while code, name, spec and unit have columns of their own,
// so a line can be stored without a linked material. Both doc_id and material_id are indexed,
// which serves loading a document's lines as well as finding the lines that use a material.
// Nothing here ties amount to qty and price; the writer of the row must keep them consistent.
const orm::Table<MaterialDocItem>& MaterialDocItem::Schema() {
  // clang-format off
  static const auto t = orm::Table<MaterialDocItem>("material_doc_items")
                            .Id(&MaterialDocItem::id)
                            .Col("doc_id", &MaterialDocItem::doc_id).Index()
                            .Col("seq", &MaterialDocItem::seq)
                            .Col("material_id", &MaterialDocItem::material_id).Index()
                            .Col("material_code", &MaterialDocItem::material_code).Label("物料编码").Exact()
                            .Col("material_name", &MaterialDocItem::material_name).Label("物料名称")
                            .Col("spec", &MaterialDocItem::spec).Label("规格")
                            .Col("unit", &MaterialDocItem::unit).Label("单位")
                            .Col("qty", &MaterialDocItem::qty)
                            .Col("price", &MaterialDocItem::price)
                            .Col("amount", &MaterialDocItem::amount);
  // clang-format on
  return t;
}

// The nodes of one tree share a doc_item_id and are linked through parent_id, which may be null,
// as it must be for a node with nothing above it. Both columns are indexed, so a whole tree can be
// read by its item or one level by its parent. The descriptor declares no foreign keys, so code
// that deletes an item or a node has to deal with the nodes below it.
const orm::Table<MaterialBomNode>& MaterialBomNode::Schema() {
  // clang-format off
  static const auto t = orm::Table<MaterialBomNode>("material_bom_nodes")
                            .Id(&MaterialBomNode::id)
                            .Col("org_id", &MaterialBomNode::org_id).Index()
                            .Col("doc_item_id", &MaterialBomNode::doc_item_id).Index()
                            .Col("parent_id", &MaterialBomNode::parent_id).Index()
                            .Col("seq", &MaterialBomNode::seq)
                            .Col("material_id", &MaterialBomNode::material_id).Index()
                            .Col("material_code", &MaterialBomNode::material_code)
                            .Col("material_name", &MaterialBomNode::material_name)
                            .Col("spec", &MaterialBomNode::spec)
                            .Col("unit", &MaterialBomNode::unit)
                            .Col("qty", &MaterialBomNode::qty)
                            .Timestamps(&MaterialBomNode::created_at, &MaterialBomNode::updated_at);
  // clang-format on
  return t;
}

}  // namespace tamrel::model

/*
 * Describes the tables for a company's document templates and for its enabled template keys. The
 * two are linked only by organisation and key text; no foreign key is declared, so code that
 * removes or renames a template has to look after both.
 */
#include "internal/model/document_template.hpp"

namespace tamrel::model {

// The shared index name makes the pair of organisation and key unique, so two companies can hold
// the same key. The content column has no member, and a record loaded through this descriptor does
// not carry the file. Its type varies by database: a plain MySQL blob ends at 65,535 bytes, and
// PostgreSQL has no blob type.
const orm::Table<DocumentTemplate>& DocumentTemplate::Schema() {
  // clang-format off
  static const auto t = orm::Table<DocumentTemplate>("document_templates")
                            .Id(&DocumentTemplate::id)
                            .Col("org_id", &DocumentTemplate::org_id).Unique("idx_document_templates_org_key")
                            .Col("template_key", &DocumentTemplate::template_key).Size(64).Unique("idx_document_templates_org_key")
                            .Col("group_name", &DocumentTemplate::group_name).Size(64)
                            .Col("category", &DocumentTemplate::category).Size(64)
                            .Col("name", &DocumentTemplate::name).Size(128)
                            .Col("remark", &DocumentTemplate::remark).Size(255)
                            .Col("source", &DocumentTemplate::source).Size(16).Default("'uploaded'")
                            .Col("overridden", &DocumentTemplate::overridden)
                            // The file bytes: read and written by explicit statements only.
                            .Unmapped("content", "blob", "").Nullable().NoDefault()
                                .TypeFor(orm::kMysql, "longblob").TypeFor(orm::kPostgres, "bytea")
                            .Col("size_bytes", &DocumentTemplate::size_bytes)
                            .Col("created_by", &DocumentTemplate::created_by)
                            .Timestamps(&DocumentTemplate::created_at, &DocumentTemplate::updated_at);
  // clang-format on
  return t;
}

// The unique pair means that enabling a key twice for one organisation is refused instead of
// adding a second row.
const orm::Table<OrgDocumentTemplate>& OrgDocumentTemplate::Schema() {
  // clang-format off
  static const auto t = orm::Table<OrgDocumentTemplate>("org_document_templates")
                            .Id(&OrgDocumentTemplate::id)
                            .Col("org_id", &OrgDocumentTemplate::org_id).Unique("idx_org_document_templates_org_key")
                            .Col("template_key", &OrgDocumentTemplate::template_key).Size(255).Unique("idx_org_document_templates_org_key")
                            .Col("created_by", &OrgDocumentTemplate::created_by)
                            .Timestamps(&OrgDocumentTemplate::created_at, &OrgDocumentTemplate::updated_at);
  // clang-format on
  return t;
}

}  // namespace tamrel::model

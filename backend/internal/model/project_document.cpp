/*
 * Maps uploaded and online project documents to one table, where create_mode tells the two kinds
 * apart.
 */
#include "internal/model/project_document.hpp"

namespace tamrel::model {

// The text of a document goes into content, declared as a text column, while a file is referred to
// by file_url. The only declared index besides the id is on project_id, and neither name nor code
// is unique, so the table accepts two documents of one project with the same name.
const orm::Table<ProjectDocument>& ProjectDocument::Schema() {
  // clang-format off
  static const auto t = orm::Table<ProjectDocument>("project_documents")
                            .Id(&ProjectDocument::id)
                            .Col("project_id", &ProjectDocument::project_id).Index()
                            .Col("category", &ProjectDocument::category)
                            .Col("name", &ProjectDocument::name)
                            .Col("create_mode", &ProjectDocument::create_mode)
                            .Col("status", &ProjectDocument::status).Default("'draft'")
                            .Col("content", &ProjectDocument::content).Text()
                            .Col("file_url", &ProjectDocument::file_url)
                            .Col("oss_key", &ProjectDocument::oss_key)
                            .Col("code", &ProjectDocument::code)
                            .Col("cert_type", &ProjectDocument::cert_type)
                            .Col("size", &ProjectDocument::size)
                            .Col("creator", &ProjectDocument::creator)
                            .Timestamps(&ProjectDocument::created_at, &ProjectDocument::updated_at);
  // clang-format on
  return t;
}

}  // namespace tamrel::model

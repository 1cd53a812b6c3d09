#pragma once
// A company's library of .docx templates for project documents, and the templates the
// company has enabled for online documents.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

// One template of one company: a built-in one (its bytes come from the program until the
// company replaces them) or an upload. The file bytes live in the column "content", which
// the descriptor keeps out of every default select list and of JSON; the library reads
// and writes it on its own.
struct DocumentTemplate {
  uint64_t id = 0;
  uint64_t org_id = 0;
  std::string template_key;  // a built-in's group/category/file name, or "uploaded:<uuid>"
  std::string group_name;
  std::string category;
  std::string name;
  std::string remark;
  std::string source = "uploaded";  // "builtin" or "uploaded"
  bool overridden = false;          // the file was replaced by the company
  int64_t size_bytes = 0;
  std::optional<uint64_t> created_by;  // none for built-in rows
  Time created_at;
  Time updated_at;

  static const orm::Table<DocumentTemplate>& Schema();
};

// A row means the company has enabled the template with that key.
struct OrgDocumentTemplate {
  uint64_t id = 0;
  uint64_t org_id = 0;
  std::string template_key;
  std::optional<uint64_t> created_by;  // the administrator who saved the selection
  Time created_at;
  Time updated_at;

  static const orm::Table<OrgDocumentTemplate>& Schema();
};

}  // namespace tamrel::model

#pragma once
// The seven built-in project-document templates and the blank document, carried inside
// the executable under "project_documents/<group>/<category>/<file name>".
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace tamrel::onlyoffice {

// No built-in template has the key.
inline const ErrorKind kErrTemplateNotFound{"模板不存在"};

struct ProjectDocumentTemplate {
  std::string key;  // group/category/file name
  std::string group;
  std::string category;
  std::string name;
};

struct BuiltinProjectDocumentTemplate : ProjectDocumentTemplate {
  std::string_view data;
};

// The seven built-ins in their fixed order. The first call loads them; a missing file
// throws tamrel::Error "builtin document template <key>: ..." (the program cannot start).
const std::vector<BuiltinProjectDocumentTemplate>& BuiltinTemplates();
// Loads the built-ins at start, so a broken build is found before any request.
void LoadBuiltinTemplates();

// The built-ins of `category` (trimmed; all when empty), sorted by group, category, name.
std::vector<ProjectDocumentTemplate> ProjectDocumentTemplates(std::string_view category);
// The bytes of a built-in by key (trimmed); "" gives the blank document. An unknown key
// throws kErrTemplateNotFound ("模板不存在").
std::string_view ReadProjectDocumentTemplate(std::string_view key);
// The blank document.
std::string_view BlankDocx();

}  // namespace tamrel::onlyoffice

#pragma once
// Each company's library of .docx templates for project documents: one row per built-in
// template (created for the company at start-up and on its first use, served from the
// program's own file until the company replaces it) plus the company's uploads, and the
// set of templates the company has enabled for online documents.
//
//   auto lib = documenttemplateconfigcrud::New(db);
//   for (const Template& t : lib.EnabledTemplates(ctx, org, "立项报告")) ...
//   std::string docx = lib.ReadTemplate(ctx, org, t.key);
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/document_template.hpp"
#include "internal/onlyoffice/templates.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::documenttemplateconfigcrud {

// The refusals of the library, compared by identity (also through wrapping).
inline const ErrorKind kErrOrgNotFound{"公司不存在"};
inline const ErrorKind kErrTemplateNotFound{"模板不存在"};
inline const ErrorKind kErrCategoryNotFound{"文档分类不存在"};
inline const ErrorKind kErrInvalidTemplateFile{"模板文件不合法"};
inline const ErrorKind kErrBuiltinTemplateUndeletable{"内置模板不能删除"};

// The largest template file: 20 MiB.
inline constexpr int64_t kMaxTemplateBytes = 20971520;

// ---------------------------------------------------------------------------------------
// Document categories

// One of the 13 fixed project-document categories; "group" is the project stage.
struct Category {
  std::string key;
  std::string label;
  std::string group;
};
void WriteJSON(json::Writer& w, const Category& c);

// The 13 categories in their fixed order (立项管理, 实施管理, 项目验收).
const std::vector<Category>& Categories();
// The category whose key equals the trimmed text, or none.
std::optional<Category> FindCategory(std::string_view key);

// ---------------------------------------------------------------------------------------
// Built-in templates

// A .docx template carried inside the program: the document service's own set. The key
// is group/category/file name, `group` the folder of the key (which need not be the
// category's group); `data` points into the embedded file set and lives as long as the
// program.
using BuiltinTemplate = onlyoffice::BuiltinProjectDocumentTemplate;

// The seven built-in templates in key order, loaded on first use; a missing embedded
// file throws "builtin document template "<key>": ...".
const std::vector<BuiltinTemplate>& BuiltinTemplates();
// The built-in template of `key`, or null.
const BuiltinTemplate* FindBuiltin(std::string_view key);
// The blank document that online documents without a template start from.
std::string_view BlankDocx();

// ---------------------------------------------------------------------------------------
// Library records

// A library template as replies show it; the catalogue adds "enabled".
struct Template {
  uint64_t id = 0;
  std::string key;
  std::string group;
  std::string category;
  std::string name;
  std::string remark;
  std::string source;
  bool overridden = false;
  int64_t size_bytes = 0;  // left out of JSON when 0
  orm::Time created_at;
};
// The members without the braces, then the whole object.
void WriteMembers(json::Writer& w, const Template& t);
void WriteJSON(json::Writer& w, const Template& t);

// A row as a reply record: the group follows the category table when the category is
// known there, an empty source reads as "uploaded".
Template templateFromRow(const model::DocumentTemplate& row);

struct UploadInput {
  std::string Category;
  std::string Name;
  std::string Remark;
  std::string Data;
  uint64_t UserID = 0;  // 0: none
};

// True for 4 to 20 MiB bytes beginning with a zip local-file header ("PK", 3, 4).
bool IsValidTemplateFile(std::string_view data);
// Trimmed and cut to 80 characters; "未命名模板" when nothing is left.
std::string normalizeTemplateName(std::string_view name);
// Trimmed and cut to 255 characters.
std::string normalizeRemark(std::string_view remark);

// ---------------------------------------------------------------------------------------
// The use case. The company id 0 stands for no company.

class UseCase {
 public:
  explicit UseCase(sql::DB& db) : db_(db) {}

  // The library of the company (built-ins seeded first), without rows of size 0, sorted
  // by group, category and name, built-ins first among equal names, then by key.
  std::vector<Template> Library(const Ctx& ctx, uint64_t org_id);
  // The enabled library templates in library order, of the trimmed category when that is
  // not empty.
  std::vector<Template> EnabledTemplates(const Ctx& ctx, uint64_t org_id, std::string_view category);
  // The keys of the company's enabled templates.
  std::set<std::string> EnabledKeys(const Ctx& ctx, uint64_t org_id);
  // Makes `keys` (trimmed, repeats dropped) the company's enabled set in one transaction.
  // Refusals: kErrOrgNotFound, kErrTemplateNotFound for an empty key. The keys are not
  // checked against the library here.
  void Replace(const Ctx& ctx, uint64_t org_id, uint64_t user_id, const std::vector<std::string>& keys);
  // Adds an uploaded template. Refusals: kErrOrgNotFound, kErrCategoryNotFound,
  // kErrInvalidTemplateFile.
  Template Upload(const Ctx& ctx, uint64_t org_id, const UploadInput& in);
  // Replaces a template's file (built-in or uploaded) and marks it overridden.
  // Refusals: kErrInvalidTemplateFile (checked first), kErrTemplateNotFound.
  Template ReplaceFile(const Ctx& ctx, uint64_t org_id, uint64_t id, const std::string& data);
  // Stores the normalised remark. Refusal: kErrTemplateNotFound.
  Template UpdateRemark(const Ctx& ctx, uint64_t org_id, uint64_t id, std::string_view remark);
  // Deletes an uploaded template and its enablement rows in one transaction; gives the
  // deleted template. Refusals: kErrTemplateNotFound, kErrBuiltinTemplateUndeletable.
  Template Delete(const Ctx& ctx, uint64_t org_id, uint64_t id);
  // A template's bytes by key, for a new document; the blank document for an empty key
  // (also for company 0). Enablement is not checked. Refusal: kErrTemplateNotFound.
  std::string ReadTemplate(const Ctx& ctx, uint64_t org_id, std::string_view key);
  // A template's download name (its name with ".docx" unless it already ends so, in any
  // case) and bytes. Refusal: kErrTemplateNotFound.
  std::pair<std::string, std::string> File(const Ctx& ctx, uint64_t org_id, uint64_t id);

  // Creates the company's missing built-in rows; with `refresh` also brings the rows
  // that were not replaced up to the built-in list (name, category, group, size).
  void seedBuiltins(const Ctx& ctx, uint64_t org_id, bool refresh);

 private:
  model::DocumentTemplate findRow(const Ctx& ctx, uint64_t org_id, uint64_t id);
  std::string templateContent(const Ctx& ctx, const model::DocumentTemplate& row);

  sql::DB& db_;
};

inline UseCase New(sql::DB& db) { return UseCase(db); }

// Start-up: clears the stored bytes of built-in rows that were never replaced, then
// seeds every company with refresh, in id order; the first failing company ends it with
// its error (the lazy seeding still covers the rest).
void EnsureBuiltinTemplates(const Ctx& ctx, sql::DB& db);

}  // namespace tamrel::documenttemplateconfigcrud

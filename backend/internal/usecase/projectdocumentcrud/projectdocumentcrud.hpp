#pragma once
// The documents of a project: uploaded files registered by the client and online Word
// documents kept in document storage. A document is a draft until it is finalised; a
// final document can neither be changed nor deleted until it is reverted.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/model/project_document.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectdocumentcrud {

inline constexpr const char* kStatusDraft = "draft";
inline constexpr const char* kStatusFinal = "final";
inline constexpr const char* kModeUpload = "上传";
inline constexpr const char* kModeOnline = "在线";
// The category whose online documents are filled with the project's tables.
inline constexpr const char* kApplicationCategory = "立项报告";

// The document kept under a storage key is final, so its stored copy stays as it is.
inline const ErrorKind kErrDocumentFinal{"文件已截稿，不能再修改"};

struct DocInput {
  std::string Category;
  std::string Name;
  std::string CreateMode;
  std::string Content;
  std::string FileURL;
  std::string OssKey;
  std::string Code;
  std::string CertType;
  std::string Size;
  std::string Creator;
};

class ProjectDocumentCrud {
 public:
  explicit ProjectDocumentCrud(sql::DB& db) : db_(db) {}

  // orm::kErrRecordNotFound when absent.
  model::ProjectDocument FindProjectDocument(const Ctx& ctx, uint64_t id);
  // The project's documents, of the category when it is not empty (exact match), newest
  // first.
  std::vector<model::ProjectDocument> FindProjectDocuments(const Ctx& ctx, uint64_t project_id,
                                                           const std::string& category);
  // A new draft. Without a creator the creator is the user's name (user id 0: none).
  model::ProjectDocument CreateProjectDocument(const Ctx& ctx, uint64_t project_id,
                                               uint64_t user_id, const DocInput& in);
  // Overwrites every field of the input, empty ones included, except that an empty
  // creator keeps the stored one; the key and the status never change here. A final
  // document is refused with a ValidationError.
  model::ProjectDocument UpdateProjectDocument(const Ctx& ctx, uint64_t id, const DocInput& in);
  void DeleteProjectDocument(const Ctx& ctx, uint64_t id);
  model::ProjectDocument Finalize(const Ctx& ctx, uint64_t id);
  model::ProjectDocument Unfinalize(const Ctx& ctx, uint64_t id);
  // Marks the document as just opened for writing.
  void TouchUpdatedAt(const Ctx& ctx, uint64_t id);
  // Binds the document to its copy in document storage.
  void BindOssKey(const Ctx& ctx, uint64_t id, const std::string& key);
  // Runs `write`, the replacement of the stored copy under `key`, unless a final document
  // is kept under that key (kErrDocumentFinal). The documents of the key stay locked
  // while `write` runs, so a finalisation waits for a save under way and a save after it
  // is refused. A key that no document names is written.
  void WriteUnlessFinal(const Ctx& ctx, const std::string& key, const std::function<void()>& write);
  // The user's name; empty for id 0 or an unknown user.
  std::string UserName(const Ctx& ctx, uint64_t user_id);

 private:
  sql::DB& db_;
};

inline ProjectDocumentCrud New(sql::DB& db) { return ProjectDocumentCrud(db); }

}  // namespace tamrel::projectdocumentcrud

/*
 * Stores the documents of a project and moves them between draft and final. Updating, finalising
 * and withdrawing go through change(), which locks the row, lets a callback check and alter it,
 * and saves it in one transaction; deleting does the same by hand. A refusal is thrown inside the
 * transaction, before anything is saved. WriteUnlessFinal extends this protection to a write
 * supplied by the caller, while TouchUpdatedAt and BindOssKey set a single column without looking
 * at the status.
 */
#include "internal/usecase/projectdocumentcrud/projectdocumentcrud.hpp"

#include <string_view>

#include "internal/model/identity.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectdocumentcrud {
namespace {

using model::ProjectDocument;
using ucbase::ValidationError;

// Refuses the operation on a final document with its own text.
void ensureDocumentNotFinal(const ProjectDocument& doc, std::string_view message) {
  if (doc.status == kStatusFinal) throw ValidationError(std::string(message));
}

// Reads the row, changes it and saves it as one step, so that a document finalised in
// between is never overwritten.
template <typename F>
ProjectDocument change(const Ctx& ctx, sql::DB& db, uint64_t id, F&& fn) {
  return db.Transaction(ctx, [&](sql::Tx& tx) {
    // The lock is held until the transaction ends, so the status that fn checks cannot change
    // before the save. First() throws if the row is missing.
    ProjectDocument doc = orm::From<ProjectDocument>(ctx, tx).Where("id = ?", id).ForUpdate().First();
    fn(doc);
    orm::Save(ctx, tx, doc);
    return doc;
  });
}

}  // namespace

ProjectDocument ProjectDocumentCrud::FindProjectDocument(const Ctx& ctx, uint64_t id) {
  return orm::From<ProjectDocument>(ctx, db_).Where("id = ?", id).First();
}

std::vector<ProjectDocument> ProjectDocumentCrud::FindProjectDocuments(const Ctx& ctx,
                                                                       uint64_t project_id,
                                                                       const std::string& category) {
  auto q = orm::From<ProjectDocument>(ctx, db_).Where("project_id = ?", project_id);
  // An empty category means no filter.
  if (!category.empty()) q.Where("category = ?", category);
  // Documents uploaded in the same instant keep one order: the newer id first.
  return q.Order("created_at desc, id desc").Find();
}

// Gives an empty name, not an error, for user 0 or a user that does not exist.
std::string ProjectDocumentCrud::UserName(const Ctx& ctx, uint64_t user_id) {
  if (user_id == 0) return "";
  auto names =
      orm::From<model::User>(ctx, db_).Where("id = ?", user_id).Pluck<std::string>("name");
  return names.empty() ? "" : names.front();
}

ProjectDocument ProjectDocumentCrud::CreateProjectDocument(const Ctx& ctx, uint64_t project_id,
                                                           uint64_t user_id, const DocInput& in) {
  ProjectDocument doc;
  doc.project_id = project_id;
  doc.category = in.Category;
  doc.name = in.Name;
  doc.create_mode = in.CreateMode;
  doc.content = in.Content;
  doc.file_url = in.FileURL;
  doc.oss_key = in.OssKey;
  doc.code = in.Code;
  doc.cert_type = in.CertType;
  doc.size = in.Size;
  doc.creator = in.Creator;
  // A creator given in the input wins; the user's name is looked up only when there is none.
  if (doc.creator.empty() && user_id != 0) doc.creator = UserName(ctx, user_id);
  doc.status = kStatusDraft;
  orm::Create(ctx, db_, doc);
  return doc;
}

ProjectDocument ProjectDocumentCrud::UpdateProjectDocument(const Ctx& ctx, uint64_t id,
                                                           const DocInput& in) {
  // The input replaces each field below, even with an empty value. The oss_key is not taken from
  // it; BindOssKey sets that.
  return change(ctx, db_, id, [&](ProjectDocument& doc) {
    ensureDocumentNotFinal(doc, "文件已截稿，不能再修改");
    doc.category = in.Category;
    doc.name = in.Name;
    doc.create_mode = in.CreateMode;
    doc.content = in.Content;
    doc.file_url = in.FileURL;
    doc.code = in.Code;
    doc.cert_type = in.CertType;
    doc.size = in.Size;
    // An empty creator keeps the stored one, unlike the other fields.
    if (!in.Creator.empty()) doc.creator = in.Creator;
  });
}

void ProjectDocumentCrud::DeleteProjectDocument(const Ctx& ctx, uint64_t id) {
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Locked before the check, so the document cannot be finalised between the check and the
    // delete.
    ProjectDocument doc = orm::From<ProjectDocument>(ctx, tx).Where("id = ?", id).ForUpdate().First();
    ensureDocumentNotFinal(doc, "文件已截稿，不能删除");
    orm::Delete(ctx, tx, doc);
  });
}

ProjectDocument ProjectDocumentCrud::Finalize(const Ctx& ctx, uint64_t id) {
  return change(ctx, db_, id, [](ProjectDocument& doc) {
    ensureDocumentNotFinal(doc, "文件已截稿，不能重复截稿");
    doc.status = kStatusFinal;
  });
}

ProjectDocument ProjectDocumentCrud::Unfinalize(const Ctx& ctx, uint64_t id) {
  return change(ctx, db_, id, [](ProjectDocument& doc) {
    // Only a final document can be withdrawn, so a second call is refused.
    if (doc.status != kStatusFinal) throw ValidationError("文件未截稿，无需撤回");
    doc.status = kStatusDraft;
  });
}

void ProjectDocumentCrud::TouchUpdatedAt(const Ctx& ctx, uint64_t id) {
  orm::From<ProjectDocument>(ctx, db_).Where("id = ?", id).Updates({{"updated_at", sql::Value(orm::Now())}});
}

void ProjectDocumentCrud::BindOssKey(const Ctx& ctx, uint64_t id, const std::string& key) {
  orm::From<ProjectDocument>(ctx, db_).Where("id = ?", id).Updates({{"oss_key", sql::Value(key)}});
}

void ProjectDocumentCrud::WriteUnlessFinal(const Ctx& ctx, const std::string& key,
                                           const std::function<void()>& write) {
  // The rows are locked by primary key: a lock through the unindexed key column would
  // hold every row the back end scans.
  std::vector<uint64_t> ids =
      orm::From<ProjectDocument>(ctx, db_).Where("oss_key = ?", key).Pluck<uint64_t>("id");
  // No document uses the key, so there is no status to respect and no row to lock.
  if (ids.empty()) {
    write();
    return;
  }
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    for (const ProjectDocument& doc :
         orm::From<ProjectDocument>(ctx, tx).Where("id IN ?", ids).ForUpdate().Find()) {
      // The ids were read before the lock, so a row may have been bound to another key since; only
      // a final document that still has this key stops the write.
      if (doc.oss_key == key && doc.status == kStatusFinal) throw Error(kErrDocumentFinal);
    }
    // Runs while the rows are locked, so Finalize, which locks the same row, waits until the write
    // is done. If write throws, the exception ends the transaction.
    write();
  });
}

}  // namespace tamrel::projectdocumentcrud

#pragma once
// Files attached to members, stored reports, materials, equipment and inspection
// documents, and the stored-upload files themselves. An owner deletes its attachment
// rows inside its own transaction and removes the stored files only after the commit,
// so that a rolled-back delete never loses a file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/attachment.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::attachmentcrud {

// Where stored uploads live, relative to the working directory.
inline constexpr const char* kUploadsDir = "./data/uploads";

inline const ErrorKind kErrInvalidOwnerType{"附件归属类型不合法"};
inline const ErrorKind kErrAttachmentNotFound{"附件不存在"};

// The owner types and the tables of their owners.
bool ValidOwnerType(std::string_view owner_type);

struct CreateInput {
  uint64_t OrgID = 0;
  std::string OwnerType;
  uint64_t OwnerID = 0;
  std::string Name;
  std::string FileURL;
  int64_t SizeBytes = 0;
  uint64_t CreatorUserID = 0;  // 0: none
};

class AttachmentCrud {
 public:
  explicit AttachmentCrud(sql::DB& db) : db_(db) {}

  // Whether the owner is a row of the organisation; kErrInvalidOwnerType for an owner
  // type outside the table.
  bool OwnerExists(const Ctx& ctx, std::string_view owner_type, uint64_t owner_id,
                   uint64_t org_id) const;
  // The owner's attachments by upload time, then id.
  std::vector<model::Attachment> ListByOwner(const Ctx& ctx, std::string_view owner_type,
                                             uint64_t owner_id, uint64_t org_id) const;
  // Inserts the row; the creator's name is read from users (empty when that fails).
  model::Attachment Create(const Ctx& ctx, const CreateInput& in) const;
  // kErrAttachmentNotFound when the organisation has no such attachment.
  model::Attachment FindAttachment(const Ctx& ctx, uint64_t id, uint64_t org_id) const;
  // Deletes the row only (never the file); kErrAttachmentNotFound when none was deleted.
  void DeleteAttachment(const Ctx& ctx, uint64_t id, uint64_t org_id) const;

  sql::DB& db() const { return db_; }

 private:
  sql::DB& db_;
};

inline AttachmentCrud New(sql::DB& db) { return AttachmentCrud(db); }

// The attachment rows of the owners `owner_ids` of type `owner_type` in the organisation,
// by upload time, then id, on the given handle (so that it may run inside the caller's
// transaction). An empty id list reads nothing.
std::vector<model::Attachment> ListByOwners(const Ctx& ctx, sql::Executor& ex,
                                            std::string_view owner_type,
                                            const std::vector<uint64_t>& owner_ids,
                                            uint64_t org_id);

// The lower-case file type ("pdf", "png", ...) when the file can be bound into an archive
// (a PDF or an image: pdf, jpg, jpeg, png, gif, webp, bmp, svg), else empty. The address
// decides (cut before its first "?" and then its first "#"); a blank address falls back
// to the name. A last path element without "." has no type.
std::string BindableDocumentFileType(std::string_view name, std::string_view file_url);

// Deletes the attachment rows of the owners `owner_ids` of type `owner_type` in the
// organisation, on the caller's open transaction, and gives the non-blank file
// addresses they held (as stored, in the order read, duplicates kept). An empty id list
// touches nothing. Never removes files; database errors are thrown unchanged.
std::vector<std::string> DeleteByOwnerTx(const Ctx& ctx, sql::Executor& tx,
                                         std::string_view owner_type,
                                         const std::vector<uint64_t>& owner_ids, uint64_t org_id);

// True when `name` holds a control byte (NUL included). No stored name does, and a NUL
// would end the name that the file system opens before the one whose extension is judged.
bool HoldsControlByte(std::string_view name);
// The stored file's name of an address: the last path element of the trimmed address
// ("/" and "\" both separate); empty for an empty element, ".", "..", a bare separator
// or a control byte, so that an address can never name a file outside the uploads folder
// nor another file of it.
std::string StoredFileName(std::string_view file_url);
// The stored file's path for an address; kErrAttachmentNotFound when it names no file.
std::string LocalPath(std::string_view file_url);

// Removes the stored files of the addresses from the uploads folder. Addresses without a
// file name are skipped and a missing file counts as removed. Every file is tried; the
// first other failure is thrown afterwards as "remove attachment file <path>: <cause>".
void RemoveFiles(const std::vector<std::string>& file_urls);

// A new stored-upload name: a random version-4 UUID in its 36-character lower-case form,
// then the extension ("." put in front when missing). An extension that is not 1 to 16
// ASCII letters or digits after its "." is left off: the bare UUID, so the name on disk
// and its address are always the same plain text.
std::string UploadName(std::string_view ext);
// The extension of an uploaded file's name: from the last "." to the end (case kept),
// empty when a "/" or "\" comes after the last "." or there is no "." (UploadName then
// decides whether it is kept).
std::string UploadExtension(std::string_view file_name);
// Writes a new stored upload named UploadName(ext), filled by `write` (given the open
// descriptor and the path), synced and closed; gives its address ("/uploads/" + name).
// Creates the folder when missing. Throws tamrel::Error and leaves no partial file.
std::string SaveUploadWith(std::string_view ext,
                           const std::function<void(int fd, const std::string& path)>& write);
// SaveUploadWith of the bytes.
std::string SaveUploadBytes(std::string_view bytes, std::string_view ext);
// Writes all of `n` bytes to `fd`; throws "write <path>: <cause>".
void WriteAll(int fd, const std::string& path, const char* p, size_t n);

}  // namespace tamrel::attachmentcrud

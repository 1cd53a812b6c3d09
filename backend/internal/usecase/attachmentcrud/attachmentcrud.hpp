#pragma once
// Files attached to members, stored reports, materials, equipment and inspection
// documents: the steps that the owners' delete operations share. An owner deletes its
// attachment rows inside its own transaction and removes the stored files only after
// the commit, so that a rolled-back delete never loses a file.
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/attachment.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::attachmentcrud {

// Where stored uploads live, relative to the working directory.
inline constexpr const char* kUploadsDir = "./data/uploads";

// The attachment rows of the owners `owner_ids` of type `owner_type` in the organisation,
// in the order read, on the given handle (so that it may run inside the caller's
// transaction). An empty id list reads nothing.
std::vector<model::Attachment> ListByOwners(const Ctx& ctx, sql::Executor& ex,
                                            std::string_view owner_type,
                                            const std::vector<uint64_t>& owner_ids, uint64_t org_id);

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

// The stored file's name of an address: the last path element of the trimmed address
// ("/" and "\" both separate); empty for an empty element, ".", "..", or a bare separator,
// so that an address can never name a file outside the uploads folder.
std::string StoredFileName(std::string_view file_url);

// Removes the stored files of the addresses from the uploads folder. Addresses without a
// file name are skipped and a missing file counts as removed. Every file is tried; the
// first other failure is thrown afterwards as "remove attachment file <path>: <cause>".
void RemoveFiles(const std::vector<std::string>& file_urls);

}  // namespace tamrel::attachmentcrud

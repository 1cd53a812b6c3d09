/*
 * Attachments live as database rows and as files under kUploadsDir, joined only by the address
 * text in file_url. SaveUploadWith writes a file and gives back its address; Create stores the
 * address it is handed without looking at the disk. The way from an address back to a file runs
 * through StoredFileName, which both LocalPath and RemoveFiles use. For a deleted owner,
 * DeleteByOwnerTx returns the addresses of the rows it deletes, which RemoveFiles can take once
 * the transaction has committed.
 */
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/model/identity.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/random.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::attachmentcrud {
namespace {

// The owner types with the tables of their owners (program constants, never input).
std::string_view OwnerTable(std::string_view owner_type) {
  // The type is not always the table's singular: "report" maps to "aggregate_reports".
  // ValidOwnerType and OwnerExists both read this table, so a row added here reaches both.
  static constexpr std::pair<std::string_view, std::string_view> kOwners[] = {
      {"member", "members"},       {"report", "aggregate_reports"},       {"material", "materials"},
      {"equipment", "equipments"}, {"inspection_doc", "inspection_docs"},
  };
  for (const auto& [type, table] : kOwners) {
    if (type == owner_type) return table;
  }
  // The empty view means "unknown type" to both callers, so no row above may have an empty table
  // name.
  return {};
}

// Listing and deleting share this filter, so a delete covers exactly the rows a list would show.
// Both callers return early on an empty id list, so IN gets at least one value. The type is
// compared as plain text, not checked against kOwners.
orm::Query<model::Attachment> ownersQuery(const Ctx& ctx, sql::Executor& ex,
                                          std::string_view owner_type,
                                          const std::vector<uint64_t>& owner_ids, uint64_t org_id) {
  return orm::From<model::Attachment>(ctx, ex).Where(
      "owner_type = ? AND owner_id IN ? AND org_id = ?", std::string(owner_type), owner_ids,
      org_id);
}

// Reads errno, so it must run before any other call that could change it.
Error SysError(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

void EnsureUploadsDir() {
  // "./data" normally exists from start-up; tests and tools may run without it.
  for (const char* dir : {"./data", kUploadsDir}) {
    // mkdir makes one level only, hence the parent first. EEXIST also covers another upload
    // creating the folder at the same moment.
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) throw SysError("mkdir", dir);
  }
}

// 1 to 16 ASCII letters or digits: nothing else reaches a stored name, so the name on
// disk and the returned address are the same text and no file name is too long.
bool SafeExtensionBody(std::string_view ext) {
  // With this limit the longest stored name is 36 + 1 + 16 = 53 bytes.
  if (ext.empty() || ext.size() > 16) return false;
  for (char c : ext) {
    // Plain ranges do not depend on the locale, and the bytes of a multi-byte UTF-8 character fall
    // outside all three.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ValidOwnerType(std::string_view owner_type) { return !OwnerTable(owner_type).empty(); }

bool AttachmentCrud::OwnerExists(const Ctx& ctx, std::string_view owner_type, uint64_t owner_id,
                                 uint64_t org_id) const {
  const std::string_view table = OwnerTable(owner_type);
  // A table name cannot be a bound parameter and is joined into the SQL text, so this check must
  // come first: only names from kOwners get past it.
  if (table.empty()) throw Error(kErrInvalidOwnerType);
  const sql::Dialect d = db_.dialect();
  auto row = db_.QueryRow(
      ctx,
      "SELECT COUNT(*) FROM " + d.QuoteIdent(std::string(table)) + " WHERE id = ? AND org_id = ?",
      {owner_id, org_id});
  return row && row->Int64(0) > 0;
}

std::vector<model::Attachment> AttachmentCrud::ListByOwner(const Ctx& ctx,
                                                           std::string_view owner_type,
                                                           uint64_t owner_id,
                                                           uint64_t org_id) const {
  return ListByOwners(ctx, db_, owner_type, {owner_id}, org_id);
}

model::Attachment AttachmentCrud::Create(const Ctx& ctx, const CreateInput& in) const {
  model::Attachment a;
  a.org_id = in.OrgID;
  a.owner_type = in.OwnerType;
  a.owner_id = in.OwnerID;
  a.name = in.Name;
  a.file_url = in.FileURL;
  a.size_bytes = in.SizeBytes;
  // With 0 the field stays unset, so the row records no creator rather than a user 0.
  if (in.CreatorUserID != 0) {
    a.creator_user_id = in.CreatorUserID;
    try {
      // An unknown user id gives an empty list, not an error, and a.creator keeps its default.
      auto names = orm::From<model::User>(ctx, db_)
                       .Where("id = ?", in.CreatorUserID)
                       .Pluck<std::string>("name");
      if (!names.empty()) a.creator = names.front();
    } catch (const Error&) {
      // The name is only shown; the upload does not depend on it.
    }
  }
  // Fills in the new id on `a`, so the returned record can be used for later lookups.
  orm::Create(ctx, db_, a);
  return a;
}

model::Attachment AttachmentCrud::FindAttachment(const Ctx& ctx, uint64_t id,
                                                 uint64_t org_id) const {
  auto row = orm::From<model::Attachment>(ctx, db_)
                 .Where("id = ? AND org_id = ?", id, org_id)
                 .FirstOptional();
  // The organisation is part of the filter, so another organisation's id gets the same answer as
  // an id that does not exist.
  if (!row) throw Error(kErrAttachmentNotFound);
  return *row;
}

void AttachmentCrud::DeleteAttachment(const Ctx& ctx, uint64_t id, uint64_t org_id) const {
  // The deleted-row count replaces a read beforehand; deleting the same id twice gives 0 the
  // second time and throws.
  const int64_t n =
      orm::From<model::Attachment>(ctx, db_).Where("id = ? AND org_id = ?", id, org_id).Delete();
  if (n == 0) throw Error(kErrAttachmentNotFound);
}

std::vector<model::Attachment> ListByOwners(const Ctx& ctx, sql::Executor& ex,
                                            std::string_view owner_type,
                                            const std::vector<uint64_t>& owner_ids,
                                            uint64_t org_id) {
  if (owner_ids.empty()) return {};
  // The id settles the order of rows that share a creation time.
  return ownersQuery(ctx, ex, owner_type, owner_ids, org_id).Order("created_at asc, id asc").Find();
}

std::string BindableDocumentFileType(std::string_view name, std::string_view file_url) {
  // Only a blank address brings in the name. Name "a.png" with address "/uploads/b" has no type,
  // since the address is present.
  std::string_view s = utils::TrimSpace(file_url).empty() ? name : file_url;
  // Without a match find gives npos, and substr then keeps the whole text.
  s = s.substr(0, s.find('?'));
  s = s.substr(0, s.find('#'));
  // Looking for dot and separators together shows whether the dot belongs to the last element:
  // "/up.loads/b" stops at the last "/" and has no type.
  const size_t cut = s.find_last_of("./\\");
  if (cut == std::string_view::npos || s[cut] != '.') return {};
  const std::string ext = utils::LowerASCII(s.substr(cut + 1));
  static constexpr std::string_view kBindable[] = {"pdf", "jpg",  "jpeg", "png",
                                                   "gif", "webp", "bmp",  "svg"};
  for (std::string_view b : kBindable) {
    if (ext == b) return ext;
  }
  return {};
}

std::vector<std::string> DeleteByOwnerTx(const Ctx& ctx, sql::Executor& tx,
                                         std::string_view owner_type,
                                         const std::vector<uint64_t>& owner_ids, uint64_t org_id) {
  if (owner_ids.empty()) return {};
  auto q = ownersQuery(ctx, tx, owner_type, owner_ids, org_id);
  // The server baselines let the address be NULL.
  std::vector<std::optional<std::string>> urls = q.Pluck<std::optional<std::string>>("file_url");
  // Must follow the Pluck on the same query: once the rows are gone, their addresses cannot be
  // read.
  q.Delete();
  std::vector<std::string> out;
  for (auto& u : urls) {
    if (u && !utils::TrimSpace(*u).empty()) out.push_back(std::move(*u));
  }
  return out;
}

bool HoldsControlByte(std::string_view name) {
  for (unsigned char c : name) {
    // The unsigned loop variable matters: as signed char, UTF-8 bytes from 0x80 up would be
    // negative and count as control bytes.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string StoredFileName(std::string_view file_url) {
  std::string_view s = utils::TrimSpace(file_url);
  const size_t cut = s.find_last_of("/\\");
  // Earlier elements are dropped, not resolved: "/uploads/../x/../b" gives "b".
  if (cut != std::string_view::npos) s.remove_prefix(cut + 1);
  if (s.empty() || s == "." || s == ".." || HoldsControlByte(s)) return {};
  return std::string(s);
}

std::string LocalPath(std::string_view file_url) {
  const std::string name = StoredFileName(file_url);
  if (name.empty()) throw Error(kErrAttachmentNotFound);
  return std::string(kUploadsDir) + "/" + name;
}

void RemoveFiles(const std::vector<std::string>& file_urls) {
  std::optional<Error> first;
  for (const std::string& url : file_urls) {
    const std::string name = StoredFileName(url);
    // Unlike LocalPath, a nameless address is no error here, so the clean-up goes on.
    if (name.empty()) continue;
    const std::string path = std::string(kUploadsDir) + "/" + name;
    // An address listed twice is fine: the second unlink finds nothing and gets ENOENT.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    // The message is built at once, because the next unlink may change errno.
    if (!first)
      first = Error(fmt::format("remove attachment file {}: {}", path, std::strerror(errno)));
  }
  if (first) throw *first;
}

std::string UploadName(std::string_view ext) {
  std::string name = crypto::RandomUUID();
  // Removes one dot only, so "pdf" and ".pdf" both end as ".pdf", while "..pdf" keeps a dot and
  // loses its extension.
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (SafeExtensionBody(ext)) {
    name += '.';
    name += ext;
  }
  return name;
}

std::string UploadExtension(std::string_view file_name) {
  size_t i = file_name.find_last_of("./\\");
  // The nearest dot or separator from the end decides: "a.b/c" stops at "/" and gives nothing.
  if (i == std::string_view::npos || file_name[i] != '.') return {};
  return std::string(file_name.substr(i));
}

std::string SaveUploadWith(std::string_view ext,
                           const std::function<void(int fd, const std::string& path)>& write) {
  EnsureUploadsDir();
  const std::string name = UploadName(ext);
  const std::string path = std::string(kUploadsDir) + "/" + name;
  // O_EXCL fails on an existing name instead of overwriting that file; O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw SysError("open", path);
  try {
    // The callback must leave fd open: fsync and close follow here, and on an exception the
    // handler closes it.
    write(fd, path);
    if (::fsync(fd) != 0) throw SysError("fsync", path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  // Kept outside the try block, since the handler would close the descriptor a second time, when
  // its number may already belong to another open file.
  if (::close(fd) != 0) {
    // Built before the unlink, which may overwrite errno.
    Error err = SysError("close", path);
    ::unlink(path.c_str());
    throw err;
  }
  return "/uploads/" + name;
}

std::string SaveUploadBytes(std::string_view bytes, std::string_view ext) {
  return SaveUploadWith(ext, [&](int fd, const std::string& path) {
    WriteAll(fd, path, bytes.data(), bytes.size());
  });
}

void WriteAll(int fd, const std::string& path, const char* p, size_t n) {
  // write may take fewer bytes than asked: with n = 10 and w = 4, p moves on by 4 and the next
  // round writes the other 6.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      throw SysError("write", path);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace tamrel::attachmentcrud

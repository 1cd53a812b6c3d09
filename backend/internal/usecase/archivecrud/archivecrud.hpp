#pragma once
// Archives: numbered, bound sets of stored PDF and image files, bound from a project's
// uploaded documents, from members' attachments (one archive per member) or from stored
// reports' attachments (one archive for all), and the clean-up of stored files shared
// between rows: an attachment's or a project document's file may also be the file of
// archive documents bound from it, so after rows are deleted a file goes only when no
// remaining row refers to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/archive.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::archivecrud {

inline const ErrorKind kErrNothingToArchive{"无可装订档案"};

// The reason a member or a report is skipped.
inline constexpr std::string_view kNothingBindableReason = "没有可装订的 PDF/图片附件";

// The project-document categories whose uploads are bound into project archives.
const std::vector<std::string_view>& bindableArchiveCategories();

struct ArchiveInput {
  std::optional<uint64_t> OrgID;
  std::string category;
  uint64_t project_id = 0;
  std::vector<uint64_t> member_ids;
  std::vector<uint64_t> report_ids;
};

struct ArchiveCategoryDTO {
  std::string key, name, department;
  int64_t archive_count = 0;
  int64_t project_count = 0;
  int64_t report_count = 0;
};
void WriteJSON(json::Writer& w, const ArchiveCategoryDTO& d);

struct PersonnelArchiveSkip {
  uint64_t member_id = 0;
  std::string name;
  std::string reason;
};
struct PersonnelArchiveResult {
  std::vector<model::Archive> archives;
  std::vector<PersonnelArchiveSkip> skipped;
};
void WriteJSON(json::Writer& w, const PersonnelArchiveResult& r);

struct AccountingArchiveSkip {
  uint64_t report_id = 0;
  std::string report_no;
  std::string name;
  std::string reason;
};
struct AccountingArchiveResult {
  std::vector<model::Archive> archives;  // none or one
  std::vector<AccountingArchiveSkip> skipped;
};
void WriteJSON(json::Writer& w, const AccountingArchiveResult& r);

class ArchiveCrud {
 public:
  explicit ArchiveCrud(sql::DB& db) : db_(db) {}

  // The six categories in their order with their counts (all 0 without an organisation).
  std::vector<ArchiveCategoryDTO> ListCategories(const Ctx& ctx, std::optional<uint64_t> org) const;
  // The organisation's archives (of the category when one is given, exactly as sent),
  // newest first; none without an organisation.
  std::vector<model::Archive> FindArchives(const Ctx& ctx, std::optional<uint64_t> org,
                                           std::string_view category) const;
  // A project archive of `in.project_id`: the mapper's "record not found" for a project
  // missing from the organisation, kErrNothingToArchive when nothing is bindable.
  model::Archive CreateArchive(const Ctx& ctx, const ArchiveInput& in) const;
  // One archive per member of `in.member_ids` with bindable attachments; "record not
  // found" when a member is missing from the organisation.
  PersonnelArchiveResult CreatePersonnelArchives(const Ctx& ctx, const ArchiveInput& in) const;
  // One archive of the bindable attachments of the reports `in.report_ids`; "record not
  // found" when a report is missing from the organisation.
  AccountingArchiveResult CreateAccountingArchive(const Ctx& ctx, const ArchiveInput& in) const;
  // "record not found" without an organisation or such an archive.
  model::Archive FindArchive(const Ctx& ctx, std::optional<uint64_t> org, uint64_t id) const;
  std::vector<model::ArchiveDocument> FindArchiveDocuments(const Ctx& ctx,
                                                           std::optional<uint64_t> org,
                                                           uint64_t archive_id) const;
  // Deletes the organisation's archives among `ids` with their documents, then the files
  // nothing refers to any more (a failure there is only logged).
  void DeleteArchive(const Ctx& ctx, std::optional<uint64_t> org,
                     const std::vector<uint64_t>& ids) const;

 private:
  sql::DB& db_;
};

inline ArchiveCrud New(sql::DB& db) { return ArchiveCrud(db); }

// A column whose values are stored-file addresses; `column` is "file_url" unless named.
struct ReferringColumn {
  ReferringColumn(const char* t) : table(t) {}  // NOLINT: a table's file_url
  ReferringColumn(const char* t, const char* c) : table(t), column(c) {}
  std::string table;
  std::string column = "file_url";
};

// The file name of an address: trimmed, cut before its first "?" or "#", then its last
// path element ("/" and "\" both separate, a leading drive name dropped); empty for an
// empty element, "." or a bare separator.
std::string archiveFileName(std::string_view url);

// The addresses (in order, duplicates kept) whose file no row of the referring columns
// refers to, names compared regardless of ASCII letter case; addresses without a file
// name are kept too. Reads candidate rows with at most 200 LIKE conditions per query and
// column; the whole file name decides. Columns are program constants. Database errors
// are thrown before anything else.
std::vector<std::string> filterUnreferenced(const Ctx& ctx, sql::Executor& db,
                                            const std::vector<std::string>& urls,
                                            const std::vector<ReferringColumn>& tables);

// After attachments were deleted: removes their files unless an archive document still
// refers to a file of the same name (attachmentcrud::RemoveFiles; its error is thrown).
void RemoveUnarchivedFiles(const Ctx& ctx, sql::Executor& db, const std::vector<std::string>& urls);
// After archives were deleted, or a page snapshot was replaced: removes the files that no
// archive document, attachment, project document, material image or page snapshot refers
// to.
void RemoveOrphanFiles(const Ctx& ctx, sql::Executor& db, const std::vector<std::string>& urls);

}  // namespace tamrel::archivecrud

#pragma once
// Stored files shared between rows: an attachment's file may also be the file of the
// archive documents bound from it. After rows are deleted, a file goes only when no
// remaining row refers to it.
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::archivecrud {

// The file name of an address: trimmed, cut before its first "?" or "#", then its last
// path element ("/" and "\" both separate, a leading drive name dropped); empty for an
// empty element, "." or a bare separator.
std::string archiveFileName(std::string_view url);

// The addresses (in order, duplicates kept) whose file no row of `tables` refers to,
// names compared regardless of ASCII letter case; addresses without a file name are kept
// too. Reads `file_url` of candidate rows with at most 200 LIKE conditions per query.
// `tables` are program constants. Database errors are thrown before anything else.
std::vector<std::string> filterUnreferenced(const Ctx& ctx, sql::Executor& db,
                                            const std::vector<std::string>& urls,
                                            const std::vector<std::string>& tables);

// After attachments were deleted: removes their files unless an archive document still
// refers to a file of the same name (attachmentcrud::RemoveFiles; its error is thrown).
void RemoveUnarchivedFiles(const Ctx& ctx, sql::Executor& db, const std::vector<std::string>& urls);

}  // namespace tamrel::archivecrud

#include "internal/usecase/archivecrud/archivecrud.hpp"

#include <cctype>
#include <set>

#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::archivecrud {
namespace {

constexpr size_t kNamesPerQuery = 200;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string archiveFileName(std::string_view url) {
  std::string_view s = utils::TrimSpace(url);
  s = s.substr(0, s.find_first_of("?#"));
  const size_t cut = s.find_last_of("/\\");
  if (cut != std::string_view::npos) {
    s.remove_prefix(cut + 1);
  } else if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    s.remove_prefix(2);  // "C:name"
  }
  if (s.empty() || s == ".") return {};
  return std::string(s);
}

std::vector<std::string> filterUnreferenced(const Ctx& ctx, sql::Executor& db,
                                            const std::vector<std::string>& urls,
                                            const std::vector<std::string>& tables) {
  if (urls.empty()) return {};
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& u : urls) {
    std::string name = archiveFileName(u);
    if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
  }
  if (names.empty()) return urls;

  const sql::Dialect d = db.dialect();
  std::set<std::string> referred;  // lower-cased names
  for (const std::string& table : tables) {
    for (size_t at = 0; at < names.size(); at += kNamesPerQuery) {
      std::string sql =
          "SELECT " + d.QuoteIdent("file_url") + " FROM " + d.QuoteIdent(table) + " WHERE ";
      sql::Args args;
      for (size_t i = at; i < names.size() && i < at + kNamesPerQuery; ++i) {
        if (i > at) sql += " OR ";
        sql += "LOWER(" + d.QuoteIdent("file_url") + ") LIKE ? ESCAPE '!'";
        args.push_back(ucbase::LikeContains(names[i]));
      }
      for (const auto& row : db.Query(ctx, sql, args)) {
        if (row.IsNull(0)) continue;
        std::string name = archiveFileName(row.Text(0));
        if (!name.empty()) referred.insert(Lower(std::move(name)));
      }
    }
  }
  if (referred.empty()) return urls;
  std::vector<std::string> out;
  for (const auto& u : urls) {
    if (!referred.count(Lower(archiveFileName(u)))) out.push_back(u);
  }
  return out;
}

void RemoveUnarchivedFiles(const Ctx& ctx, sql::Executor& db,
                           const std::vector<std::string>& urls) {
  std::vector<std::string> unreferenced = filterUnreferenced(ctx, db, urls, {"archive_documents"});
  if (!unreferenced.empty()) attachmentcrud::RemoveFiles(unreferenced);
}

}  // namespace tamrel::archivecrud

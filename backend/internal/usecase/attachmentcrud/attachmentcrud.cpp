#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/model/attachment.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::attachmentcrud {

namespace {

orm::Query<model::Attachment> ownersQuery(const Ctx& ctx, sql::Executor& ex,
                                          std::string_view owner_type,
                                          const std::vector<uint64_t>& owner_ids, uint64_t org_id) {
  return orm::From<model::Attachment>(ctx, ex).Where(
      "owner_type = ? AND owner_id IN ? AND org_id = ?", std::string(owner_type), owner_ids, org_id);
}

}  // namespace

std::vector<model::Attachment> ListByOwners(const Ctx& ctx, sql::Executor& ex,
                                            std::string_view owner_type,
                                            const std::vector<uint64_t>& owner_ids, uint64_t org_id) {
  if (owner_ids.empty()) return {};
  return ownersQuery(ctx, ex, owner_type, owner_ids, org_id).Find();
}

std::string BindableDocumentFileType(std::string_view name, std::string_view file_url) {
  std::string_view s = utils::TrimSpace(file_url).empty() ? name : file_url;
  s = s.substr(0, s.find('?'));
  s = s.substr(0, s.find('#'));
  const size_t cut = s.find_last_of("./\\");
  if (cut == std::string_view::npos || s[cut] != '.') return {};
  std::string ext(s.substr(cut + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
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
  q.Delete();
  std::vector<std::string> out;
  for (auto& u : urls) {
    if (u && !utils::TrimSpace(*u).empty()) out.push_back(std::move(*u));
  }
  return out;
}

std::string StoredFileName(std::string_view file_url) {
  std::string_view s = utils::TrimSpace(file_url);
  const size_t cut = s.find_last_of("/\\");
  if (cut != std::string_view::npos) s.remove_prefix(cut + 1);
  if (s.empty() || s == "." || s == "..") return {};
  return std::string(s);
}

void RemoveFiles(const std::vector<std::string>& file_urls) {
  std::optional<Error> first;
  for (const std::string& url : file_urls) {
    const std::string name = StoredFileName(url);
    if (name.empty()) continue;
    const std::string path = std::string(kUploadsDir) + "/" + name;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    if (!first)
      first = Error(fmt::format("remove attachment file {}: {}", path, std::strerror(errno)));
  }
  if (first) throw *first;
}

}  // namespace tamrel::attachmentcrud

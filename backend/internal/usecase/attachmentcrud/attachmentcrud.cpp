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

std::vector<std::string> DeleteByOwnerTx(const Ctx& ctx, sql::Executor& tx,
                                         std::string_view owner_type,
                                         const std::vector<uint64_t>& owner_ids, uint64_t org_id) {
  if (owner_ids.empty()) return {};
  auto q =
      orm::From<model::Attachment>(ctx, tx).Where("owner_type = ? AND owner_id IN ? AND org_id = ?",
                                                  std::string(owner_type), owner_ids, org_id);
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

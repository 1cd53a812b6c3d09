/*
 * Indexes a table of entries by name in a sorted map and answers lookups from it. The map copies
 * the names but only views the bytes, so the data must outlive the tree. Folders are not stored;
 * they exist as name prefixes.
 */
#include "platform/embed/tree.hpp"

namespace tamrel::embed {

Tree::Tree(const Entry* entries) {
  for (const Entry* e = entries; e != nullptr && e->name != nullptr; ++e) {
    files_.emplace(e->name, std::string_view(reinterpret_cast<const char*>(e->data), e->size));
  }
}

std::optional<std::string_view> Tree::File(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool Tree::IsDir(std::string_view name) const {
  if (name.empty()) return true;
  std::string prefix(name);
  // The slash keeps "app" from matching "app.js".
  prefix += '/';
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> Tree::Files(std::string_view folder) const {
  std::vector<std::string> out;
  std::string prefix(folder);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    // Names sharing a prefix are adjacent in the sorted map, so the first mismatch ends the
    // search.
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->first);
  }
  return out;
}

}  // namespace tamrel::embed

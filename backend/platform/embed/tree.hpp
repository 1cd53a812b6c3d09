#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::embed {

// One file as laid out by the generated assembler table.
struct Entry {
  const char* name;
  const unsigned char* data;
  uint64_t size;
};

// A read-only tree of files addressed by clean relative names ("assets/app.js").
class Tree {
 public:
  // `entries` ends with an entry whose name is null.
  explicit Tree(const Entry* entries);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The bytes of a file, or nothing when `name` names no file.
  std::optional<std::string_view> File(std::string_view name) const;
  // True when `name` is a folder of the tree ("" is the root).
  bool IsDir(std::string_view name) const;
  // Names of the files directly or indirectly under `folder` ("" for all), sorted.
  std::vector<std::string> Files(std::string_view folder = "") const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace tamrel::embed

/*
 * Serves document templates embedded in the executable from a fixed table of group, category and
 * name. The first use builds one shared list from that table, and listing and reading by key both
 * work from it. Loading at start forces both the list and the blank document, so a missing file
 * throws there rather than during a request.
 */
#include "internal/onlyoffice/templates.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "platform/embed/trees.hpp"

namespace tamrel::onlyoffice {
namespace {

struct Entry {
  const char* group;
  const char* category;
  const char* name;
};

// The fixed order of the built-ins.
constexpr std::array<Entry, 7> kBuiltins = {{
    {"实施管理", "检测测试报告", "试制作业单"},
    {"实施管理", "检测测试报告", "试制记录表"},
    {"实施管理", "阶段性小结", "阶段性研发小结报告"},
    {"立项管理", "立项报告", "项目立项书"},
    {"立项管理", "项目变更", "研发项目变更申请表"},
    {"项目验收", "验收报告", "科研项目验收总结报告"},
    {"项目验收", "验收申请", "结题申请"},
}};

constexpr std::string_view kTemplateDir = "project_documents/";
constexpr std::string_view kBlankName = "blank.docx";

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text of whitespace alone becomes empty, which callers take as "all categories" or "the blank
  // document".
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<BuiltinProjectDocumentTemplate> Load() {
  std::vector<BuiltinProjectDocumentTemplate> out;
  for (const Entry& e : kBuiltins) {
    BuiltinProjectDocumentTemplate t;
    t.group = e.group;
    t.category = e.category;
    t.name = e.name;
    // The first entry gives "实施管理/检测测试报告/试制作业单.docx", looked up below project_documents/.
    t.key = fmt::format("{}/{}/{}.docx", e.group, e.category, e.name);
    auto file = embed::templates().File(std::string(kTemplateDir) + t.key);
    if (!file) {
      throw Error(fmt::format("builtin document template \"{}\": {}", t.key,
                              "file does not exist"));
    }
    // Only a view is kept, so the embedded bytes must outlive the list.
    t.data = *file;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

const std::vector<BuiltinProjectDocumentTemplate>& BuiltinTemplates() {
  // Initialised once, even with concurrent first calls; if Load throws, the next call tries again.
  static const std::vector<BuiltinProjectDocumentTemplate> all = Load();
  return all;
}

void LoadBuiltinTemplates() {
  BuiltinTemplates();
  BlankDocx();
}

std::vector<ProjectDocumentTemplate> ProjectDocumentTemplates(std::string_view category) {
  category = Trim(category);
  std::vector<ProjectDocumentTemplate> out;
  for (const auto& t : BuiltinTemplates()) {
    // Copying into the base type drops the data view, so the listing carries no file bytes.
    if (category.empty() || t.category == category) out.push_back(t);
  }
  // Strings compare by their UTF-8 bytes, so 实施管理 comes before 立项管理, then 项目验收.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.category != b.category) return a.category < b.category;
    return a.name < b.name;
  });
  return out;
}

std::string_view ReadProjectDocumentTemplate(std::string_view key) {
  key = Trim(key);
  if (key.empty()) return BlankDocx();
  for (const auto& t : BuiltinTemplates()) {
    // The key is only compared with loaded keys, never used as a path.
    if (t.key == key) return t.data;
  }
  throw Error(kErrTemplateNotFound);
}

std::string_view BlankDocx() {
  static const std::string_view blank = [] {
    auto file = embed::templates().File(kBlankName);
    if (!file) throw Error("builtin blank document: file does not exist");
    return *file;
  }();
  return blank;
}

}  // namespace tamrel::onlyoffice

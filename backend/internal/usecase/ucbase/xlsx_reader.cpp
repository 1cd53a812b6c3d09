#include "internal/usecase/ucbase/xlsx_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "internal/usecase/ucbase/xlsx_text.hpp"
#include "platform/xml/xml.hpp"
#include "platform/zip/zip.hpp"

namespace tamrel::ucbase {

using xlsxtext::TrimSpace;

namespace {

// The namespace of the relationship id on the workbook's sheet elements. The strict
// variant of the format uses another one, which is therefore not found.
constexpr std::string_view kRelationshipsNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

constexpr int kMaxColumns = 16384;  // A to XFD

using XLSXFiles = std::map<std::string, std::string, std::less<>>;

std::string SizeText(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} 字节", bytes);
}

// Unpacks every entry into memory, keyed by name, within the limits.
XLSXFiles ReadXLSXFiles(std::string_view file, const XLSXReadLimits& limits) {
  std::optional<zip::Archive> archive;
  try {
    archive.emplace(zip::Archive::Open(file));
  } catch (const Error& e) {
    throw Error::Wrap("读取 xlsx 文件失败", e);
  }
  uint64_t n = archive->EntryCount();
  if (n > limits.max_entries) {
    throw Error(fmt::format("xlsx 文件条目过多: 超过 {} 个", limits.max_entries));
  }
  XLSXFiles files;
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::string name = archive->EntryName(i);
    uint64_t remaining = limits.max_total_size - std::min(total, limits.max_total_size);
    uint64_t limit = std::min(limits.max_entry_size, remaining);
    std::string data;
    try {
      data = archive->Read(i, limit);
    } catch (const Error& e) {
      if (!errors::Is(e, zip::kErrEntryTooLarge)) throw;
      if (limit < limits.max_entry_size) {
        throw Error(fmt::format("xlsx 文件解压后过大: 总大小超过 {}", SizeText(limits.max_total_size)));
      }
      throw Error(fmt::format("xlsx 文件解压后过大: 条目[{}]超过 {}", name,
                              SizeText(limits.max_entry_size)));
    }
    total += data.size();
    files.insert_or_assign(std::move(name), std::move(data));
  }
  return files;
}

// Element positions that the part handlers below tell apart; everything else is kOther.
enum class Tag {
  kOther,
  kRoot,
  kSheets,
  kSheet,
  kRelationship,
  kSheetData,
  kRow,
  kCell,
  kValue,
  kInline,
  kInlineText,
  kRun,
  kRunText,
  kSharedItem,
  kSharedText,
};

// The value of the last attribute with this local name, in any namespace.
std::optional<std::string_view> Attr(std::span<const xml::Attribute> attrs, std::string_view local) {
  std::optional<std::string_view> v;
  for (const auto& a : attrs) {
    if (a.name.local == local) v = a.value;
  }
  return v;
}

// Parses `doc` with `handler`, turning a syntax error into "<context>: <xml error>".
void ParsePart(std::string_view doc, xml::Handler& handler, std::string_view context) {
  try {
    xml::Parse(doc, handler, kXLSXMaxDepth);
  } catch (const Error& e) {
    if (errors::Is(e, xml::kErrSyntax)) throw Error::Wrap(context, e);
    if (errors::Is(e, xml::kErrTooDeep)) {
      throw Error::Wrap(context, Error(fmt::format("元素嵌套超过 {} 层", kXLSXMaxDepth)));
    }
    throw;
  }
}

// A stack of tags driven by a transition function: the tag of a new element depends on
// its parent's tag and its own local name. An element of no interest (kOther) is skipped
// with everything inside it, counted by depth only: nothing is kept per skipped element.
class TagStack : public xml::Handler {
 protected:
  virtual Tag Child(Tag parent, std::string_view local) = 0;
  virtual void Opened(Tag tag, std::span<const xml::Attribute> attrs) {}
  virtual void Closed(Tag tag) {}
  virtual void Text(Tag tag, std::string_view text) {}

 private:
  void StartElement(const xml::Name& name, std::span<const xml::Attribute> attrs) final {
    if (skipped_ > 0) {
      ++skipped_;
      return;
    }
    Tag t = stack_.empty() ? Tag::kRoot : Child(stack_.back(), name.local);
    if (t == Tag::kOther) {
      skipped_ = 1;
      return;
    }
    stack_.push_back(t);
    Opened(t, attrs);
  }
  void EndElement(const xml::Name&) final {
    if (skipped_ > 0) {
      --skipped_;
      return;
    }
    Tag t = stack_.back();
    stack_.pop_back();
    Closed(t);
  }
  void CharacterData(std::string_view text) final {
    if (skipped_ == 0 && !stack_.empty()) Text(stack_.back(), text);
  }
  std::vector<Tag> stack_;  // the interesting elements: a handful deep
  size_t skipped_ = 0;      // open elements of skipped content
};

struct SheetEntry {
  std::string name;
  std::string rid;
};

class WorkbookHandler : public TagStack {
 public:
  std::vector<SheetEntry> sheets;

 private:
  Tag Child(Tag parent, std::string_view local) override {
    if (parent == Tag::kRoot && local == "sheets") return Tag::kSheets;
    if (parent == Tag::kSheets && local == "sheet") return Tag::kSheet;
    return Tag::kOther;
  }
  void Opened(Tag tag, std::span<const xml::Attribute> attrs) override {
    if (tag != Tag::kSheet) return;
    SheetEntry s;
    for (const auto& a : attrs) {
      if (a.name.local == "name") s.name = a.value;
      if (a.name.local == "id" && a.name.space == kRelationshipsNS) s.rid = a.value;
    }
    sheets.push_back(std::move(s));
  }
};

class RelationshipsHandler : public TagStack {
 public:
  std::unordered_map<std::string, std::string> targets;  // id to target

 private:
  Tag Child(Tag parent, std::string_view local) override {
    return parent == Tag::kRoot && local == "Relationship" ? Tag::kRelationship : Tag::kOther;
  }
  void Opened(Tag tag, std::span<const xml::Attribute> attrs) override {
    if (tag != Tag::kRelationship) return;
    targets.insert_or_assign(std::string(Attr(attrs, "Id").value_or("")),
                             std::string(Attr(attrs, "Target").value_or("")));
  }
};

// A slash-separated path with empty and "." elements removed and ".." applied; a ".."
// that has nothing left to remove is kept.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = std::min(p.find('/', start), p.size());
    std::string_view seg = p.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : parts) {
    if (!out.empty()) out.push_back('/');
    out += seg;
  }
  return out.empty() ? "." : out;
}

// The entry name of the first worksheet, found through the workbook's relationships.
std::string FirstWorksheetPath(const XLSXFiles& files) {
  auto wb = files.find("xl/workbook.xml");
  if (wb == files.end()) throw Error("xlsx 缺少 workbook.xml");
  auto rels = files.find("xl/_rels/workbook.xml.rels");
  if (rels == files.end()) throw Error("xlsx 缺少 workbook 关系文件");

  WorkbookHandler workbook;
  ParsePart(wb->second, workbook, "解析 workbook.xml 失败");
  if (workbook.sheets.empty()) throw Error("xlsx 中没有工作表");

  RelationshipsHandler relationships;
  ParsePart(rels->second, relationships, "解析 workbook 关系文件失败");
  auto it = relationships.targets.find(workbook.sheets.front().rid);
  if (it == relationships.targets.end() || it->second.empty()) throw Error("未找到首个工作表文件");

  std::string_view target = it->second;
  if (target.starts_with('/')) target.remove_prefix(1);
  std::string path = target.starts_with("xl/") ? std::string(target) : CleanPath("xl/" + std::string(target));
  if (!files.contains(path)) throw Error(fmt::format("工作表文件[{}]不存在", path));
  return path;
}

// The shared-string table, packed into one buffer: a table of many short strings would
// otherwise cost several times the size of the part.
class SharedStrings {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(pool_).substr(begin, ends_[i] - begin);
  }
  void Add(std::string_view s) {
    if (pool_.size() + s.size() > UINT32_MAX) throw Error("sharedStrings.xml 文本超过 4 GiB");
    pool_ += s;
    ends_.push_back(static_cast<uint32_t>(pool_.size()));
  }

 private:
  std::string pool_;
  // Four bytes an entry: a table of empty strings ("<si/>", five bytes each) stays
  // smaller than its part.
  std::vector<uint32_t> ends_;
};

class SharedStringsHandler : public TagStack {
 public:
  explicit SharedStringsHandler(SharedStrings& out) : out_(out) {}

 private:
  Tag Child(Tag parent, std::string_view local) override {
    if (parent == Tag::kRoot && local == "si") return Tag::kSharedItem;
    if (parent == Tag::kSharedItem && local == "t") return Tag::kSharedText;
    if (parent == Tag::kSharedItem && local == "r") return Tag::kRun;
    if (parent == Tag::kRun && local == "t") return Tag::kRunText;
    return Tag::kOther;  // phonetic hints (rPh) and properties are not text
  }
  void Opened(Tag tag, std::span<const xml::Attribute>) override {
    switch (tag) {
      case Tag::kSharedItem:
        t_.clear();
        runs_.clear();
        break;
      case Tag::kSharedText: t_.clear(); break;
      case Tag::kRun: run_.clear(); break;
      default: break;
    }
  }
  void Text(Tag tag, std::string_view text) override {
    if (tag == Tag::kSharedText) t_ += text;
    if (tag == Tag::kRunText) run_ += text;
  }
  void Closed(Tag tag) override {
    if (tag == Tag::kRun) runs_ += run_;
    if (tag == Tag::kSharedItem) out_.Add(!t_.empty() ? t_ : runs_);
  }
  SharedStrings& out_;
  std::string t_, run_, runs_;
};

SharedStrings ParseSharedStrings(const XLSXFiles& files) {
  SharedStrings table;
  auto it = files.find("xl/sharedStrings.xml");
  if (it == files.end() || it->second.empty()) return table;
  SharedStringsHandler handler(table);
  ParsePart(it->second, handler, "解析 sharedStrings.xml 失败");
  return table;
}

// A whole number: an optional sign and decimal digits, within 64 bits.
std::optional<int64_t> ParseIndex(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !(s.front() >= '0' && s.front() <= '9')) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (v > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

class WorksheetHandler : public TagStack {
 public:
  WorksheetHandler(const SharedStrings& shared, const XLSXReadLimits& limits)
      : shared_(shared), limits_(limits) {}
  std::vector<XLSXRow> rows;

 private:
  Tag Child(Tag parent, std::string_view local) override {
    switch (parent) {
      case Tag::kRoot: return local == "sheetData" ? Tag::kSheetData : Tag::kOther;
      case Tag::kSheetData: return local == "row" ? Tag::kRow : Tag::kOther;
      case Tag::kRow: return local == "c" ? Tag::kCell : Tag::kOther;
      case Tag::kCell:
        if (local == "v") return Tag::kValue;
        return local == "is" ? Tag::kInline : Tag::kOther;
      case Tag::kInline:
        if (local == "t") return Tag::kInlineText;
        return local == "r" ? Tag::kRun : Tag::kOther;
      case Tag::kRun: return local == "t" ? Tag::kRunText : Tag::kOther;
      default: return Tag::kOther;
    }
  }

  void Opened(Tag tag, std::span<const xml::Attribute> attrs) override {
    switch (tag) {
      case Tag::kRow: {
        if (rows.size() >= limits_.max_rows) {
          throw Error(fmt::format("工作表行数超过上限 {} 行", limits_.max_rows));
        }
        row_.clear();
        // A row without a readable number follows the one before it.
        auto r = ParseIndex(TrimSpace(Attr(attrs, "r").value_or("")));
        row_.number = r && *r > 0 ? *r : number_ + 1;
        number_ = row_.number;
        break;
      }
      case Tag::kCell:
        ref_ = Attr(attrs, "r").value_or("");
        type_ = Attr(attrs, "t").value_or("");
        v_.clear();
        is_t_.clear();
        runs_.clear();
        break;
      case Tag::kValue: v_.clear(); break;
      case Tag::kInlineText: is_t_.clear(); break;
      case Tag::kRun: run_.clear(); break;
      case Tag::kRunText: run_.clear(); break;
      default: break;
    }
  }

  void Text(Tag tag, std::string_view text) override {
    switch (tag) {
      case Tag::kValue: v_ += text; break;
      case Tag::kInlineText: is_t_ += text; break;
      case Tag::kRunText: run_ += text; break;
      default: break;
    }
  }

  void Closed(Tag tag) override {
    switch (tag) {
      case Tag::kRun: runs_ += run_; break;
      case Tag::kCell: Place(CellColumnIndex(ref_), CellText()); break;
      case Tag::kRow:
        if (row_.empty()) Grow(1);  // a row without cells is one empty text
        cells_ += row_.size();
        rows.push_back(std::move(row_));
        row_ = {};
        break;
      default: break;
    }
  }

  std::string_view InlineText() const { return !is_t_.empty() ? is_t_ : runs_; }

  std::string_view CellText() const {
    if (type_ == "s") {
      auto i = ParseIndex(TrimSpace(v_));
      if (!i || *i < 0 || static_cast<uint64_t>(*i) >= shared_.size()) return {};
      return shared_[static_cast<size_t>(*i)];
    }
    if (type_ == "inlineStr") return InlineText();
    if (!TrimSpace(v_).empty()) return v_;
    return InlineText();
  }

  void Grow(size_t width) {
    if (cells_ + width > limits_.max_cells) {
      throw Error(fmt::format("工作表单元格数超过上限 {} 个", limits_.max_cells));
    }
    row_.resize(width);
  }

  void Place(int index, std::string_view text) {
    auto i = static_cast<size_t>(index);
    if (i >= row_.size()) Grow(i + 1);
    std::string_view trimmed = TrimSpace(text);
    text_bytes_ += trimmed.size();
    if (text_bytes_ > limits_.max_text_bytes) {
      throw Error(fmt::format("工作表文本超过上限 {}", SizeText(limits_.max_text_bytes)));
    }
    row_[i] = trimmed;  // a later cell of the same column wins
  }

  const SharedStrings& shared_;
  const XLSXReadLimits& limits_;
  uint64_t cells_ = 0;       // widths of the finished rows
  uint64_t text_bytes_ = 0;  // texts placed so far, overwritten ones included
  int64_t number_ = 0;       // of the last row
  XLSXRow row_;
  std::string ref_, type_, v_, is_t_, run_, runs_;
};

std::vector<XLSXRow> ParseWorksheet(std::string_view part, const SharedStrings& shared,
                                    const XLSXReadLimits& limits) {
  WorksheetHandler handler(shared, limits);
  ParsePart(part, handler, "解析工作表失败");
  return std::move(handler.rows);
}

}  // namespace

int CellColumnIndex(std::string_view ref) {
  std::string_view r = TrimSpace(ref);
  int n = 0;
  for (char c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    n = n * 26 + (c - 'A' + 1);
    if (n > kMaxColumns) {
      // Everything read so far is a letter; show a short, safe prefix of the reference.
      size_t shown = 0;
      while (shown < r.size() && shown < 16 && std::isalnum(static_cast<unsigned char>(r[shown]))) ++shown;
      std::string text(r.substr(0, shown));
      if (shown < r.size()) text += "...";
      throw Error(fmt::format("单元格引用[{}]超出最大列 XFD", text));
    }
  }
  return n == 0 ? 0 : n - 1;
}

std::vector<XLSXRow> ParseXLSXFirstSheet(std::string_view file, const XLSXReadLimits& limits) {
  WorkBudget::Slot turn = (limits.budget != nullptr ? *limits.budget : SpreadsheetBudget()).Acquire();
  XLSXFiles files = ReadXLSXFiles(file, limits);
  std::string path = FirstWorksheetPath(files);
  // Only the sheet and its strings are needed from here on; the rest goes at once.
  std::erase_if(files, [&](const auto& f) { return f.first != path && f.first != "xl/sharedStrings.xml"; });
  SharedStrings shared = ParseSharedStrings(files);
  if (path != "xl/sharedStrings.xml") files.erase("xl/sharedStrings.xml");
  return ParseWorksheet(files.find(path)->second, shared, limits);
}

int64_t RowNumber(const std::vector<XLSXRow>& rows, size_t i) {
  return rows[i].number > 0 ? rows[i].number : static_cast<int64_t>(i) + 1;
}

std::string RowValue(const XLSXRow& row, const HeaderIndex& header_index, std::string_view header) {
  if (header.empty()) return {};
  auto it = header_index.find(header);
  if (it == header_index.end() || it->second < 0 || static_cast<size_t>(it->second) >= row.size()) {
    return {};
  }
  return std::string(TrimSpace(row[static_cast<size_t>(it->second)]));
}

decimal::Decimal ParseDecimal(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ',') s.push_back(c);
  }
  std::string_view t = TrimSpace(s);
  if (t.empty()) return {};
  return decimal::Decimal::TryParse(t).value_or(decimal::Decimal());
}

decimal::Decimal ParseAmount(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return {};
  bool negative = false;
  auto enclosed = [&](std::string_view open, std::string_view close) {
    if (s.size() >= open.size() + close.size() && s.starts_with(open) && s.ends_with(close)) {
      s = TrimSpace(s.substr(open.size(), s.size() - open.size() - close.size()));
      negative = true;
      return true;
    }
    return false;
  };
  if (!enclosed("(", ")")) enclosed("（", "）");
  if (s.ends_with('-')) {
    s = TrimSpace(s.substr(0, s.size() - 1));
    negative = true;
  }
  if (s.starts_with('+')) s.remove_prefix(1);
  for (bool more = true; more;) {
    more = false;
    for (std::string_view sign : {std::string_view("¥"), std::string_view("￥"), std::string_view("$")}) {
      if (s.starts_with(sign)) {
        s.remove_prefix(sign.size());
        more = true;
      }
    }
  }
  decimal::Decimal d = ParseDecimal(TrimSpace(s));
  return negative ? -d : d;
}

}  // namespace tamrel::ucbase

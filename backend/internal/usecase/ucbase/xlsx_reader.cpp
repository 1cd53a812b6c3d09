#include "internal/usecase/ucbase/xlsx_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>

#include "internal/logger/logger.hpp"
#include "internal/usecase/ucbase/validation.hpp"
#include "internal/usecase/ucbase/xlsx_text.hpp"
#include "internal/utils/text.hpp"
#include "platform/base/stream.hpp"
#include "platform/xml/refusal.hpp"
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
constexpr int64_t kMaxRows = 1048576;  // the format's last row

constexpr std::string_view kOpenFailed = "读取 xlsx 文件失败";
// What libzip cannot open: no zip at all (a text or CSV file, an old .xls) or one too
// damaged to list. Its own texts are English and name no remedy.
constexpr std::string_view kNotWorkbook =
    "文件不是有效的 xlsx 格式或已损坏，请另存为 .xlsx 后重新导入";

// A part that is not well-formed XML. expat's words (line, column, what it met) mean
// nothing to the user, who never sees the markup: they go to the log.
constexpr std::string_view kNotXml =
    "内容不是有效的 XML，文件可能已损坏，请另存为 .xlsx 后重新导入";

// The characters of a name from the file (an entry, a path) that a message repeats.
constexpr size_t kMaxShownChars = 200;

// A name from the file as a message shows it: at most kMaxShownChars characters, then
// "..." when it was longer.
std::string Shown(std::string_view name) {
  size_t at = 0;
  for (size_t n = 0; at < name.size() && n < kMaxShownChars; ++n) at += xlsxtext::DecodeRune(name.substr(at)).len;
  std::string out(name.substr(0, at));
  if (at < name.size()) out += "...";
  return out;
}

std::string SizeText(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} 字节", bytes);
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

// The archive of the file, read one part at a time: each part is unpacked piece by piece
// straight into its XML handler, so no part is ever held whole, and only the parts the
// reader needs are unpacked at all.
class Package {
 public:
  Package(std::string_view file, const XLSXReadLimits& limits) : limits_(limits) {
    if (zip::IsEncryptedOfficeFile(file)) throw Error::Wrap(kOpenFailed, Error(std::string(zip::kEncryptedOfficeFileText)));
    try {
      archive_.emplace(zip::Archive::Open(file));
    } catch (const Error&) {
      throw Error::Wrap(kOpenFailed, Error(std::string(kNotWorkbook)));
    }
    uint64_t n = archive_->EntryCount();
    if (n > limits.max_entries) {
      throw Error(fmt::format("xlsx 文件条目过多: 超过 {} 个", limits.max_entries));
    }
    // The later entry of a name counts.
    for (uint64_t i = 0; i < n; ++i) index_.insert_or_assign(archive_->EntryName(i), i);
  }

  bool Contains(std::string_view name) const { return index_.find(name) != index_.end(); }

  // Parses the entry with `handler` as it unpacks. What the markup or the handler refuses
  // is told as "<context>: <reason>" (in Chinese; expat's own words go to the log), but
  // only once the entry has unpacked whole and its checksum holds: an entry whose data
  // is damaged unpacks to garbage that the parser refuses long before the checksum is
  // reached, and then the damaged entry is what the user must hear of. An empty entry is
  // parsed only when `empty_is_document` (then expat calls it malformed); otherwise it
  // is skipped. False when it was skipped.
  bool Parse(std::string_view name, xml::Handler& handler, std::string_view context,
             bool empty_is_document = true) {
    uint64_t index = index_.find(name)->second;
    uint64_t remaining = limits_.max_total_size - std::min(unpacked_, limits_.max_total_size);
    uint64_t limit = std::min(limits_.max_entry_size, remaining);
    struct Feed : io::Writer {
      explicit Feed(xml::Handler& handler) : parser(handler, kXLSXMaxDepth, kXLSXMaxMarkup) {}
      void Write(std::string_view piece) override {
        if (refused) return;  // the rest is only unpacked, for its checksum
        try {
          parser.Feed(piece);
        } catch (const Error&) {
          refused = std::current_exception();
        }
      }
      xml::Parser parser;
      std::exception_ptr refused;  // what the markup or its handler refused
    } feed(handler);
    try {
      archive_->Copy(index, limit, feed);
    } catch (const Error& e) {
      if (errors::Is(e, zip::kErrEntryTooLarge)) {
        // Too large to check after a refusal: the refusal stands.
        if (feed.refused) Refuse(name, context, feed.refused);
        if (limit < limits_.max_entry_size) {
          throw Error(
              fmt::format("xlsx 文件解压后过大: 总大小超过 {}", SizeText(limits_.max_total_size)));
        }
        throw Error(fmt::format("xlsx 文件解压后过大: 条目[{}]超过 {}", Shown(name),
                                SizeText(limits_.max_entry_size)));
      }
      if (errors::Is(e, zip::kErrEncrypted)) throw Error::Wrap(kOpenFailed, Error(std::string(zip::kEncryptedOfficeFileText)));
      // libzip's own failure to unpack (a wrong CRC, broken compressed data), whose words
      // are English.
      throw Error::Wrap(kOpenFailed, Error(fmt::format("条目[{}]已损坏，无法解压", Shown(name))));
    }
    if (feed.refused) Refuse(name, context, feed.refused);
    unpacked_ += feed.parser.fed();
    if (feed.parser.fed() == 0 && !empty_is_document) return false;
    try {
      feed.parser.Finish();
    } catch (const Error&) {
      Refuse(name, context, std::current_exception());
    }
    return true;
  }

 private:
  // Throws what parsing the entry `name` refused, as the user is to read it.
  [[noreturn]] static void Refuse(std::string_view name, std::string_view context,
                                  const std::exception_ptr& refused) {
    try {
      std::rethrow_exception(refused);
    } catch (const Error& e) {
      if (errors::Is(e, xml::kErrSyntax)) {
        logger::L().Info("workbook part is not well-formed XML",
                         {{"part", Shown(name)}, logger::Err(e)});
        throw Error::Wrap(context, Error(xml::kErrSyntax, std::string(kNotXml)));
      }
      if (auto refusal = xml::BoundRefusal(e, kXLSXMaxDepth, kXLSXMaxMarkup)) {
        throw Error::Wrap(context, Error(*refusal));
      }
      throw;
    }
  }

  const XLSXReadLimits& limits_;
  std::optional<zip::Archive> archive_;
  std::map<std::string, uint64_t, std::less<>> index_;  // entry name to index
  uint64_t unpacked_ = 0;                               // bytes of the parts read so far
};

// A cell's or string's text as it is parsed, held only up to kMaxCellChars characters:
// past that it is dropped and only marked too long.
struct CappedText {
  std::string text;
  size_t chars = 0;
  bool too_long = false;

  void Clear() {
    text.clear();
    chars = 0;
    too_long = false;
  }
  void Append(std::string_view piece) {
    if (too_long) return;
    // expat hands text over in whole characters, so pieces can be counted alone.
    size_t n = utils::RuneCount(piece);
    if (chars + n > kMaxCellChars) {
      too_long = true;
      text.clear();
      return;
    }
    chars += n;
    text += piece;
  }
  void Append(const CappedText& other) {
    if (other.too_long) {
      too_long = true;
      text.clear();
    } else {
      Append(other.text);
    }
  }
  // Nothing at all: no text and not too long.
  bool Blank() const { return !too_long && text.empty(); }
};

// The text of a string element (a shared string's or an inline string's t), with the
// format's escapes decoded as it arrives: "_x000D_" is a carriage return, "_x005F_" an
// underscore (spreadsheet programs write a control character, which XML cannot carry,
// that way). The length rule counts the decoded text. An escape of a character that text
// cannot hold (U+0000, half a surrogate pair) is kept as it stands.
class EscapedText : public CappedText {
 public:
  void Clear() {
    CappedText::Clear();
    pending_.clear();
  }
  void Feed(std::string_view piece) {
    if (too_long) return;
    if (pending_.empty()) {
      Decode(piece, false);
    } else {
      std::string joined = std::move(pending_);
      pending_.clear();
      joined += piece;
      Decode(joined, false);
    }
  }
  // The element ended: what was held back as a possible escape is plain text.
  void End() {
    std::string rest = std::move(pending_);
    pending_.clear();
    if (!too_long) Decode(rest, true);
  }

 private:
  void Decode(std::string_view s, bool last) {
    while (!s.empty() && !too_long) {
      size_t u = s.find('_');
      if (u == std::string_view::npos) {
        Append(s);
        return;
      }
      Append(s.substr(0, u));
      s.remove_prefix(u);
      char16_t unit = 0;
      xlsxtext::EscapeMatch m = xlsxtext::MatchEscape(s, &unit);
      if (m == xlsxtext::EscapeMatch::kPartial && !last) {
        pending_ = s;  // fewer than seven bytes: the rest may come with the next piece
        return;
      }
      if (m != xlsxtext::EscapeMatch::kYes) {
        Append(s.substr(0, 1));
        s.remove_prefix(1);
        continue;
      }
      size_t len = xlsxtext::kEscapeLen;
      char32_t cp = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        char16_t low = 0;
        xlsxtext::EscapeMatch m2 = xlsxtext::MatchEscape(s.substr(len), &low);
        if (m2 == xlsxtext::EscapeMatch::kPartial && !last) {
          pending_ = s;
          return;
        }
        if (m2 == xlsxtext::EscapeMatch::kYes && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
          len *= 2;
        }
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        Append(s.substr(0, len));  // kept as written
      } else {
        std::string one;
        xlsxtext::AppendRune(one, cp);
        Append(one);
      }
      s.remove_prefix(len);
    }
  }
  // The end of the text so far when it may begin an escape: at most thirteen bytes.
  std::string pending_;
};

// A text to place in a row: the text, or nothing and the mark.
struct CellValue {
  std::string_view text;
  bool too_long = false;
};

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
std::string FirstWorksheetPath(Package& files) {
  if (!files.Contains("xl/workbook.xml")) throw Error("xlsx 缺少 workbook.xml");
  if (!files.Contains("xl/_rels/workbook.xml.rels")) throw Error("xlsx 缺少 workbook 关系文件");

  WorkbookHandler workbook;
  files.Parse("xl/workbook.xml", workbook, "解析 workbook.xml 失败");
  if (workbook.sheets.empty()) throw Error("xlsx 中没有工作表");

  RelationshipsHandler relationships;
  files.Parse("xl/_rels/workbook.xml.rels", relationships, "解析 workbook 关系文件失败");
  auto it = relationships.targets.find(workbook.sheets.front().rid);
  if (it == relationships.targets.end() || it->second.empty()) throw Error("未找到首个工作表文件");

  std::string_view target = it->second;
  if (target.starts_with('/')) target.remove_prefix(1);
  std::string path = target.starts_with("xl/") ? std::string(target) : CleanPath("xl/" + std::string(target));
  if (!files.Contains(path)) throw Error(fmt::format("工作表文件[{}]不存在", Shown(path)));
  return path;
}

// The shared-string table, packed into one buffer: a table of many short strings would
// otherwise cost several times the size of the part.
class SharedStrings {
 public:
  size_t size() const { return ends_.size(); }
  CellValue operator[](size_t i) const {
    if (std::binary_search(too_long_.begin(), too_long_.end(), static_cast<uint32_t>(i))) {
      return {{}, true};
    }
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {std::string_view(pool_).substr(begin, ends_[i] - begin)};
  }
  explicit SharedStrings(uint64_t max_entries) : max_entries_(max_entries) {}
  void Add(const CappedText& s) {
    if (pool_.size() + s.text.size() > UINT32_MAX) throw Error("sharedStrings.xml 文本超过 4 GiB");
    if (ends_.size() >= std::min<uint64_t>(max_entries_, UINT32_MAX)) {
      throw Error(fmt::format("sharedStrings.xml 条目数超过上限 {} 个", max_entries_));
    }
    if (s.too_long) too_long_.push_back(static_cast<uint32_t>(ends_.size()));
    pool_ += s.text;
    ends_.push_back(static_cast<uint32_t>(pool_.size()));
  }

 private:
  std::string pool_;
  // Four bytes an entry: a table of empty strings ("<si/>", five bytes each) stays
  // smaller than its part. Held in blocks, so that growing never holds the old copy and
  // the new at once.
  std::deque<uint32_t> ends_;
  // The entries too long to hold (kept empty), ascending: a string that no cell uses
  // then costs nothing, and one that a cell uses is refused with that cell's place.
  std::vector<uint32_t> too_long_;
  uint64_t max_entries_;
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
        t_.Clear();
        runs_.Clear();
        break;
      case Tag::kSharedText: t_.Clear(); break;
      case Tag::kRun: run_.Clear(); break;
      default: break;
    }
  }
  void Text(Tag tag, std::string_view text) override {
    if (tag == Tag::kSharedText) t_.Feed(text);
    if (tag == Tag::kRunText) run_.Feed(text);
  }
  void Closed(Tag tag) override {
    if (tag == Tag::kSharedText) t_.End();
    if (tag == Tag::kRunText) run_.End();
    if (tag == Tag::kRun) runs_.Append(run_);
    if (tag == Tag::kSharedItem) out_.Add(!t_.Blank() ? t_ : runs_);
  }
  SharedStrings& out_;
  EscapedText t_, run_;
  CappedText runs_;
};

SharedStrings ParseSharedStrings(Package& files, const XLSXReadLimits& limits) {
  SharedStrings table(limits.max_shared_strings);
  if (!files.Contains("xl/sharedStrings.xml")) return table;
  SharedStringsHandler handler(table);
  files.Parse("xl/sharedStrings.xml", handler, "解析 sharedStrings.xml 失败", false);
  return table;
}

// A reference from the file as a message shows it: its first letters and digits, at most
// sixteen, then "..." when there is more.
std::string ShortRef(std::string_view r) {
  size_t shown = 0;
  while (shown < r.size() && shown < 16 && std::isalnum(static_cast<unsigned char>(r[shown]))) ++shown;
  std::string text(r.substr(0, shown));
  if (shown < r.size()) text += "...";
  return text;
}

// Whether `digits` is a row number (decimal digits, an optional "+") past the format's
// last row, however many digits it has.
bool BeyondLastRow(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  size_t zeros = digits.find_first_not_of('0');
  if (zeros == std::string_view::npos) return false;
  digits.remove_prefix(zeros);
  if (digits.size() > 7) return true;
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v > kMaxRows;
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
        // A row without a readable number follows the one before it. A number past the
        // format's last row, stated or so reached, makes the file malformed.
        std::string_view given = TrimSpace(Attr(attrs, "r").value_or(""));
        if (BeyondLastRow(given)) {
          throw Error(fmt::format("行号[{}]超出最大行 {}", ShortRef(given), kMaxRows));
        }
        auto r = ParseIndex(given);
        row_.number = r && *r > 0 ? *r : number_ + 1;
        if (row_.number > kMaxRows) {
          throw Error(fmt::format("行号[{}]超出最大行 {}", row_.number, kMaxRows));
        }
        number_ = row_.number;
        break;
      }
      case Tag::kCell:
        ref_ = Attr(attrs, "r").value_or("");
        type_ = Attr(attrs, "t").value_or("");
        v_.Clear();
        is_t_.Clear();
        runs_.Clear();
        break;
      case Tag::kValue: v_.Clear(); break;
      case Tag::kInlineText: is_t_.Clear(); break;
      case Tag::kRun: run_.Clear(); break;
      case Tag::kRunText: run_.Clear(); break;
      default: break;
    }
  }

  void Text(Tag tag, std::string_view text) override {
    switch (tag) {
      case Tag::kValue: v_.Append(text); break;
      case Tag::kInlineText: is_t_.Feed(text); break;
      case Tag::kRunText: run_.Feed(text); break;
      default: break;
    }
  }

  void Closed(Tag tag) override {
    switch (tag) {
      case Tag::kInlineText: is_t_.End(); break;
      case Tag::kRunText: run_.End(); break;
      case Tag::kRun: runs_.Append(run_); break;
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

  static CellValue Value(const CappedText& t) { return {t.text, t.too_long}; }

  CellValue InlineText() const { return Value(!is_t_.Blank() ? is_t_ : runs_); }

  CellValue CellText() const {
    if (type_ == "s") {
      // A value too long for a number is no index either.
      auto i = v_.too_long ? std::nullopt : ParseIndex(TrimSpace(v_.text));
      if (!i || *i < 0 || static_cast<uint64_t>(*i) >= shared_.size()) return {};
      return shared_[static_cast<size_t>(*i)];
    }
    if (type_ == "inlineStr") return InlineText();
    if (v_.too_long || !TrimSpace(v_.text).empty()) return Value(v_);
    return InlineText();
  }

  void Grow(size_t width) {
    if (cells_ + width > limits_.max_cells) {
      throw Error(fmt::format("工作表单元格数超过上限 {} 个", limits_.max_cells));
    }
    row_.resize(width);
  }

  void Place(int index, CellValue value) {
    auto i = static_cast<size_t>(index);
    if (i >= row_.size()) Grow(i + 1);
    if (value.too_long) {
      row_.MarkTooLong(index);
      return;
    }
    std::erase(row_.too_long, index);  // a later cell of the same column wins
    std::string_view trimmed = TrimSpace(value.text);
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
  std::string ref_, type_;
  CappedText v_, runs_;  // a value is a number, an index or a formula's result: no escapes
  EscapedText is_t_, run_;
};

std::vector<XLSXRow> ParseWorksheet(Package& files, const std::string& path,
                                    const SharedStrings& shared, const XLSXReadLimits& limits) {
  WorksheetHandler handler(shared, limits);
  files.Parse(path, handler, "解析工作表失败");
  return std::move(handler.rows);
}

}  // namespace

int CellColumnIndex(std::string_view ref) {
  std::string_view r = TrimSpace(ref);
  int n = 0;
  size_t letters = 0;
  for (char c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    ++letters;
    n = n * 26 + (c - 'A' + 1);
    if (n > kMaxColumns) throw Error(fmt::format("单元格引用[{}]超出最大列 XFD", ShortRef(r)));
  }
  if (BeyondLastRow(r.substr(letters))) {
    throw Error(fmt::format("单元格引用[{}]超出最大行 {}", ShortRef(r), kMaxRows));
  }
  return n == 0 ? 0 : n - 1;
}

std::vector<XLSXRow> ParseXLSXFirstSheet(std::string_view file, const XLSXReadLimits& limits) {
  WorkBudget::Slot turn = (limits.budget != nullptr ? *limits.budget : SpreadsheetBudget()).Acquire();
  try {
    Package files(file, limits);
    std::string path = FirstWorksheetPath(files);
    SharedStrings shared = ParseSharedStrings(files, limits);
    return ParseWorksheet(files, path, shared, limits);
  } catch (const Error& e) {
    // Whatever stops the reader but a busy server is the uploaded file's: the user's to
    // mend, so every import answers it as rejected input with the same text.
    if (errors::Is(e, kErrServerBusy) || errors::Is(e, kErrValidation)) throw;
    throw ValidationError(e.message());
  }
}

void XLSXRow::MarkTooLong(int column) {
  auto i = static_cast<size_t>(column);
  if (i < size()) {
    (*this)[i].clear();
    (*this)[i].shrink_to_fit();
  }
  if (std::find(too_long.begin(), too_long.end(), column) == too_long.end()) {
    too_long.push_back(column);
  }
}

std::optional<TooLongCell> FindTooLongCell(const std::vector<XLSXRow>& rows) {
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].too_long.empty()) continue;
    int column = *std::min_element(rows[r].too_long.begin(), rows[r].too_long.end());
    std::string heading;
    const XLSXRow& header = rows.front();
    auto c = static_cast<size_t>(column);
    const auto& marks = header.too_long;
    if (r > 0 && c < header.size() && std::find(marks.begin(), marks.end(), column) == marks.end()) {
      heading = TrimSpace(header[c]);
    }
    if (heading.empty()) {
      xlsxtext::AppendColumn(heading, c);
      heading += "列";
    }
    const int64_t row = RowNumber(rows, r);
    return TooLongCell{row, fmt::format("第{}行{}超过 {} 个字符，不能导入", row, heading, kMaxCellChars)};
  }
  return std::nullopt;
}

void RefuseTooLongCells(const std::vector<XLSXRow>& rows) {
  if (auto cell = FindTooLongCell(rows)) throw ValidationError(std::move(cell->message));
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

namespace {

std::optional<decimal::Decimal> tryParseDecimal(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ',') s.push_back(c);
  }
  std::string_view t = TrimSpace(s);
  if (t.empty()) return decimal::Decimal();
  return decimal::Decimal::TryParse(t);
}

}  // namespace

decimal::Decimal ParseDecimal(std::string_view text) {
  return tryParseDecimal(text).value_or(decimal::Decimal());
}

decimal::Decimal ParseAmount(std::string_view text) {
  return TryParseAmount(text).value_or(decimal::Decimal());
}

std::optional<decimal::Decimal> TryParseAmount(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return decimal::Decimal();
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
  std::optional<decimal::Decimal> d = tryParseDecimal(TrimSpace(s));
  if (!d) return std::nullopt;
  return negative ? -*d : *d;
}

}  // namespace tamrel::ucbase

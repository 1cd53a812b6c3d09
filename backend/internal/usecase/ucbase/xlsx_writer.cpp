#include "internal/usecase/ucbase/xlsx_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/usecase/ucbase/xlsx_text.hpp"
#include "platform/zip/zip.hpp"

namespace tamrel::ucbase {

namespace {

constexpr std::string_view kXMLHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

constexpr std::string_view kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "</Types>";

constexpr std::string_view kRootRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>"
    "</Relationships>";

constexpr std::string_view kWorkbookStart =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"";
constexpr std::string_view kWorkbookEnd = "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";

constexpr std::string_view kWorkbookRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "</Relationships>";

constexpr std::string_view kWorksheetStart =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
constexpr std::string_view kWorksheetEnd = "</worksheet>";

// Appends `s` escaped for XML text and attribute values: & < > " ' and tab, line feed
// and carriage return as references; U+FFFE, U+FFFF and bytes that are not UTF-8 as
// U+FFFD. Other control characters cannot stand in XML at all: in a cell's text
// (`cell_text`) they are written as the format's escape "_xHHHH_", which spreadsheet
// programs and our reader turn back into the character, and an underscore that would
// begin such an escape as "_x005F_" so that the text reads back as it is; in a sheet
// name they are dropped.
void AppendEscaped(std::string& out, std::string_view s, bool cell_text) {
  while (!s.empty()) {
    xlsxtext::Rune r = xlsxtext::DecodeRune(s);
    std::string_view raw = s.substr(0, r.len);
    char16_t unit;
    if (cell_text && r.cp == '_' && xlsxtext::MatchEscape(s, &unit) == xlsxtext::EscapeMatch::kYes) {
      out += "_x005F";  // the "_" that follows stays the escape's end
    }
    s.remove_prefix(r.len);
    switch (r.cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      case 0xFFFE:
      case 0xFFFF: out += "\uFFFD"; continue;
      default: break;
    }
    if (r.cp < 0x20) {
      if (cell_text && r.cp != 0) out += fmt::format("_x{:04X}_", static_cast<unsigned>(r.cp));
      continue;
    }
    if (r.cp == 0xFFFD && r.len == 1) {
      out += "\uFFFD";  // a byte that is not UTF-8
    } else {
      out += raw;
    }
  }
}

bool IsSheetNameForbidden(char32_t c) {
  return c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']';
}

// The sheet name as the workbook may carry it (before escaping).
std::string SanitizeSheetName(std::string_view name) {
  std::string_view s = xlsxtext::TrimSpace(name);
  std::string out;
  int count = 0;
  while (!s.empty() && count < 31) {
    xlsxtext::Rune r = xlsxtext::DecodeRune(s);
    if (IsSheetNameForbidden(r.cp)) {
      out.push_back('-');
    } else if (r.cp == 0xFFFD && r.len == 1) {
      out += "\uFFFD";  // a stray byte counts as one character
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
    ++count;
  }
  return out.empty() ? "Sheet1" : out;
}

std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";  // also -0
  char buf[400];           // the longest fixed form of a double is 309 + 17 digits
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Appends one row of the sheet part (row number `n`, from 1).
void AppendRow(std::string& out, uint64_t n, std::span<const XLSXCell> row) {
  char num[24];
  auto rn = std::to_chars(num, num + sizeof num, n);
  std::string_view row_number(num, rn.ptr - num);
  out += "<row r=\"";
  out += row_number;
  out += "\">";
  for (size_t j = 0; j < row.size(); ++j) {
    const XLSXCell& cell = row[j];
    out += "<c r=\"";
    xlsxtext::AppendColumn(out, j);
    out += row_number;
    out += '"';
    if (cell.number && std::isfinite(*cell.number)) {
      out += "><v>";
      out += NumberText(*cell.number);
      out += "</v></c>";
      continue;
    }
    // A NaN or an infinity has no number form in a sheet: it is written as its text.
    std::string non_finite;
    std::string_view text = cell.text;
    if (cell.number) text = non_finite = NumberText(*cell.number);
    if (text.empty()) {
      out += "/>";
      continue;
    }
    out += " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
    AppendEscaped(out, text, true);
    out += "</t></is></c>";
  }
  out += "</row>";
}

std::string Part(std::string_view body) {
  std::string s;
  s.reserve(kXMLHeader.size() + body.size());
  s += kXMLHeader;
  s += body;
  return s;
}

constexpr const char* kSheetEntry = "xl/worksheets/sheet1.xml";
// The sheet's text goes to the archive in pieces of about this size.
constexpr size_t kSheetPiece = 64 * 1024;

}  // namespace

XLSXCell XLSXNumber(double v) { return XLSXCell{NumberText(v), v}; }

XLSXCell XLSXDecimal(const decimal::Decimal& d) { return XLSXCell{d.ToString(), d.ToDouble()}; }

struct XLSXSheetWriter::Impl {
  explicit Impl(io::Writer& out) : zip(out) {}
  zip::StreamWriter zip;
  io::Writer* sheet = nullptr;
  std::string pending;  // sheet text not yet handed to the archive
  uint64_t rows = 0;
  bool finished = false;

  // Hands the pending text on; a failure names the sheet's entry.
  void Flush() {
    try {
      sheet->Write(pending);
    } catch (const Error& err) {
      throw Error::Wrap(fmt::format("写入 xlsx 条目[{}]失败", kSheetEntry), err);
    }
    pending.clear();
  }
};

XLSXSheetWriter::XLSXSheetWriter(std::string_view sheet_name, io::Writer& out)
    : impl_(std::make_unique<Impl>(out)) {
  std::string workbook(kWorkbookStart);
  AppendEscaped(workbook, SanitizeSheetName(sheet_name), false);
  workbook += kWorkbookEnd;

  struct Entry {
    const char* name;
    std::string data;
  };
  Entry entries[] = {
      {"[Content_Types].xml", Part(kContentTypes)},
      {"_rels/.rels", Part(kRootRels)},
      {"xl/workbook.xml", Part(workbook)},
      {"xl/_rels/workbook.xml.rels", Part(kWorkbookRels)},
  };
  for (auto& e : entries) {
    try {
      impl_->zip.Add({e.name, std::move(e.data), zip::Method::kDeflate, std::nullopt});
    } catch (const Error& err) {
      throw Error::Wrap(fmt::format("写入 xlsx 条目[{}]失败", e.name), err);
    }
  }
  try {
    impl_->sheet = &impl_->zip.Begin(kSheetEntry);
  } catch (const Error& err) {
    throw Error::Wrap(fmt::format("写入 xlsx 条目[{}]失败", kSheetEntry), err);
  }
  impl_->pending.reserve(kSheetPiece + 4096);
  impl_->pending += kXMLHeader;
  impl_->pending += kWorksheetStart;
}

XLSXSheetWriter::~XLSXSheetWriter() = default;

void XLSXSheetWriter::AddRow(std::span<const XLSXCell> row) {
  Impl& w = *impl_;
  if (w.finished) throw Error("生成 xlsx 失败: the workbook is finished");
  // An element without content is self-closed: the sheet data opens with its first row.
  if (w.rows == 0) w.pending += "<sheetData>";
  AppendRow(w.pending, ++w.rows, row);
  if (w.pending.size() >= kSheetPiece) w.Flush();
}

void XLSXSheetWriter::Finish() {
  Impl& w = *impl_;
  if (w.finished) throw Error("生成 xlsx 失败: the workbook is finished");
  w.finished = true;
  w.pending += w.rows == 0 ? "<sheetData/>" : "</sheetData>";
  w.pending += kWorksheetEnd;
  w.Flush();
  try {
    w.zip.End();
  } catch (const Error& err) {
    throw Error::Wrap(fmt::format("写入 xlsx 条目[{}]失败", kSheetEntry), err);
  }
  try {
    w.zip.Finish();
  } catch (const Error& err) {
    throw Error::Wrap("生成 xlsx 失败", err);
  }
}

uint64_t XLSXSheetWriter::rows() const { return impl_->rows; }

std::string BuildXLSXSingleSheet(std::string_view sheet_name,
                                 const std::vector<std::vector<XLSXCell>>& rows) {
  struct Collect : io::Writer {
    void Write(std::string_view data) override { bytes.append(data); }
    std::string bytes;
  } out;
  XLSXSheetWriter w(sheet_name, out);
  for (const auto& row : rows) w.AddRow(row);
  w.Finish();
  return std::move(out.bytes);
}

}  // namespace tamrel::ucbase

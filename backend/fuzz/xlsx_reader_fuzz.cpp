// The spreadsheet reader on hostile files. An input that begins with "PK" is taken as
// the archive itself; any other input is cut at each "\x00" into the parts of a package
// (workbook, relationships, shared strings, first sheet), so that mutations reach the
// XML handling instead of dying on the zip checksums.
#include <chrono>
#include <string>
#include <vector>

#include "fuzz/fuzz_limits.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/utils/text.hpp"
#include "platform/zip/zip.hpp"

namespace {

using namespace tamrel;

std::string Package(std::string_view input) {
  static const char* const kNames[] = {"xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                       "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"};
  zip::Writer w;
  size_t part = 0;
  while (part < 4) {
    size_t end = input.find('\0');
    w.Add({kNames[part], std::string(input.substr(0, end)), zip::Method::kStore});
    ++part;
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return w.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ucbase::WorkBudget budget(1, std::chrono::milliseconds(0));
  std::string_view input = fuzz::Text(data, size);
  std::string file = input.starts_with("PK") ? std::string(input) : Package(input);
  ucbase::XLSXReadLimits limits;
  limits.max_entry_size = 4 << 20;
  limits.max_total_size = 8 << 20;
  limits.max_cells = 256 << 10;
  limits.max_text_bytes = 4 << 20;
  limits.budget = &budget;
  try {
    std::vector<ucbase::XLSXRow> rows = ucbase::ParseXLSXFirstSheet(file, limits);
    size_t cells = 0;
    for (const auto& r : rows) {
      cells += r.size();
      for (const auto& text : r) {
        if (utils::RuneCount(text) > ucbase::kMaxCellChars) __builtin_trap();
      }
      // A marked cell lies within its row and holds nothing.
      for (int c : r.too_long) {
        if (c < 0 || static_cast<size_t>(c) >= r.size() || !r[static_cast<size_t>(c)].empty())
          __builtin_trap();
      }
    }
    if (cells > limits.max_cells) __builtin_trap();
    ucbase::RefuseTooLongCells(rows);
  } catch (const Error&) {
    // A refusal with the reader's message is the expected end of a bad file.
  }
  return 0;
}

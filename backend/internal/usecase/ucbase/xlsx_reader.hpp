#pragma once
// The spreadsheet reader of every import: the cell texts of the first worksheet of an
// .xlsx file, and the parsers for numbers typed into cells.
//
// It knows nothing of styles, number formats, formulas or dates: a cell comes back as
// the text the file stores (a date as its serial number, a boolean as 0 or 1), trimmed.
// Rows come back in the order the file stores them, one per stored row; a row that the
// file omits leaves no gap in the list, but each row carries its number in the sheet, so
// importers' messages name the row a user sees (writers such as openpyxl omit blank rows).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usecase/ucbase/work_budget.hpp"
#include "platform/decimal/decimal.hpp"

namespace tamrel::ucbase {

// The longest cell text a spreadsheet program keeps, in characters (code points). Longer
// cells are not held: the reader keeps such a cell as an empty text and marks its column,
// and the imports refuse the row.
inline constexpr size_t kMaxCellChars = 32767;

// One stored row: the cell texts indexed by column, and the row's number in the sheet
// (its "r" attribute, else one more than the row before it; 0 in rows made by hand).
struct XLSXRow : std::vector<std::string> {
  using std::vector<std::string>::vector;
  XLSXRow() = default;
  XLSXRow(std::vector<std::string> cells, int64_t n = 0)  // NOLINT: a list of texts is a row
      : std::vector<std::string>(std::move(cells)), number(n) {}
  int64_t number = 0;
  // The columns whose cell is longer than kMaxCellChars, in the order met; their texts
  // are held empty.
  std::vector<int> too_long;
  // Empties the cell of `column` (within the row) and marks it too long.
  void MarkTooLong(int column);
};
// The number of rows[i] for messages: its sheet number, or its position (1-based) in
// rows that carry none (made by hand or read from CSV).
int64_t RowNumber(const std::vector<XLSXRow>& rows, size_t i);

// Refuses the first cell, in row order, that was too long to hold, with ValidationError
// "第%d行%s超过 32767 个字符，不能导入": the row's number as RowNumber gives it and the
// column's heading in the first row (its letters and "列" when the heading is blank or is
// itself too long). The imports call it once their header row has been checked, so a
// wrong template is still reported as such.
void RefuseTooLongCells(const std::vector<XLSXRow>& rows);
// The refusal RefuseTooLongCells throws, with the row number it names; nothing when every
// cell was held.
struct TooLongCell {
  int64_t row = 0;
  std::string message;
};
std::optional<TooLongCell> FindTooLongCell(const std::vector<XLSXRow>& rows);
// Header text to column index (column A is 0), built by each importer from its header row.
using HeaderIndex = std::map<std::string, int, std::less<>>;

// Bounds on what an uploaded file may make the reader do. A file beyond one of them is
// refused with an ordinary error in Chinese before memory grows past the bound.
struct XLSXReadLimits {
  // The parts read (workbook, relationships, shared strings, the first sheet) are parsed as
  // they unpack and never held; these bound the work. Other entries are not unpacked.
  uint64_t max_entry_size = uint64_t{128} << 20;  // unpacked bytes of any one part read
  uint64_t max_total_size = uint64_t{256} << 20;  // unpacked bytes of the parts read
  uint64_t max_entries = 10000;                   // zip entries
  uint64_t max_rows = 1048576;                    // stored rows of the sheet (the format's own maximum)
  uint64_t max_cells = uint64_t{4} << 20;         // sum of the widths of the returned rows
  // Bytes of the returned texts: a shared string may be referenced by any number of cells.
  uint64_t max_text_bytes = uint64_t{128} << 20;
  // Entries of the shared-string table, four bytes each: as many as the cells a sheet
  // may return, which no real workbook's table exceeds.
  uint64_t max_shared_strings = uint64_t{4} << 20;
  // The turns of decoding work; null for the process's SpreadsheetBudget().
  WorkBudget* budget = nullptr;
};

// Elements nested deeper than this in any part are refused (a sheet needs about eight).
inline constexpr size_t kXLSXMaxDepth = 64;
// Markup longer than this (a tag with its attributes, a comment, a processing
// instruction) in any part is refused at once: far above what a real sheet holds, and it
// keeps the parse linear (see xml::Parser). Text is no markup: a cell keeps kMaxCellChars.
inline constexpr size_t kXLSXMaxMarkup = size_t{1} << 20;

// The rows of the first worksheet (the first sheet element of the workbook, whatever its
// name or visibility), each a list of trimmed texts indexed by column. A file it cannot
// read is the user's to mend: it throws ValidationError with the reader's messages,
// "读取 xlsx 文件失败: 文件不是有效的 xlsx 格式或已损坏，请另存为 .xlsx 后重新导入" for
// bytes that are no zip archive ("读取 xlsx 文件失败: 文件已加密（设有打开密码），请取消密码后重新保存"
// for a workbook saved with a password, "读取 xlsx 文件失败: 条目[...]已损坏，无法解压" for
// a part that does not unpack), "xlsx 缺少 workbook.xml", "未找到首个工作表文件", "解析工作表失败:
// ..." and so on, and the limit messages. Decoding waits for a turn of the budget and
// throws Error(kErrServerBusy) when none comes.
std::vector<XLSXRow> ParseXLSXFirstSheet(std::string_view file, const XLSXReadLimits& limits = {});

// The trimmed cell of `row` under `header`; empty when the header is empty, unknown, or
// its column lies beyond the end of the row.
std::string RowValue(const XLSXRow& row, const HeaderIndex& header_index, std::string_view header);

// A plain number typed into a cell: thousands separators "," removed, surrounding white
// space trimmed, then an optional sign, digits with at most one decimal point and an
// optional exponent. Zero when empty or unreadable; never fails.
decimal::Decimal ParseDecimal(std::string_view text);

// An amount in accounting notation: "(1,234.50)", "（1,234.50）" and "1,234.50-" are
// negative, a leading "+" and currency signs "¥", "￥", "$" are dropped. Zero when empty
// or unreadable; never fails.
decimal::Decimal ParseAmount(std::string_view text);
// ParseAmount that tells an unreadable text (nothing) from a blank one (zero).
std::optional<decimal::Decimal> TryParseAmount(std::string_view text);

// The column index of a cell reference: the leading letters (case ignored) counted in
// base 26 with A = 1, minus one; "AA10" gives 26, "a3" gives 0, a reference without
// leading letters gives 0. Throws Error for a column beyond XFD (index 16383), and for
// a row number after the letters beyond the format's last row, 1048576.
int CellColumnIndex(std::string_view ref);

}  // namespace tamrel::ucbase

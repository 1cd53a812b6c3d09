#pragma once
// The spreadsheet writer of every export: a one-sheet workbook of five parts, texts as
// inline strings and numbers as plain values, with no styles, shared strings, column
// widths or formulas. Entries carry no modification time, so equal input gives equal
// bytes. The sheet is the last part: it is written as its rows come, so that a sheet of
// any length goes out through buffers of a few dozen kilobytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/stream.hpp"
#include "platform/decimal/decimal.hpp"

namespace tamrel::ucbase {

// One cell: numeric when `number` is set (only the number is written), else its text;
// an empty text without a number is an empty cell.
struct XLSXCell {
  std::string text;
  std::optional<double> number;
};

// A numeric cell; its text is the number text that is written: the shortest decimal
// that reads back as the same double, never with an exponent (0.1, 1000000, 0.0000001,
// 1e21 as a one and 21 zeros). NaN and infinities, which a sheet cannot hold as
// numbers, are written as the texts "NaN", "+Inf" and "-Inf".
XLSXCell XLSXNumber(double v);

// A numeric cell from a decimal: the nearest double, and the decimal's exact text
// without trailing fractional zeros (12.5000 gives "12.5").
XLSXCell XLSXDecimal(const decimal::Decimal& d);

// The workbook written to `out` while its rows come: the four fixed parts at once, then
// the sheet in pieces of about 64 KiB (Deflate) as rows are added, then the archive's
// directory at Finish. The sheet part carries its CRC and sizes after its data. Rows and
// names as in BuildXLSXSingleSheet, and its errors, also those of `out` wrapped (their
// kind kept); after an error the bytes handed out are no workbook.
class XLSXSheetWriter {
 public:
  XLSXSheetWriter(std::string_view sheet_name, io::Writer& out);
  XLSXSheetWriter(const XLSXSheetWriter&) = delete;
  XLSXSheetWriter& operator=(const XLSXSheetWriter&) = delete;
  ~XLSXSheetWriter();

  // The next row: sheet row rows() + 1.
  void AddRow(std::span<const XLSXCell> row);
  // Ends the sheet and the archive.
  void Finish();
  uint64_t rows() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The complete .xlsx file. Row n of `rows` is sheet row n + 1, its cells columns A, B,
// ... in order; rows may differ in length. The sheet name is trimmed, * / : ? [ \ ] are
// replaced by "-", it is cut to 31 characters and an empty name becomes "Sheet1".
// Throws Error "写入 xlsx 条目[...]失败: ..." or "生成 xlsx 失败: ..."; no partial file.
std::string BuildXLSXSingleSheet(std::string_view sheet_name,
                                 const std::vector<std::vector<XLSXCell>>& rows);

}  // namespace tamrel::ucbase

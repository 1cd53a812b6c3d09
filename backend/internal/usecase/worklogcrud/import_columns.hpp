#pragma once
// Reading the dispatch sheet of the work-log import: its 21 columns with their header
// aliases, the data rows with their sheet numbers, and the parsers that turn the cells
// people type (dates, clock times, numbers, free text) into what work logs store.
//
// The parsers only say valid or not; the import words the messages, since they name the
// row and the column.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/usecase/ucbase/sheet_order.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "platform/decimal/decimal.hpp"

namespace tamrel::worklogcrud {

// One data row: its number in the sheet (the header is row 1) and the trimmed cells.
struct importWorkLogRow {
  int RowNo = 0;
  std::string WorkDateRaw, Owner, OperatorRaw, ProcessRaw, EquipmentRaw, DoneQtyRaw,
      StartTimeRaw, EndTimeRaw, HoursRaw, ContentRaw, OrderNumber, ProductCode, ProductName,
      BatchNo, DevQtyRaw, Plan, TrialPurpose, ProcessRequirements, MaterialRequisition,
      TrialSituation, WorkContentRaw;
};

// True when all 21 fields are empty.
bool isEmptyImportWorkLogRow(const importWorkLogRow& row);

// The non-empty data rows of the sheet's rows. ValidationError "导入模板缺少表头[%s]"
// for the first required column (in column order) none of whose aliases is a header. A
// cell too long to hold is refused, or, given `held`, held there and only the rows before
// it are read.
std::vector<importWorkLogRow> buildImportWorkLogRows(const std::vector<ucbase::XLSXRow>& sheet,
                                                     ucbase::LengthRefusal* held = nullptr);

// The first worksheet of the file read into rows; a reader failure becomes a
// ValidationError with the reader's text.
std::vector<importWorkLogRow> parseWorkLogWorkbook(std::string_view file,
                                                   ucbase::LengthRefusal* held = nullptr);

// "YYYY-MM-DD" of a date typed as 2024-01-05, 2024/1/5, 2024.1.5, 2024年1月5日, 20240105,
// a spreadsheet serial day or a date followed by a time; "" when not a date.
std::string parseImportWorkLogDate(std::string_view text);
// "%04d-%02d-%02d" of a year 1900-9999, month and day that make a calendar date, else "".
std::string formatImportWorkLogDate(std::string_view year, std::string_view month,
                                    std::string_view day);

// (HH:MM, valid) of a clock typed as 8:05, 08:05:59, 8点5分, 8时05, 8:05 PM, a fraction
// of a day or a number of hours. An empty text is valid and gives "".
std::pair<std::string, bool> normalizeImportWorkLogClock(std::string_view text);
// (HH:MM, valid) of a number: below 1 a fraction of a day, from 1 to below 24 hours.
std::pair<std::string, bool> formatImportWorkLogClockNumber(const decimal::Decimal& x);

// The exact value of a number cell ("," removed, exponent allowed); an empty cell is 0.
// Nothing when the text is not a number.
std::optional<decimal::Decimal> parseImportWorkLogDecimal(std::string_view text);

// Trimmed, line breaks unified, HTML-escaped, and every line break as "<br>": the form
// work and task contents are stored in.
std::string formatImportWorkLogContent(std::string_view text);

}  // namespace tamrel::worklogcrud

#pragma once
// The steps of the project import, for its tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/ucbase/sheet_order.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"

namespace tamrel::projectcrud {

// One data row after reading, every text trimmed; RowNo is the row's number in the sheet
// (the header being row 1), or its line among the records of a CSV file.
struct importProjectRow {
  int RowNo = 0;
  std::string Code, Name, ApplyUnit, CreditCode, Province, City, District, Address;
  std::string ApplyCategory, Budget, FieldType, ProjectType, Owner, Status;
  std::string StartTime, EndTime, Description;
};

// The rows of the file: CSV for a name ending in ".csv" (case and trailing blanks
// ignored), else the first sheet of a workbook.
std::vector<ucbase::XLSXRow> parseProjectImportFile(std::string_view file_name,
                                                    std::string_view bytes);
std::vector<ucbase::XLSXRow> parseProjectCSV(std::string_view bytes);
// The data rows under the header; all-empty rows are skipped (later rows keep their
// numbers). ValidationError "表头缺少[项目名称]列" without that header.
// A cell too long to hold is refused, or, given `held`, held there and only the rows
// before it are read.
std::vector<importProjectRow> buildProjectImportRows(const std::vector<ucbase::XLSXRow>& rows,
                                                     ucbase::LengthRefusal* held = nullptr);
bool isEmptyProjectImportRow(const importProjectRow& r);

// The values of a level or field cell joined by ","; ValidationError naming the first
// value outside the set.
std::string normalizeProjectApplyCategory(std::string_view text, int row_no);
std::string normalizeProjectFieldType(std::string_view text, int row_no);
std::string normalizeProjectType(std::string_view text, int row_no);
// Thousands commas dropped; nothing when the rest is no number.
std::optional<decimal::Decimal> parseProjectNumber(std::string_view text);
// YYYY-MM-DD ("" for a blank cell); nothing for a text that is no date.
std::optional<std::string> normalizeProjectImportDate(std::string_view text);
std::optional<std::string> parseProjectExcelDate(std::string_view text);

// The one member of the organisation whose name or code, or whose user's account or code,
// is the text; nothing for a blank text or no match; ValidationError for several.
std::optional<uint64_t> resolveOrgMemberID(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                           std::string_view text, int row_no,
                                           std::string_view label);
std::vector<std::string> findExistingProjectNames(const Ctx& ctx, sql::Executor& ex,
                                                  uint64_t org_id,
                                                  const std::vector<std::string>& names);
std::vector<std::string> findExistingProjectCodes(const Ctx& ctx, sql::Executor& ex,
                                                  const std::vector<std::string>& codes);

}  // namespace tamrel::projectcrud

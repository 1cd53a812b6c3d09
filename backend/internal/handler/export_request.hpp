#pragma once
// Reading the body of a spreadsheet export. The body may be 32 MiB, and as a JSON
// document in memory a body of empty rows would cost thirty times that; so it is read as
// a stream into cells directly, nested values inside cells are skipped without being
// kept, and nothing more is stored once a limit has been passed (the rest is only read
// through and counted, so that a malformed body still answers as malformed).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usecase/ucbase/xlsx_writer.hpp"

namespace tamrel::handler {

inline constexpr size_t kExportMaxRows = 50000;
inline constexpr size_t kExportMaxRowValues = 200;
inline constexpr size_t kExportMaxValues = 500000;  // header values and row values together

struct exportTableRequest {
  std::string sheet_name;
  std::string file_name;
  std::vector<ucbase::XLSXCell> headers;
  std::vector<std::vector<ucbase::XLSXCell>> rows;
};

// Why a body is refused, in the order the checks apply.
enum class ExportRefusal {
  kNone,
  kBadRequest,     // not JSON, or not of the request's shape
  kTooManyRows,    // more than kExportMaxRows rows
  kRowTooWide,     // a row of more than kExportMaxRowValues values
  kTooManyValues,  // more than kExportMaxValues values
};

// Reads `body` into `out` (complete only when the answer is kNone). The members are
// "sheet_name" and "file_name" (texts), "headers" (an array of values) and "rows" (an
// array of arrays of values); each may be absent or null; other members are ignored; a
// member given twice counts with its last value.
ExportRefusal readExportTableRequest(std::string_view body, exportTableRequest* out);

// The same reading and checks, but the rows are only counted: `out` gets everything but
// them, and `rows_member` which "rows" member they come from (the n-th of the object, from
// 1; 0 for none), for eachExportRow.
ExportRefusal checkExportTableRequest(std::string_view body, exportTableRequest* out,
                                      uint64_t* rows_member);

// Hands the rows of a body that checkExportTableRequest accepted to `fn` one by one, in
// order, so that they are never held together. Exceptions of `fn` reach the caller.
using ExportRowSink = std::function<void(std::vector<ucbase::XLSXCell>& row)>;
void eachExportRow(std::string_view body, uint64_t rows_member, const ExportRowSink& fn);

}  // namespace tamrel::handler

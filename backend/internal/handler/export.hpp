#pragma once
// The spreadsheet export of any table the web client shows: the client sends the header
// row and the data rows as JSON and gets a one-sheet workbook back.
#include <cstdint>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

inline constexpr uint64_t kExportBodyLimit = 32u << 20;
inline constexpr size_t kExportMaxRows = 50000;
inline constexpr size_t kExportMaxRowValues = 200;
inline constexpr size_t kExportMaxValues = 500000;  // header values and row values together

// One cell per JSON value: null, arrays and objects empty; booleans as the texts "true"
// and "false"; numbers as number cells; strings unchanged.
std::vector<ucbase::XLSXCell> toXLSXRow(const boost::json::array& values);

class ExportHandler {
 public:
  // POST "/exports/xlsx": {"sheet_name", "file_name", "headers", "rows"} to a download.
  void Table(http::Context& c) const;
};

ExportHandler NewExportHandler();

// POST "/exports/xlsx" on the gated API group, with its body limit.
void RegisterExportRoutes(const http::Group& api, const ExportHandler& h);

}  // namespace tamrel::handler

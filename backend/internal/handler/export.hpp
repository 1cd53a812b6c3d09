#pragma once
// The spreadsheet export of any table the web client shows: the client sends the header
// row and the data rows as JSON and gets a one-sheet workbook back.
#include <cstdint>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/handler/export_request.hpp"
#include "internal/usecase/ucbase/work_budget.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

inline constexpr uint64_t kExportBodyLimit = 32u << 20;

// One cell per JSON value: null, arrays and objects empty; booleans as the texts "true"
// and "false"; numbers as number cells; strings unchanged.
std::vector<ucbase::XLSXCell> toXLSXRow(const boost::json::array& values);

class ExportHandler {
 public:
  // POST "/exports/xlsx": {"sheet_name", "file_name", "headers", "rows"} to a download.
  // Checking the body takes a turn of the spreadsheet budget; without one in time it
  // answers 10008 "服务器繁忙，请稍后重试". The workbook is written while it goes out,
  // after the turn.
  void Table(http::Context& c) const;

  // The turns of spreadsheet work; null for the process's SpreadsheetBudget().
  ucbase::WorkBudget* budget = nullptr;
};

ExportHandler NewExportHandler();

// POST "/exports/xlsx" on the gated API group, with its body limit.
void RegisterExportRoutes(const http::Group& api, const ExportHandler& h);

}  // namespace tamrel::handler

#include "internal/handler/export.hpp"

#include <time.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/xlsx_reply.hpp"
#include "internal/response/response.hpp"
#include "platform/base/memory.hpp"
#include "platform/json/value.hpp"

namespace tamrel::handler {
namespace {

namespace bj = boost::json;

constexpr std::string_view kBadRequest = "导出参数格式不正确";

}  // namespace

std::vector<ucbase::XLSXCell> toXLSXRow(const bj::array& values) {
  std::vector<ucbase::XLSXCell> out;
  out.reserve(values.size());
  for (const bj::value& v : values) {
    switch (v.kind()) {
      case bj::kind::bool_:
        out.push_back({v.get_bool() ? "true" : "false", std::nullopt});
        break;
      case bj::kind::int64:
        out.push_back(ucbase::XLSXNumber(static_cast<double>(v.get_int64())));
        break;
      case bj::kind::uint64:
        out.push_back(ucbase::XLSXNumber(static_cast<double>(v.get_uint64())));
        break;
      case bj::kind::double_:
        out.push_back(ucbase::XLSXNumber(v.get_double()));
        break;
      case bj::kind::string:
        out.push_back({std::string(v.get_string()), std::nullopt});
        break;
      default:  // null, array, object
        out.emplace_back();
        break;
    }
  }
  return out;
}

void ExportHandler::Table(http::Context& c) const {
  if (c.body_too_large() || c.body().size() > kExportBodyLimit) {
    response::FailMsg(c, constants::kCodeInvalidParams, kBadRequest);
    return;
  }
  std::optional<ucbase::WorkBudget::Slot> turn;
  try {
    turn.emplace((budget != nullptr ? *budget : ucbase::SpreadsheetBudget()).Acquire());
  } catch (const Error& e) {
    failUsecase(c, e);
    return;
  }
  // The body is read twice: once to check it (the rows only counted), then while the
  // file is written and goes out, a row at a time; the rows are never held together.
  ReturnFreedMemoryOnExit trim;  // the copy of a body of up to 32 MiB
  std::string body = c.BodyText();
  exportTableRequest req;
  uint64_t rows_member = 0;
  switch (checkExportTableRequest(body, &req, &rows_member)) {
    case ExportRefusal::kNone: break;
    case ExportRefusal::kBadRequest:
      response::FailMsg(c, constants::kCodeInvalidParams, kBadRequest);
      return;
    case ExportRefusal::kTooManyRows:
      response::FailMsg(c, constants::kCodeInvalidParams, "导出行数超出上限");
      return;
    case ExportRefusal::kRowTooWide:
      response::FailMsg(c, constants::kCodeInvalidParams, "导出列数超出上限");
      return;
    case ExportRefusal::kTooManyValues:
      response::FailMsg(c, constants::kCodeInvalidParams, "导出数据量超出上限");
      return;
  }
  // What is written from here on holds a row and a few buffers: no turn is kept while a
  // slow client takes the file.
  turn.reset();
  std::string name = req.file_name;
  if (name.empty()) {
    name = req.sheet_name.empty() ? "导出" : req.sheet_name;
    name += "_" + LocalDateStamp() + ".xlsx";
  }
  sendXLSXStreamed(c, name, req.sheet_name, [&](ucbase::XLSXSheetWriter& sheet) {
    if (!req.headers.empty()) sheet.AddRow(req.headers);
    eachExportRow(body, rows_member, [&](std::vector<ucbase::XLSXCell>& row) { sheet.AddRow(row); });
  });
}

ExportHandler NewExportHandler() { return ExportHandler{}; }

void RegisterExportRoutes(const http::Group& api, const ExportHandler& h) {
  api.POST("/exports/xlsx", {{"ExportHandler.Table", [&h](http::Context& c) { h.Table(c); }}},
           http::RouteOptions{kExportBodyLimit});
}

}  // namespace tamrel::handler

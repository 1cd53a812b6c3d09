#include "internal/handler/export.hpp"

#include <time.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/handler/query.hpp"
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
  // The parsed rows and the sheet take many times the file's size for a moment.
  ReturnFreedMemoryOnExit trim;
  exportTableRequest req;
  switch (readExportTableRequest(c.BodyText(), &req)) {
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
  std::vector<std::vector<ucbase::XLSXCell>> cells = std::move(req.rows);
  if (!req.headers.empty()) cells.insert(cells.begin(), std::move(req.headers));
  std::string bytes;
  try {
    bytes = ucbase::BuildXLSXSingleSheet(req.sheet_name, cells);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
    return;
  }
  turn.reset();
  std::string name = req.file_name;
  if (name.empty()) {
    name = req.sheet_name.empty() ? "导出" : req.sheet_name;
    name += "_" + LocalDateStamp() + ".xlsx";
  }
  sendXLSX(c, name, std::move(bytes));
}

ExportHandler NewExportHandler() { return ExportHandler{}; }

void RegisterExportRoutes(const http::Group& api, const ExportHandler& h) {
  api.POST("/exports/xlsx", {{"ExportHandler.Table", [&h](http::Context& c) { h.Table(c); }}},
           http::RouteOptions{kExportBodyLimit});
}

}  // namespace tamrel::handler

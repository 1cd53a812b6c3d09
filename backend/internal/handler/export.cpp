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

struct exportTableRequest {
  std::string sheet_name;
  std::string file_name;
  bj::array headers;
  std::vector<bj::array> rows;
};

// A text member: absent or null is empty, any other type is a shape error.
bool TextMember(const bj::object& o, std::string_view key, std::string* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->get_string());
  return true;
}

bool ArrayMember(const bj::object& o, std::string_view key, bj::array* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  *out = v->get_array();
  return true;
}

std::optional<exportTableRequest> Bind(std::string_view body) {
  bj::value doc;
  try {
    doc = json::Parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  bj::object& o = doc.get_object();
  exportTableRequest req;
  bj::array rows;
  if (!TextMember(o, "sheet_name", &req.sheet_name) ||
      !TextMember(o, "file_name", &req.file_name) || !ArrayMember(o, "headers", &req.headers) ||
      !ArrayMember(o, "rows", &rows)) {
    return std::nullopt;
  }
  req.rows.reserve(rows.size());
  for (bj::value& row : rows) {
    if (row.is_null()) {
      req.rows.emplace_back();
    } else if (row.is_array()) {
      req.rows.push_back(std::move(row.get_array()));
    } else {
      return std::nullopt;
    }
  }
  return req;
}

std::string LocalDate() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[16];
  ::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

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
  // The parsed rows and the sheet take many times the file's size for a moment.
  ReturnFreedMemoryOnExit trim;
  if (c.body_too_large() || c.body().size() > kExportBodyLimit) {
    response::FailMsg(c, constants::kCodeInvalidParams, kBadRequest);
    return;
  }
  std::optional<exportTableRequest> req;
  try {
    req = Bind(c.BodyText());
  } catch (const std::exception&) {
    req.reset();
  }
  if (!req) {
    response::FailMsg(c, constants::kCodeInvalidParams, kBadRequest);
    return;
  }
  if (req->rows.size() > kExportMaxRows) {
    response::FailMsg(c, constants::kCodeInvalidParams, "导出行数超出上限");
    return;
  }
  size_t total = req->headers.size();
  for (const bj::array& row : req->rows) {
    if (row.size() > kExportMaxRowValues) {
      response::FailMsg(c, constants::kCodeInvalidParams, "导出列数超出上限");
      return;
    }
    total += row.size();
  }
  if (total > kExportMaxValues) {
    response::FailMsg(c, constants::kCodeInvalidParams, "导出数据量超出上限");
    return;
  }
  std::vector<std::vector<ucbase::XLSXCell>> cells;
  cells.reserve(req->rows.size() + 1);
  if (!req->headers.empty()) cells.push_back(toXLSXRow(req->headers));
  for (const bj::array& row : req->rows) cells.push_back(toXLSXRow(row));
  std::string bytes;
  try {
    bytes = ucbase::BuildXLSXSingleSheet(req->sheet_name, cells);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
    return;
  }
  std::string name = req->file_name;
  if (name.empty()) {
    name = req->sheet_name.empty() ? "导出" : req->sheet_name;
    name += "_" + LocalDate() + ".xlsx";
  }
  sendXLSX(c, name, std::move(bytes));
}

ExportHandler NewExportHandler() { return ExportHandler{}; }

void RegisterExportRoutes(const http::Group& api, const ExportHandler& h) {
  api.POST("/exports/xlsx", {{"ExportHandler.Table", [&h](http::Context& c) { h.Table(c); }}},
           http::RouteOptions{kExportBodyLimit});
}

}  // namespace tamrel::handler

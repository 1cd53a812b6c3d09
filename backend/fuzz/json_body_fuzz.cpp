// The JSON body readers on hostile bodies: the bounded document parse of the ordinary
// routes, and the streaming reader of the spreadsheet export, checked against a plain
// reading of the whole document (what the export did before it streamed): both must
// give the same answer and the same cells.
#include <boost/json.hpp>
#include <string>

#include "fuzz/fuzz_limits.hpp"
#include "internal/handler/export_request.hpp"
#include "platform/json/value.hpp"

namespace {

using namespace tamrel;
using handler::ExportRefusal;
namespace bj = boost::json;

std::vector<ucbase::XLSXCell> Cells(const bj::array& values) {
  std::vector<ucbase::XLSXCell> out;
  for (const bj::value& v : values) {
    if (v.is_bool()) {
      out.push_back({v.get_bool() ? "true" : "false", std::nullopt});
    } else if (v.is_number()) {
      out.push_back(ucbase::XLSXNumber(v.to_number<double>()));
    } else if (v.is_string()) {
      out.push_back({std::string(v.get_string()), std::nullopt});
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// The export request read from the whole document.
ExportRefusal Reference(std::string_view body, handler::exportTableRequest* out) {
  bj::error_code ec;
  bj::value doc = bj::parse(body, ec);
  if (ec || !doc.is_object()) return ExportRefusal::kBadRequest;
  const bj::object& o = doc.get_object();
  auto text = [&](std::string_view key, std::string* dst) {
    const bj::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    *dst = std::string(v->get_string());
    return true;
  };
  if (!text("sheet_name", &out->sheet_name) || !text("file_name", &out->file_name)) {
    return ExportRefusal::kBadRequest;
  }
  if (const bj::value* h = o.if_contains("headers"); h != nullptr && !h->is_null()) {
    if (!h->is_array()) return ExportRefusal::kBadRequest;
    out->headers = Cells(h->get_array());
  }
  if (const bj::value* r = o.if_contains("rows"); r != nullptr && !r->is_null()) {
    if (!r->is_array()) return ExportRefusal::kBadRequest;
    for (const bj::value& row : r->get_array()) {
      if (row.is_null()) {
        out->rows.emplace_back();
      } else if (row.is_array()) {
        out->rows.push_back(Cells(row.get_array()));
      } else {
        return ExportRefusal::kBadRequest;
      }
    }
  }
  if (out->rows.size() > handler::kExportMaxRows) return ExportRefusal::kTooManyRows;
  size_t total = out->headers.size();
  for (const auto& row : out->rows) {
    if (row.size() > handler::kExportMaxRowValues) return ExportRefusal::kRowTooWide;
    total += row.size();
  }
  return total > handler::kExportMaxValues ? ExportRefusal::kTooManyValues : ExportRefusal::kNone;
}

bool Same(const std::vector<ucbase::XLSXCell>& a, const std::vector<ucbase::XLSXCell>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text || a[i].number.has_value() != b[i].number.has_value()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::Text(data, size);

  bj::error_code ec;
  bj::value whole = bj::parse(body, ec);
  try {
    bj::value bounded = json::Parse(body, {.max_values = 64});
    // A bounded parse that passes is the parse. (Compared as text: Boost.JSON reads
    // 0e3709551 as NaN, which equals nothing.)
    if (ec || bj::serialize(bounded) != bj::serialize(whole)) __builtin_trap();
  } catch (const Error& e) {
    if (!ec && !errors::Is(e, json::kErrTooManyValues)) __builtin_trap();
  }

  handler::exportTableRequest streamed, reference;
  ExportRefusal got = handler::readExportTableRequest(body, &streamed);
  ExportRefusal want = Reference(body, &reference);
  if (got != want) __builtin_trap();
  if (got == ExportRefusal::kNone) {
    if (streamed.sheet_name != reference.sheet_name || streamed.file_name != reference.file_name ||
        !Same(streamed.headers, reference.headers) || streamed.rows.size() != reference.rows.size()) {
      __builtin_trap();
    }
    for (size_t i = 0; i < streamed.rows.size(); ++i) {
      if (!Same(streamed.rows[i], reference.rows[i])) __builtin_trap();
    }
  }
  return 0;
}

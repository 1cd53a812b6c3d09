/*
 * Turns a raw sheet into checked rows for catalogue imports and words the refusals that name a
 * row. ReadCatalogueRows works in a fixed order, mapping the header, testing the required columns,
 * checking cell lengths and then gathering rows, so a missing header is reported before an
 * over-long cell.
 */
#include "internal/usecase/ucbase/import_rows.hpp"

#include <fmt/format.h>

#include "internal/constants/errcode.hpp"
#include "internal/logger/logger.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::ucbase {

std::vector<CatalogueRow> ReadCatalogueRows(const std::vector<XLSXRow>& sheet,
                                            const std::vector<std::string>& headers,
                                            LengthRefusal* held) {
  std::vector<CatalogueRow> out;
  if (sheet.empty()) return out;
  HeaderIndex index;
  for (size_t i = 0; i < sheet[0].size(); ++i) {
    index[std::string(utils::TrimSpace(sheet[0][i]))] = static_cast<int>(i);
  }
  for (const std::string& h : headers) {
    if (!index.count(h)) throw ValidationError(fmt::format("导入模板缺少表头[{}]", h));
  }
  // The caller's object is replaced here, so whatever it held before this call is lost.
  if (held != nullptr) {
    *held = LengthRefusal(sheet);
  } else {
    RefuseTooLongCells(sheet);
  }
  for (size_t r = 1; r < sheet.size(); ++r) {
    CatalogueRow row{static_cast<int>(RowNumber(sheet, r)), {}};
    if (held != nullptr && !held->Reads(row.row_no)) continue;
    bool blank = true;
    for (const std::string& h : headers) {
      row.values.push_back(RowValue(sheet[r], index, h));
      blank = blank && row.values.back().empty();
    }
    if (!blank) out.push_back(std::move(row));
  }
  return out;
}

void WriteJSON(json::Writer& w, const ImportCounts& r) {
  w.BeginObject()
      .Member("imported_count", r.imported_count)
      .Member("created_count", r.created_count)
      .Member("updated_count", r.updated_count)
      .EndObject();
}

ValidationError RowTooLong(int64_t row_no, const orm::Column& c) {
  return ValidationError(
      fmt::format("第{}行{}", row_no, constants::TooLongMessage(c.label, c.json, c.MaxChars())));
}

void RepeatedCodeCheck::Check(int row_no, const std::string& code) {
  // emplace leaves an existing entry alone. With the code at rows 2 and 5, row 5 is refused and
  // `it->second` is still 2, the row the message names.
  auto [it, added] = first_row_.emplace(code, row_no);
  if (!added) {
    throw ValidationError(
        fmt::format("第{}行{}[{}]与第{}行重复，不能导入", row_no, label_, code, it->second));
  }
}

void WarnOnFailure(const Ctx& ctx, const std::function<void()>& step, std::string_view warning) {
  try {
    step();
  } catch (const std::exception& e) {
    // Only exceptions derived from std::exception are logged; a thrown value of another type still
    // reaches the caller.
    logger::FromContext(ctx).Warn(warning, {logger::Err(e)});
  }
}

}  // namespace tamrel::ucbase

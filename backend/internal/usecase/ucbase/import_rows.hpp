#pragma once
// What the spreadsheet imports of master data (materials, equipment, processes, code
// rules) share: the counts they answer, the header row with its required columns, the
// data rows under them and the test for a code repeated within one file; and a step
// after a commit whose failure is only logged.
//
//   auto rows = ucbase::ReadCatalogueRows(sheet, {"设备编码", "名称", "型号", "资产编号"});
//   ucbase::RepeatedCodeCheck codes("设备编码");
//   for (const auto& r : rows) codes.Check(r.row_no, r.values[0]);   // throws
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usecase/ucbase/sheet_order.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::ucbase {

// What a catalogue import answers.
struct ImportCounts {
  int64_t imported_count = 0;
  int64_t created_count = 0;
  int64_t updated_count = 0;
};
// {"imported_count","created_count","updated_count"}.
void WriteJSON(json::Writer& w, const ImportCounts& r);

// One data row: its number in the sheet and the trimmed cells under the headers asked for,
// in their order.
struct CatalogueRow {
  int row_no = 0;
  std::vector<std::string> values;
};

// The rows after the header row whose cells under `headers` are not all blank. The header
// row's cells are trimmed and mapped to their columns (a header written twice: the later
// column counts); the first of `headers` missing fails with ValidationError
// "导入模板缺少表头[%s]". No rows at all give none. A cell too long to hold is refused
// there and then, or, given `held`, held there and only the rows before it are read.
std::vector<CatalogueRow> ReadCatalogueRows(const std::vector<XLSXRow>& sheet,
                                            const std::vector<std::string>& headers,
                                            LengthRefusal* held = nullptr);

// Refuses a code that an earlier row of the same file carried.
class RepeatedCodeCheck {
 public:
  explicit RepeatedCodeCheck(std::string label) : label_(std::move(label)) {}
  // ValidationError "第%d行<label>[%s]与第%d行重复，不能导入" (this row, the code, the first
  // row that had it); otherwise remembers the code.
  void Check(int row_no, const std::string& code);

 private:
  std::string label_;
  std::map<std::string, int, std::less<>> first_row_;
};

// The refusal of the row numbered `row_no` for a text longer than column `c` holds:
// "第N行<label>不能超过 N 个字符".
ValidationError RowTooLong(int64_t row_no, const orm::Column& c);

// Runs `write`, an import's writes for the row numbered `row_no`. A text too long for its
// column (orm::ValueTooLong, thrown before the statement runs) is refused as the row's
// error, RowTooLong, so that it takes its place in sheet order as the other row rules do.
template <class F>
auto AtRow(int64_t row_no, F&& write) -> decltype(write()) {
  try {
    return write();
  } catch (const orm::ValueTooLong& e) {
    throw RowTooLong(row_no, e.column());
  }
}

// Runs a step that must not fail its request, such as removing the stored files of
// attachments after their delete was committed; a failure is only logged, as the
// warning `warning` with the error.
void WarnOnFailure(const Ctx& ctx, const std::function<void()>& step, std::string_view warning);

}  // namespace tamrel::ucbase

#pragma once
// An import stops at its first bad row in sheet order, whichever rule the row breaks. The
// length rule is known as soon as the sheet is read, the other rules only as the import
// checks its rows (some in passes of their own, some against the database). So when a
// cell is too long, the import reads only the rows before it and checks them as usual:
// their first error is reported, and when they have none, the over-long cell is.
//
//   ucbase::LengthRefusal held;
//   auto rows = buildRows(sheet, &held);          // header checked; rows before the
//                                                 // over-long one, if any
//   return held.Run([&] {
//     if (rows.empty()) throw ValidationError("表格中没有可导入的数据");
//     return db.Transaction(ctx, [&](sql::Tx& tx) {
//       ... checks and writes, row by row ...
//       held.Throw();                             // before the commit
//       return result;
//     });
//   });
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/usecase/ucbase/validation.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"

namespace tamrel::ucbase {

// The number N of a message that begins with "第N行", as the imports' row messages do;
// nothing for a message that names no row first.
std::optional<int64_t> LeadingRowNumber(std::string_view message);

class LengthRefusal {
 public:
  LengthRefusal() = default;
  // Holds the refusal of the first cell of `rows` too long to keep (FindTooLongCell).
  explicit LengthRefusal(const std::vector<XLSXRow>& rows) : cell_(FindTooLongCell(rows)) {}

  bool held() const { return cell_.has_value(); }
  // Whether the import reads the row numbered `row_no`: every row before the over-long
  // one, all rows when none is held.
  bool Reads(int64_t row_no) const { return !cell_ || row_no < cell_->row; }
  // Throws the held refusal as a ValidationError; nothing when none is held. An import
  // calls it once its rows are all checked and before anything it cannot undo.
  void Throw() const;
  // Runs `checks`. A ValidationError that names a row before the held one passes as it
  // is; any other ValidationError (one that names no row, such as no rows to import or
  // names already taken, or a later row) gives way to the held refusal. Other errors
  // pass unchanged.
  template <class F>
  auto Run(F&& checks) const -> decltype(checks()) {
    try {
      return checks();
    } catch (const ValidationError& e) {
      Arbitrate(e);
      throw;
    }
  }

 private:
  // Throws the held refusal when it comes before `e`; returns otherwise.
  void Arbitrate(const ValidationError& e) const;

  std::optional<TooLongCell> cell_;
};

}  // namespace tamrel::ucbase

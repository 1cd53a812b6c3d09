/*
 * Picks the refusal an import reports, the held over-long cell or a failed check, by the row
 * number read from the check's message.
 */
#include "internal/usecase/ucbase/sheet_order.hpp"

#include <charconv>

namespace tamrel::ucbase {

std::optional<int64_t> LeadingRowNumber(std::string_view message) {
  constexpr std::string_view kOpen = "第", kClose = "行";
  if (!message.starts_with(kOpen)) return std::nullopt;
  message.remove_prefix(kOpen.size());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), n);
  // A number beyond 64 bits counts as no row too.
  if (ec != std::errc() || end == message.data()) return std::nullopt;
  if (!std::string_view(end, message.data() + message.size() - end).starts_with(kClose)) {
    return std::nullopt;
  }
  return n;
}

void LengthRefusal::Throw() const {
  if (cell_) throw ValidationError(cell_->message);
}

void LengthRefusal::Arbitrate(const ValidationError& e) const {
  if (!cell_) return;
  std::optional<int64_t> row = LeadingRowNumber(e.msg());
  // Strictly before: with row 4 held, an error on row 3 returns to be rethrown, one on row 4 gives
  // way.
  if (row && *row < cell_->row) return;
  Throw();
}

}  // namespace tamrel::ucbase

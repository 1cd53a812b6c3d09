/*
 * Builds the SQL term and reads its total back, so both calls must get the same dialect or the
 * SQLite scale is applied on one side only.
 */
#include "internal/usecase/ucbase/decimal_sum.hpp"

#include "internal/utils/text.hpp"

namespace tamrel::ucbase {

std::string summableDecimal(sql::Dialect d, std::string_view column) {
  if (d.kind() == sql::Dialect::Kind::kSqlite) {
    // 1.25 becomes 12500. ROUND comes first because CAST cuts the fraction, and a REAL product
    // just under 12500 would become 12499.
    return "CAST(ROUND(" + std::string(column) + " * 10000) AS INTEGER)";
  }
  return std::string(column);
}

decimal::Decimal decimalSum(sql::Dialect d, const sql::Value& v) {
  if (v.IsNull()) return {};
  if (d.kind() == sql::Dialect::Kind::kSqlite) return decimal::Decimal::FromScaled(v.ToInt64(), 4);
  return decimal::Decimal::Parse(utils::TrimSpace(v.ToText()));
}

}  // namespace tamrel::ucbase

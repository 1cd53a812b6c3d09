#pragma once
// Exact sums of decimal columns in SQL. SQLite keeps decimal(18,4) values as REAL, so
// there a sum is taken over whole ten-thousandths (the columns' four places), which are
// exact; the other back ends sum their DECIMAL columns as they are.
#include <string>
#include <string_view>

#include "platform/decimal/decimal.hpp"
#include "platform/sql/dialect.hpp"
#include "platform/sql/value.hpp"

namespace tamrel::ucbase {

// The term to put inside SUM(...) for `column`.
std::string summableDecimal(sql::Dialect d, std::string_view column);
// The value of a SUM over summableDecimal terms (NULL gives 0).
decimal::Decimal decimalSum(sql::Dialect d, const sql::Value& v);

}  // namespace tamrel::ucbase

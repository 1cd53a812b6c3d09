#pragma once
// Dates as typed, imported and stored: "YYYY-MM-DD" is the stored form; typed or
// imported dates may drop the leading zeros of month and day.
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/timex.hpp"

namespace tamrel::utils {

// "YYYY-M-D" with one or two digits for month and day, surrounding white space allowed;
// midnight in the local zone. Throws tamrel::Error.
Time ParseLooseDate(std::string_view text);
// "YYYY-MM-DD" exactly; midnight in the local zone. Throws tamrel::Error.
Time ParseDate(std::string_view text);
// The four spellings under which a "YYYY-MM-DD" date may be stored: zero-padded, bare,
// padded month only, padded day only (in this order, duplicates kept). Empty when the
// text is not a "YYYY-MM-DD" date.
std::vector<std::string> LooseDateVariants(std::string_view text);

// "YYYY-MM-DD" in the local zone.
std::string FormatDate(Time t);
// Exactly four ASCII digits.
bool IsFourDigitYear(std::string_view text);

}  // namespace tamrel::utils

#pragma once
// Time spans written as numbers with units, as in "90s", "1h30m", "1.5h" or "300ms"
// (units ns, us, µs, ms, s, m, h; an optional sign; "0" alone is zero). A number
// without a unit is refused, so that "90" is never silently taken as some unit.
#include <chrono>
#include <string>
#include <string_view>

namespace tamrel::cron {

// Throws tamrel::Error for an empty, malformed or out-of-range text.
std::chrono::nanoseconds ParseDuration(std::string_view text);

// The shortest text that ParseDuration reads back ("1h30m0s", "1.5s", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tamrel::cron

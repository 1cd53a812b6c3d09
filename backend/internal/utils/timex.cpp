/*
 * Formats instants as text. Both RFC 3339 overloads return early for the zero time, then obtain
 * calendar fields and an offset and pass them to one formatter; the current time uses the local
 * fields without an offset.
 */
#include "internal/utils/timex.hpp"

#include <fmt/format.h>

#include <ctime>

#include "internal/utils/text.hpp"
#include "platform/base/error.hpp"

namespace tamrel::utils {
namespace {

std::tm LocalTm(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Expects `tm` to be already shifted by `offset_seconds`; the offset only produces the suffix.
std::string FormatWithOffset(const std::tm& tm, long offset_seconds) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset_seconds == 0) return out + "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is split off first so that division works on a positive number: -12600 gives 3 hours
  // and 30 minutes, written "-03:30".
  long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return out + fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

}  // namespace

std::string FormatRFC3339(Time t) {
  if (t == Time{}) return {};
  std::tm tm = LocalTm(t);
  // tm_gmtoff is the local offset at this very instant, so it follows daylight saving.
  return FormatWithOffset(tm, tm.tm_gmtoff);
}

std::string FormatRFC3339(Time t, std::chrono::seconds utc_offset) {
  if (t == Time{}) return {};
  // The civil fields at the offset are the UTC fields of the shifted instant.
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t + utc_offset));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return FormatWithOffset(tm, static_cast<long>(utc_offset.count()));
}

std::string Now() {
  std::tm tm = LocalTm(std::chrono::system_clock::now());
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tamrel::utils

/*
 * Converts date text to instants at local midnight and back. One parser, strict or loose, checks
 * digits, separators and calendar ranges and throws at the first failure; its result either goes
 * through mktime or is respelled into the stored variants. Only the loose path trims, so the
 * strict one rejects surrounding blanks.
 */
#include "internal/utils/loose_date.hpp"

#include <fmt/format.h>

#include <ctime>

#include "internal/utils/text.hpp"
#include "platform/base/error.hpp"

namespace tamrel::utils {
namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` indexes the table, so it must be 1 to 12; ParseYMD checks the month first. February has 29
// days in 2024 but 28 in 1900.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct YMD {
  int y, m, d;
};

// Reads min_digits..max_digits decimal digits at s[*pos].
bool ReadNumber(std::string_view s, size_t* pos, size_t min_digits, size_t max_digits,
                int* out) {
  size_t n = 0;
  int v = 0;
  while (*pos + n < s.size() && n < max_digits && s[*pos + n] >= '0' && s[*pos + n] <= '9') {
    v = v * 10 + (s[*pos + n] - '0');
    ++n;
  }
  // Too few digits leave `*pos` and `*out` untouched. Surplus digits stay unread: in "2024-123-1"
  // the month reads as 12 and the caller then meets '3' instead of '-'.
  if (n < min_digits) return false;
  *pos += n;
  *out = v;
  return true;
}

YMD ParseYMD(std::string_view text, bool loose) {
  const char* layout = loose ? "YYYY-M-D" : "YYYY-MM-DD";
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("cannot parse {} as {}: {}", Quote(text), layout, why));
  };
  YMD r{};
  size_t pos = 0;
  size_t min_md = loose ? 1 : 2;
  if (!ReadNumber(text, &pos, 4, 4, &r.y)) throw bad("bad year");
  if (pos >= text.size() || text[pos] != '-') throw bad("bad separator");
  ++pos;
  if (!ReadNumber(text, &pos, min_md, 2, &r.m)) throw bad("bad month");
  if (pos >= text.size() || text[pos] != '-') throw bad("bad separator");
  ++pos;
  if (!ReadNumber(text, &pos, min_md, 2, &r.d)) throw bad("bad day");
  if (pos != text.size()) throw bad("extra text");
  if (r.m < 1 || r.m > 12) throw bad("month out of range");
  if (r.d < 1 || r.d > DaysInMonth(r.y, r.m)) throw bad("day out of range");
  return r;
}

Time LocalMidnight(const YMD& d) {
  std::tm tm{};
  tm.tm_year = d.y - 1900;
  tm.tm_mon = d.m - 1;
  tm.tm_mday = d.d;
  // A negative value makes mktime work out whether daylight saving applies on that date; 0 would
  // claim standard time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

Time ParseLooseDate(std::string_view text) { return LocalMidnight(ParseYMD(TrimSpace(text), true)); }

Time ParseDate(std::string_view text) { return LocalMidnight(ParseYMD(text, false)); }

std::vector<std::string> LooseDateVariants(std::string_view text) {
  YMD d;
  try {
    d = ParseYMD(text, false);
  } catch (const Error&) {
    return {};
  }
  // "2024-03-05" also gives "2024-3-5", "2024-03-5" and "2024-3-05"; for "2024-11-12" all four are
  // equal.
  return {
      fmt::format("{:04d}-{:02d}-{:02d}", d.y, d.m, d.d),
      fmt::format("{:04d}-{}-{}", d.y, d.m, d.d),
      fmt::format("{:04d}-{:02d}-{}", d.y, d.m, d.d),
      fmt::format("{:04d}-{}-{:02d}", d.y, d.m, d.d),
  };
}

std::string FormatDate(Time t) {
  // Flooring puts an instant half a second before the epoch in second -1, not 0.
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool IsFourDigitYear(std::string_view text) {
  if (text.size() != 4) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tamrel::utils

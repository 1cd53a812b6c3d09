// The cell readers of the HR import: dates, months and clock times in the forms that
// attendance machines and payroll sheets write.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::hrrecordcrud {
namespace {

// The next number, 2958466, would be 10000-01-01, which no longer fits the four-digit year that
// the readers print.
constexpr int64_t kMaxDayNumber = 2958465;  // 9999-12-31

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The number formed by the leading digits; -1 when there are none (or too many to mean a
// date part).
int64_t leadingNumber(std::string_view s) {
  // Text after the digits is ignored, so "05T08:15" gives 5. More than nine digits gives -1, which
  // keeps the value small enough for the later casts to int. The callers' range checks turn -1
  // into a refusal.
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0 || n > 9) return -1;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + n, v);
  return v;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The pieces are views into s, so the text behind s must outlive them. Empty pieces are kept and
// there is always at least one: "2024-3-" gives "2024", "3" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t cut = s.find(sep, start);
    out.push_back(s.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

// The whole text as a floating number (sign, fraction and exponent allowed).
std::optional<double> readNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts "inf" and "nan", hence the isfinite test. It takes a leading minus but
  // no leading plus, and leftover characters make the text unreadable.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Day 0 is 1899-12-30, so 1 is 1899-12-31, 25569 is 1970-01-01 and 45352 is 2024-03-01.
std::chrono::year_month_day dayNumberDate(int64_t n) {
  using namespace std::chrono;  // NOLINT
  return year_month_day{sys_days{year{1899} / December / 30} + days{n}};
}

std::optional<std::string> formatDate(int64_t y, int64_t m, int64_t d) {
  using namespace std::chrono;  // NOLINT
  // This must come before the casts below: it rejects the -1 of leadingNumber, which would
  // otherwise turn into a huge unsigned month or day.
  if (y <= 0 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // Days the calendar lacks (2024-02-30) are refused rather than stored as written.
  const year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

std::string formatClock(int h, int m) { return fmt::format("{:02d}:{:02d}", h, m); }

// ^(\d{1,2})\s*[时点]\s*(\d{1,2})?\s*分?$
bool matchChineseClock(std::string_view s, int* h, int* m) {
  // The position i is shared by the three lambdas, each of which moves it past what it has read.
  // On a false return h and m may already have been overwritten.
  size_t i = 0;
  auto digits = [&](int* out) {
    size_t start = i;
    while (i < s.size() && i - start < 2 && isDigit(s[i])) ++i;
    if (i == start) return false;
    *out = 0;
    for (size_t k = start; k < i; ++k) *out = *out * 10 + (s[k] - '0');
    return true;
  };
  auto blanks = [&] {
    while (i < s.size() && isSpace(s[i])) ++i;
  };
  auto mark = [&](std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!digits(h)) return false;
  blanks();
  if (!mark("时") && !mark("点")) return false;
  blanks();
  *m = 0;
  // The result is ignored because the minutes are optional: "8点" leaves m at 0, and "8时5" needs no
  // closing mark.
  digits(m);
  blanks();
  mark("分");
  // Anything left over means no match, which is why "8点半" is refused.
  return i == s.size();
}

// ^(\d{1,2}):(\d{1,2})(?::(\d{1,2}))?$ with a second of 0 to 59.
bool matchColonClock(std::string_view s, int* h, int* m) {
  // Hour and minute are limited only to two digits here; the caller checks their ranges. A second
  // is checked and then dropped, so "8:30:15" reads as 8:30.
  std::vector<std::string_view> parts = split(s, ':');
  if (parts.size() != 2 && parts.size() != 3) return false;
  for (std::string_view p : parts) {
    if (p.empty() || p.size() > 2 || !allDigits(p)) return false;
  }
  *h = static_cast<int>(leadingNumber(parts[0]));
  *m = static_cast<int>(leadingNumber(parts[1]));
  return parts.size() == 2 || leadingNumber(parts[2]) <= 59;
}

}  // namespace

std::optional<std::string> normalizeImportDate(std::string_view cell) {
  std::string_view s = utils::TrimSpace(cell);
  if (s.empty()) return std::nullopt;
  // A cell with a separator is never taken for a day number. "45352.5" is therefore split at the
  // dot into two parts and refused, instead of losing its fraction.
  const bool separated = s.find_first_of("-/.") != std::string_view::npos ||
                         s.find("年") != std::string_view::npos ||
                         s.find("月") != std::string_view::npos ||
                         s.find("日") != std::string_view::npos;
  if (!separated) {
    if (auto v = readNumber(s)) {
      const double whole = std::trunc(*v);
      // A number outside the range falls through to the split below, where it has too few parts:
      // "20240305" ends as unreadable.
      if (whole >= 1 && whole <= kMaxDayNumber) {
        const auto ymd = dayNumberDate(static_cast<int64_t>(whole));
        return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
      }
    }
  }
  // Cutting at the first space drops a clock time: "2024/3/5 8:00" becomes "2024/3/5", then
  // "2024-3-5". Parts after the third are ignored.
  std::string date(s.substr(0, s.find(' ')));
  for (std::string_view sep : {"/", ".", "年", "月"}) date = replaceAll(date, sep, "-");
  date = replaceAll(date, "日", "");
  std::vector<std::string_view> parts = split(date, '-');
  if (parts.size() < 3) return std::nullopt;
  return formatDate(leadingNumber(parts[0]), leadingNumber(parts[1]), leadingNumber(parts[2]));
}

std::optional<std::string> normalizeImportMonth(std::string_view cell) {
  std::string_view s = utils::TrimSpace(cell);
  if (s.empty()) return std::nullopt;
  int64_t y = 0, m = 0;
  // Six and eight digits are read as year and month before the day number is tried; otherwise
  // "202403" would pass as a day number. The day of an eight-digit cell is not checked.
  if (allDigits(s) && (s.size() == 6 || s.size() == 8)) {
    y = leadingNumber(s.substr(0, 4));
    m = leadingNumber(s.substr(4, 2));
  } else if (allDigits(s)) {
    auto v = readNumber(s);
    // The lower bound is 1970-01-01. Without it a bare year such as "2024" would be taken as a day
    // in 1905.
    if (!v || *v < 25569 || *v > kMaxDayNumber) return std::nullopt;
    const auto ymd = dayNumberDate(static_cast<int64_t>(*v));
    return fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()));
  } else {
    std::string t(s);
    // The day mark becomes a dash too, and the loops below strip dashes at both ends: "2024年3月"
    // turns into "2024-3-" and then "2024-3". A leading dash left in place would make the first
    // part empty and the year -1.
    for (std::string_view sep : {"/", ".", "年", "月", "日"}) t = replaceAll(t, sep, "-");
    std::string_view v = t;
    while (!v.empty() && v.front() == '-') v.remove_prefix(1);
    while (!v.empty() && v.back() == '-') v.remove_suffix(1);
    std::vector<std::string_view> parts = split(v, '-');
    if (parts.size() < 2) return std::nullopt;
    y = leadingNumber(parts[0]);
    m = leadingNumber(parts[1]);
  }
  // The four-digit minimum for the year refuses "3/2024", which would otherwise be read as year 3.
  if (y < 1000 || y > 9999 || m < 1 || m > 12) return std::nullopt;
  return fmt::format("{:04d}-{:02d}", y, m);
}

std::optional<std::string> normalizeAttendanceTime(std::string_view cell) {
  std::string_view s = utils::TrimSpace(cell);
  // An empty cell is a valid result, an empty string; nullopt is kept for text that cannot be
  // read.
  if (s.empty()) return std::string();
  char half = 0;  // 'A' or 'P'
  if (s.size() >= 2) {
    // Clearing bit 0x20 turns ASCII lower case into upper case, so "pm" and "PM" match alike.
    const char a = static_cast<char>(s[s.size() - 2] & ~0x20), b = static_cast<char>(s.back() & ~0x20);
    if ((a == 'A' || a == 'P') && b == 'M') {
      half = a;
      s = utils::TrimSpace(s.substr(0, s.size() - 2));
    }
  }
  // Drops a date in front of the time, as in "2024-03-05T08:15". The AM or PM mark has to be gone
  // by now, or "8:30 PM" would keep only "PM".
  if (size_t cut = s.find_last_of(" T"); cut != std::string_view::npos) {
    s = utils::TrimSpace(s.substr(cut + 1));
  }
  int h = 0, m = 0;
  if (matchChineseClock(s, &h, &m) || matchColonClock(s, &h, &m)) {
    // handled below
  } else if (s.find('.') == std::string_view::npos) {
    if (!allDigits(s) || s.size() > 2) return std::nullopt;
    h = static_cast<int>(leadingNumber(s));
    if (h > 23) return std::nullopt;
  } else {
    auto v = readNumber(s);
    // Accepts a pure fraction of a day or a number from 1000 up. Values between, such as "8.5",
    // are refused rather than guessed to be hours.
    if (!v || *v < 0 || (*v >= 1 && *v < 1000)) return std::nullopt;
    // A spreadsheet time (a fraction of a day), or a day number carrying one.
    double minutes = std::round((*v - std::floor(*v)) * 1440.0);
    // 0.375 gives 540 minutes, or 09:00. A fraction just under one day, such as 0.9999999, rounds
    // to 1440 and wraps to 00:00, because 24:00 is not a valid result.
    int total = static_cast<int>(minutes);
    if (total >= 1440) total = 0;
    return formatClock(total / 60, total % 60);
  }
  if (half != 0) {
    // With a half-day mark the hour must be 1 to 12, so "13:00 PM" and "0 AM" are refused. 12 AM
    // becomes 0, and 12 PM stays 12.
    if (h < 1 || h > 12) return std::nullopt;
    if (half == 'A' && h == 12) h = 0;
    if (half == 'P' && h < 12) h += 12;
  }
  if (h > 23 || m > 59) return std::nullopt;
  return formatClock(h, m);
}

// Keeps a running maximum: feed each month in turn together with the previous result. Comparing
// number pairs, year first, puts "2024-3" before "2024-11", which plain text order would not. A
// month that cannot be read counts as -1 and does not replace a readable one, and a tie keeps the
// earlier text.
std::string monthAfter(std::string latest, std::string_view month) {
  auto parts = [](std::string_view s) {
    const size_t dash = s.find('-');
    const int64_t y = leadingNumber(s.substr(0, dash));
    const int64_t m = dash == std::string_view::npos ? -1 : leadingNumber(s.substr(dash + 1));
    return std::pair<int64_t, int64_t>{y, m};
  };
  if (latest.empty()) {
    if (!utils::TrimSpace(month).empty()) return std::string(month);
    return latest;
  }
  if (parts(month) > parts(latest)) return std::string(month);
  return latest;
}

}  // namespace tamrel::hrrecordcrud

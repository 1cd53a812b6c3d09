/*
 * Converts database values between types, and dates and times to and from text. Each Value::To
 * method switches on the stored type, returns when the value fits the target, and otherwise breaks
 * out to Unconvertible, which throws. Time texts go through ParseTime, and both it and the date
 * case of ToTime narrow to a Time through TimeFromSeconds, so the range rule sits in one place. In
 * the other direction FormatTime writes an instant in whatever offset it is given, which ToText
 * takes from LocalOffset for that same instant.
 */
#include "platform/sql/value.hpp"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/base/error.hpp"

namespace tamrel::sql {
namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

const char* TypeName(Value::Type t) {
  switch (t) {
    case Value::Type::kNull: return "NULL";
    case Value::Type::kInt: return "integer";
    case Value::Type::kUint: return "unsigned integer";
    case Value::Type::kDouble: return "double";
    case Value::Type::kBool: return "boolean";
    case Value::Type::kText: return "text";
    case Value::Type::kBlob: return "blob";
    case Value::Type::kTime: return "time";
    case Value::Type::kDate: return "date";
  }
  return "?";
}

// Being [[noreturn]], this lets the To methods end without a return value. Only texts are shown in
// the message, cut to 64 bytes and quoted so that control characters cannot garble it.
[[noreturn]] void Unconvertible(const Value& v, const char* target) {
  if (v.IsNull()) throw Error(fmt::format("sql: cannot read NULL as {}", target));
  std::string shown;
  if (v.type() == Value::Type::kText) shown = " " + Quote(v.text().substr(0, 64));
  throw Error(fmt::format("sql: cannot read {}{} as {}", TypeName(v.type()), shown, target));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts a text only if all of it is one decimal number that fits T: "12x" stops before the end
// and fails, and an overflowing number fails through ec. The plus sign is removed by hand because
// from_chars does not take one.
template <typename T>
bool ParseInteger(std::string_view s, T* out) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads exactly `n` digits at `s[*pos]`.
bool Digits(std::string_view s, size_t* pos, int n, int* out) {
  // The length is checked before any byte is read. *pos and *out change only when all n digits are
  // there.
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

// Leaves *pos just after the day, so that callers can judge what follows. On failure *pos may
// already have moved, so it must not be used again.
bool ParseDatePart(std::string_view s, size_t* pos, Date* out) {
  int y, m, d;
  if (!Digits(s, pos, 4, &y) || *pos >= s.size() || s[*pos] != '-') return false;
  ++*pos;
  if (!Digits(s, pos, 2, &m) || *pos >= s.size() || s[*pos] != '-') return false;
  ++*pos;
  if (!Digits(s, pos, 2, &d)) return false;
  Date date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // The digits alone would allow "2023-02-30"; ok() rejects days that the month does not have.
  if (!date.ok()) return false;
  *out = date;
  return true;
}

}  // namespace

int64_t Value::ToInt64() const {
  switch (type()) {
    case Type::kInt: return int_value();
    case Type::kUint:
      if (uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      return static_cast<int64_t>(uint_value());
    case Type::kBool: return bool_value() ? 1 : 0;
    case Type::kDouble: {
      double d = double_value();
      // The upper bound is 2^63 and is exclusive, because the largest int64_t has no exact double
      // and the cast would overflow at 2^63. The lower bound, -2^63, is exact and allowed. NaN
      // fails the trunc comparison and infinities fail the range, so the cast below stays defined.
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        return static_cast<int64_t>(d);
      }
      break;
    }
    case Type::kText: {
      int64_t v;
      if (ParseInteger(text(), &v)) return v;
      break;
    }
    default: break;
  }
  Unconvertible(*this, "int64");
}

uint64_t Value::ToUint64() const {
  switch (type()) {
    case Type::kUint: return uint_value();
    case Type::kInt:
      if (int_value() < 0) break;
      return static_cast<uint64_t>(int_value());
    case Type::kBool: return bool_value() ? 1 : 0;
    case Type::kDouble: {
      double d = double_value();
      // The same test for unsigned: 2^64 is the first double that does not fit.
      if (std::trunc(d) == d && d >= 0 && d < 1.8446744073709552e19) return static_cast<uint64_t>(d);
      break;
    }
    case Type::kText: {
      uint64_t v;
      std::string_view t = Trim(text());
      if (!t.empty() && t.front() != '-' && ParseInteger(t, &v)) return v;
      break;
    }
    default: break;
  }
  Unconvertible(*this, "uint64");
}

double Value::ToDouble() const {
  switch (type()) {
    case Type::kDouble: return double_value();
    // Integers beyond 2^53 in size may be rounded to the nearest double; this is not treated as an
    // error.
    case Type::kInt: return static_cast<double>(int_value());
    case Type::kUint: return static_cast<double>(uint_value());
    case Type::kBool: return bool_value() ? 1 : 0;
    case Type::kText: {
      std::string_view s = Trim(text());
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      double d;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return d;
      break;
    }
    default: break;
  }
  Unconvertible(*this, "double");
}

bool Value::ToBool() const {
  switch (type()) {
    case Type::kBool: return bool_value();
    case Type::kInt: return int_value() != 0;
    case Type::kUint: return uint_value() != 0;
    // Just these spellings count, after blanks are trimmed; "yes" or "2" throws. An integer, by
    // contrast, is true for any value but zero, and a double is not converted at all.
    case Type::kText: {
      std::string_view s = Trim(text());
      if (s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "True") return true;
      if (s == "0" || s == "f" || s == "false" || s == "FALSE" || s == "False") return false;
      break;
    }
    default: break;
  }
  Unconvertible(*this, "bool");
}

std::string Value::ToText() const {
  switch (type()) {
    case Type::kText: return text();
    case Type::kBlob: return blob().bytes;
    case Type::kInt: return std::to_string(int_value());
    case Type::kUint: return std::to_string(uint_value());
    case Type::kDouble: return fmt::format("{}", double_value());
    case Type::kBool: return bool_value() ? "true" : "false";
    // The offset is looked up for this very instant, so summer and winter times each get their
    // own.
    case Type::kTime: return FormatTime(time(), LocalOffset(time()));
    case Type::kDate: return FormatDate(date());
    default: break;
  }
  // Every other type has a text form, so only NULL gets here.
  Unconvertible(*this, "text");
}

Blob Value::ToBlob() const {
  switch (type()) {
    case Type::kBlob: return blob();
    case Type::kText: return Blob{text()};
    default: break;
  }
  Unconvertible(*this, "blob");
}

Time Value::ToTime() const {
  switch (type()) {
    case Type::kTime: return time();
    case Type::kDate:
      // A date becomes midnight UTC, whereas ToDate reads the day in the local zone. West of UTC
      // the round trip therefore lands a day earlier: 2024-05-01 comes back as 2024-04-30. A date
      // outside the range of Time throws.
      if (auto t = TimeFromSeconds(std::chrono::sys_seconds(sys_days(date())))) return *t;
      break;
    case Type::kText:
      if (auto t = ParseTime(text())) return *t;
      break;
    default: break;
  }
  Unconvertible(*this, "time");
}

Date Value::ToDate() const {
  switch (type()) {
    case Type::kDate: return date();
    case Type::kTime: {
      // The calendar day in the process's zone, as a user would read the stored time.
      Time t = time();
      // The offset is added before cutting to days: 02:00 UTC on 1 May at -05:00 is 21:00 on 30
      // April. floor, unlike a plain cast, also picks the right day before 1970.
      auto local = std::chrono::floor<seconds>(t) + LocalOffset(t);
      return Date(std::chrono::floor<days>(local));
    }
    case Type::kText:
      if (auto d = ParseDate(text())) return *d;
      break;
    default: break;
  }
  Unconvertible(*this, "date");
}

std::optional<Date> ParseDate(std::string_view text) {
  size_t pos = 0;
  Date d;
  if (!ParseDatePart(text, &pos, &d)) return std::nullopt;
  if (pos == text.size()) return d;
  // A date-time text gives its own calendar day.
  if (text[pos] == ' ' || text[pos] == 'T') return d;
  return std::nullopt;
}

// Walks the text once with pos, each part starting where the one before stopped. Seconds, fraction
// and zone are optional, but a time needs at least hours and minutes, and anything left over makes
// the whole text invalid. A bare date means midnight in default_offset.
std::optional<Time> ParseTime(std::string_view s, seconds default_offset) {
  s = Trim(s);
  size_t pos = 0;
  Date d;
  if (!ParseDatePart(s, &pos, &d)) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  int64_t micros = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    ++pos;
    if (!Digits(s, &pos, 2, &hh) || pos >= s.size() || s[pos] != ':') return std::nullopt;
    ++pos;
    if (!Digits(s, &pos, 2, &mm)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!Digits(s, &pos, 2, &ss)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits after the sixth are read but cut, not rounded: ".1234567" gives 123456.
          if (n < 6) micros = micros * 10 + (s[pos] - '0');
          ++n;
          ++pos;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction up to microseconds: ".5" reads as 5 and is multiplied five
        // times, giving 500000.
        for (int i = n; i < 6; ++i) micros *= 10;
      }
    }
    // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60
    // becomes 00:00:00 of the next day.
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  }
  seconds offset = default_offset;
  if (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos < s.size()) {
    char c = s[pos];
    if (c == 'Z' || c == 'z') {
      offset = seconds(0);
      ++pos;
    } else if (c == '+' || c == '-') {
      ++pos;
      int oh = 0, om = 0, os = 0;
      if (!Digits(s, &pos, 2, &oh)) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!Digits(s, &pos, 2, &om)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') {
          ++pos;
          if (!Digits(s, &pos, 2, &os)) return std::nullopt;
        }
      } else if (pos + 2 <= s.size()) {
        if (!Digits(s, &pos, 2, &om)) return std::nullopt;
      }
      // The offset counts east of UTC and is subtracted later: "12:00+02" is 10:00 UTC.
      offset = seconds(oh * 3600 + om * 60 + os);
      if (c == '-') offset = -offset;
    } else {
      return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
  }
  // Whole seconds hold any four-digit year; only the last step narrows to a Time.
  const std::chrono::sys_seconds secs =
      sys_days(d) + std::chrono::hours(hh) + std::chrono::minutes(mm) + seconds(ss) - offset;
  return TimeFromSeconds(secs, microseconds(micros));
}

std::optional<Time> TimeFromSeconds(std::chrono::sys_seconds secs, std::chrono::nanoseconds frac) {
  constexpr int64_t kYearOne = -62135596800;  // 0001-01-01T00:00:00Z, seconds since 1970
  // 128 bits are needed because the end of the year 9999 is about 2.5e20 nanoseconds after 1970,
  // while 64 bits end near 9.2e18.
  const __int128 ns = static_cast<__int128>(secs.time_since_epoch().count()) * 1000000000 +
                      static_cast<__int128>(frac.count());
  // This must come before the range check, which would reject the year 1. Only the exact instant
  // matches; one microsecond later gives nullopt.
  if (ns == static_cast<__int128>(kYearOne) * 1000000000) return kZeroTime;
  // The limits below and the construction of the Time count in nanoseconds, so a library whose
  // system clock ticks differently must fail to compile here.
  static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);
  using Rep = Time::duration::rep;
  if (ns < std::numeric_limits<Rep>::min() || ns > std::numeric_limits<Rep>::max()) {
    return std::nullopt;
  }
  return Time(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

namespace {

// Writes v as exactly n decimal digits (v < 10^n) ending just before `end`.
char* PutDigits(char* end, unsigned v, int n) {
  // Digits are produced from the last to the first, so 7 with n = 2 becomes "07".
  for (int i = 0; i < n; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

// Whole-array replies format two time stamps per row, so dates of four-digit years are
// written by hand; fmt stays for the rest (negative or five-digit years).
bool PlainYear(Date d) {
  const int y = static_cast<int>(d.year());
  return y >= 0 && y <= 9999;
}

}  // namespace

std::string FormatDate(Date d) {
  // The fixed buffer below has room for exactly four year digits, so other years must leave here.
  if (!PlainYear(d)) {
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  }
  char buf[10];
  PutDigits(buf + 4, static_cast<unsigned>(static_cast<int>(d.year())), 4);
  buf[4] = '-';
  PutDigits(buf + 7, static_cast<unsigned>(d.month()), 2);
  buf[7] = '-';
  PutDigits(buf + 10, static_cast<unsigned>(d.day()), 2);
  // buf has no terminating zero, so the length is passed explicitly.
  return std::string(buf, sizeof buf);
}

std::string FormatTime(Time t, seconds offset) {
  // Shifting first makes every field below local; the instant stays readable only because the same
  // offset is written at the end. floor drops the nanoseconds towards the past, before 1970 too.
  auto us = std::chrono::floor<microseconds>(t) + offset;
  auto day = std::chrono::floor<days>(us);
  Date d(day);
  std::chrono::hh_mm_ss<microseconds> tod(us - day);
  int64_t off = offset.count();
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  int64_t frac = tod.subseconds().count();
  // "YYYY-MM-DD hh:mm:ss[.ffffff]+hh:mm", the fraction without trailing zeros. A time point
  // in nanoseconds spans the years 1677-2262, so the year always has four digits.
  char buf[33];
  // The longest result takes 32 bytes: 19 up to the seconds, 7 for the fraction and 6 for the
  // zone.
  char* p = buf;
  PutDigits(p + 4, static_cast<unsigned>(static_cast<int>(d.year())), 4);
  p[4] = '-';
  PutDigits(p + 7, static_cast<unsigned>(d.month()), 2);
  p[7] = '-';
  PutDigits(p + 10, static_cast<unsigned>(d.day()), 2);
  p[10] = ' ';
  PutDigits(p + 13, static_cast<unsigned>(tod.hours().count()), 2);
  p[13] = ':';
  PutDigits(p + 16, static_cast<unsigned>(tod.minutes().count()), 2);
  p[16] = ':';
  PutDigits(p + 19, static_cast<unsigned>(tod.seconds().count()), 2);
  p += 19;
  // A zero fraction must be skipped, since the loop that strips zeros would never end on it.
  if (frac != 0) {
    *p++ = '.';
    int width = 6;
    // width shrinks with each zero removed, which keeps the leading ones: 5000 microseconds ends
    // as 5 with width 3, written ".005".
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    // PutDigits returns the start of what it wrote, so the width is added to move past it.
    p = PutDigits(p + width, static_cast<unsigned>(frac), width) + width;
  }
  *p++ = sign;
  p = PutDigits(p + 2, static_cast<unsigned>(off / 3600), 2) + 2;
  *p++ = ':';
  // off is already positive here: -19800 was split into '-' and 19800, giving "-05:30". Seconds of
  // an offset are not written.
  p = PutDigits(p + 2, static_cast<unsigned>(off / 60 % 60), 2) + 2;
  return std::string(buf, p);
}

seconds LocalOffset(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  // localtime_r fills the caller's own struct, so threads do not share a result as they would with
  // localtime. If it fails, the time is treated as UTC.
  if (localtime_r(&secs, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass through
  // unchanged; as negative chars they would fall below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tamrel::sql

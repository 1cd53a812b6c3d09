/*
 * Turns a cron expression into a Schedule and finds its first activation after a given instant.
 * Parse stores each of the five fields as a 64-bit set in which bit v stands for value v. Next
 * walks forward through civil minutes in the schedule's zone, or the system's local zone when none
 * is named, skipping months, days and hours the sets exclude, and converts a matching minute back
 * to a real instant. An @every schedule uses none of the sets and just adds its interval.
 */
#include "platform/cron/cron.hpp"

// libdate-tz is built with these; the declarations must agree with the library.
#define USE_OS_TZDB 1
#define HAS_STRING_VIEW 1
#define ONLY_C_LOCALE 1
#include <date/tz.h>
#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/cron/duration.hpp"

namespace tamrel::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using LocalMinutes = date::local_time<minutes>;

// ParseRange recognizes the day of week by the address of kDow, so pass that object itself and not
// a copy.
struct Bounds {
  int min, max;
  const char* const* names;  // lower-case names for min.., or null
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr Bounds kMinute{0, 59, nullptr};
constexpr Bounds kHour{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonth{1, 12, kMonthNames};
// 7 is accepted as another name of Sunday.
constexpr Bounds kDow{0, 7, kDowNames};

// Keeps empty pieces and returns at least one, so callers may use element 0 unchecked. "1,,2"
// yields an empty middle piece, which ParseValue then rejects.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Unlike Split, takes a run of blanks as one separator and yields no empty pieces.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int ParseValue(std::string_view text, const Bounds& b) {
  if (b.names != nullptr) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The day-of-week range 0 to 7 has eight values but only seven names; taking one off keeps the
    // loop inside kDowNames.
    int count = b.max - b.min + 1 - (b.names == kDowNames ? 1 : 0);
    for (int i = 0; i < count; ++i) {
      if (lower == b.names[i]) return b.min + i;
    }
  }
  // Nine digits always fit an int, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) throw Error(fmt::format("failed to parse int from {}", text));
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Error(fmt::format("failed to parse int from {}", text));
    v = v * 10 + (c - '0');
  }
  return v;
}

// One comma-separated element: "*", "?", "a", "a-b", each optionally with "/step".
uint64_t ParseRange(std::string_view expr, const Bounds& b, bool* star) {
  std::vector<std::string_view> step_parts = Split(expr, '/');
  if (step_parts.size() > 2) throw Error(fmt::format("too many slashes: {}", expr));
  std::vector<std::string_view> range = Split(step_parts[0], '-');
  if (range.size() > 2) throw Error(fmt::format("too many hyphens: {}", expr));
  int start, end;
  bool is_star = false;
  if (range[0] == "*" || range[0] == "?") {
    if (range.size() != 1) throw Error(fmt::format("too many hyphens: {}", expr));
    start = b.min, end = b.max, is_star = true;
    // Stops at Saturday, since 7 would only repeat Sunday.
    if (&b == &kDow) end = 6;
  } else {
    start = ParseValue(range[0], b);
    end = range.size() == 2 ? ParseValue(range[1], b) : start;
  }
  int step = 1;
  // As a minute field "10/20" gives 10, 30 and 50. As a day of week "1/2" gives 1, 3 and 5: its
  // range ends at 6, so Sunday is not reached as 7.
  if (step_parts.size() == 2) {
    step = ParseValue(step_parts[1], Bounds{0, 0, nullptr});
    // "a/n" means from a to the end of the field.
    if (!is_star && range.size() == 1) end = (&b == &kDow) ? 6 : b.max;
    if (step > 1) is_star = false;
  }
  if (start < b.min) throw Error(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, expr));
  if (end > b.max) throw Error(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, expr));
  if (start > end) throw Error(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  if (step == 0) throw Error(fmt::format("step of range should be a positive number: {}", expr));
  uint64_t bits = 0;
  // The checks above keep v between 0 and 59, so the shift stays within 64 bits.
  for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  if (is_star) *star = true;
  return bits;
}

// Elements only ever set `*star`, so a single star in a list marks the whole field, as in "1,*".
uint64_t ParseField(std::string_view field, const Bounds& b, bool* star) {
  uint64_t bits = 0;
  *star = false;
  for (std::string_view part : Split(field, ',')) bits |= ParseRange(part, b, star);
  return bits;
}

constexpr uint64_t kEveryHour = (uint64_t{1} << 24) - 1;

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

}  // namespace

Schedule Parse(std::string_view expr) {
  Schedule s;
  std::string_view rest = expr;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty()) throw Error("empty schedule");
  for (std::string_view prefix : {"CRON_TZ=", "TZ="}) {
    if (rest.substr(0, prefix.size()) != prefix) continue;
    size_t sp = rest.find_first_of(" \t");
    if (sp == std::string_view::npos) throw Error(fmt::format("missing schedule after time zone: {}", expr));
    std::string name(rest.substr(prefix.size(), sp - prefix.size()));
    try {
      s.zone_ = date::locate_zone(name);
    } catch (const std::exception& e) {
      throw Error(fmt::format("provided bad location {}: {}", name, e.what()));
    }
    s.zone_name_ = name;
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    break;
  }
  // Trailing blanks were trimmed first, so a blank found after the zone has text behind it and
  // `rest` is not empty here.
  if (rest.front() == '@') {
    if (rest.substr(0, 7) == "@every ") {
      std::string_view text = rest.substr(7);
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      std::chrono::nanoseconds d;
      try {
        d = ParseDuration(text);
      } catch (const Error& e) {
        throw Error::Wrap(fmt::format("failed to parse duration {}", rest), e);
      }
      if (d.count() <= 0) throw Error(fmt::format("@every needs a positive duration: {}", rest));
      // Activations fall on whole seconds and at least one second apart.
      auto whole = std::chrono::duration_cast<seconds>(d);
      // Fractions are cut off: 1500 ms becomes 1 s, and 300 ms is raised to 1 s. Next also relies
      // on a nonzero every_ to tell this kind of schedule apart.
      if (whole < seconds(1)) whole = seconds(1);
      s.every_ = whole;
      return s;
    }
    const char* fields = nullptr;
    if (rest == "@yearly" || rest == "@annually") {
      fields = "0 0 1 1 *";
    } else if (rest == "@monthly") {
      fields = "0 0 1 * *";
    } else if (rest == "@weekly") {
      fields = "0 0 * * 0";
    } else if (rest == "@daily" || rest == "@midnight") {
      fields = "0 0 * * *";
    } else if (rest == "@hourly") {
      fields = "0 * * * *";
    } else {
      throw Error(fmt::format("unrecognized descriptor: {}", rest));
    }
    // The fixed text has neither a zone nor a descriptor, so this recurses only once, and the zone
    // read above has to be copied over.
    Schedule d = Parse(fields);
    d.zone_ = s.zone_;
    d.zone_name_ = s.zone_name_;
    return d;
  }
  std::vector<std::string_view> f = Fields(rest);
  if (f.size() != 5) {
    throw Error(fmt::format("expected exactly 5 fields, found {}: {}", f.size(), rest));
  }
  // Receives the star flags of minute, hour and month, which nothing reads; only those of the two
  // day fields matter.
  bool star;
  s.minute_ = ParseField(f[0], kMinute, &star);
  s.hour_ = ParseField(f[1], kHour, &star);
  s.dom_ = ParseField(f[2], kDom, &s.dom_star_);
  s.month_ = ParseField(f[3], kMonth, &star);
  s.dow_ = ParseField(f[4], kDow, &s.dow_star_);
  // Next looks weekdays up as 0 to 6, so bit 7 moves to bit 0: "5-7" becomes Friday, Saturday and
  // Sunday.
  if (Has(s.dow_, 7)) s.dow_ = (s.dow_ & ~(uint64_t{1} << 7)) | 1;
  return s;
}

namespace {

// The instants at which the zone shows the civil minute `lm`: none in a gap, two in
// an overlap (earliest first).
std::vector<Clock::time_point> Instants(const date::time_zone* zone, LocalMinutes lm) {
  std::vector<Clock::time_point> out;
  if (zone != nullptr) {
    date::local_info info = zone->get_info(lm);
    if (info.result == date::local_info::nonexistent) return out;
    // In an overlap `first` is the offset before the change, hence the earlier instant. With
    // offsets of -4 h and then -5 h, 01:30 is 05:30 UTC and then 06:30 UTC.
    out.push_back(Clock::time_point(lm.time_since_epoch() - info.first.offset));
    if (info.result == date::local_info::ambiguous) {
      out.push_back(Clock::time_point(lm.time_since_epoch() - info.second.offset));
    }
    return out;
  }
  date::year_month_day ymd{date::floor<date::days>(lm)};
  auto tod = lm - date::floor<date::days>(lm);
  // Without a zone object, mktime is asked under both daylight-saving flags, since in an overlap
  // each flag picks a different instant.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(tod.count() / 60);
    tm.tm_min = static_cast<int>(tod.count() % 60);
    tm.tm_isdst = dst;
    std::time_t tt = std::mktime(&tm);
    if (tt == -1) continue;
    std::tm back{};
    localtime_r(&tt, &back);
    // Reading the local fields as if they were UTC gives civil seconds, comparable with `lm`. A
    // time that mktime shifted, out of a gap or for a flag not in force, fails the comparison.
    std::time_t back_civil = timegm(&back);
    // Only instants that really show this civil minute count.
    if (back_civil / 60 != lm.time_since_epoch().count()) continue;
    Clock::time_point t = Clock::from_time_t(tt);
    bool seen = false;
    for (auto& o : out) seen |= o == t;
    if (!seen) out.push_back(t);
  }
  // Standard time is tried first but usually comes second in an overlap, so the pair may need
  // swapping.
  if (out.size() == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
  return out;
}

LocalMinutes ToLocal(const date::time_zone* zone, Clock::time_point t) {
  auto secs = date::floor<seconds>(t);
  if (zone != nullptr) {
    return date::floor<minutes>(zone->to_local(secs));
  }
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalMinutes(date::floor<minutes>(seconds(timegm(&tm))));
}

}  // namespace

Clock::time_point Schedule::Next(Clock::time_point t) const {
  if (every_.count() > 0) {
    // Dropping the fraction still gives a result later than `t`, as every_ is at least one second:
    // 10:00:00.7 with 5 s gives 10:00:05.
    auto base = date::floor<seconds>(t);
    return base + every_;
  }
  const auto* zone = static_cast<const date::time_zone*>(zone_);
  // Starts at the following civil minute, so an activation in the minute of `t` is not returned
  // again: 10:00:30 starts the search at 10:01.
  LocalMinutes lm = ToLocal(zone, t) + minutes(1);
  // Bounds the search for dates that never come, such as 30 February; Next then returns
  // time_point::max().
  const LocalMinutes limit = lm + date::days(5 * 366 + 2);
  while (lm < limit) {
    auto day = date::floor<date::days>(lm);
    date::year_month_day ymd{day};
    unsigned month = static_cast<unsigned>(ymd.month());
    if (!Has(month_, static_cast<int>(month))) {
      date::year_month_day first = ymd.year() / ymd.month() / 1;
      // Adding the month to day 1 always gives a real date, which adding it to a 31st would not.
      lm = LocalMinutes(date::local_days(first + date::months(1)));
      continue;
    }
    unsigned dom = static_cast<unsigned>(ymd.day());
    unsigned dow = date::weekday(day).c_encoding();
    bool dom_ok = Has(dom_, static_cast<int>(dom));
    bool dow_ok = Has(dow_, static_cast<int>(dow));
    // With both day fields restricted, either may match: "0 0 13 * 5" runs on every 13th and every
    // Friday. A star field has all its days set, so with one the other field alone decides.
    bool day_ok = (dom_star_ || dow_star_) ? (dom_ok && dow_ok) : (dom_ok || dow_ok);
    if (!day_ok) {
      lm = LocalMinutes(day + date::days(1));
      continue;
    }
    auto tod = (lm - LocalMinutes(day)).count();
    int hour = static_cast<int>(tod / 60);
    int minute = static_cast<int>(tod % 60);
    if (!Has(hour_, hour)) {
      // After hour 23 this is midnight of the next day, so the month and day are checked again.
      lm = LocalMinutes(day) + std::chrono::hours(hour + 1);
      continue;
    }
    if (!Has(minute_, minute)) {
      lm += minutes(1);
      continue;
    }
    // When the clocks go back, a job at fixed hours runs once, at the first of the
    // repeated instants; a job of every hour asked from inside the repeated hour also
    // takes the second ones. (Asked from before it, the search walks civil time forward
    // and resumes after the repeated hour.)
    std::vector<Clock::time_point> at = Instants(zone, lm);
    if (!at.empty() && at.front() > t) return at.front();
    // If `t` is the second 01:10, the first 01:11 is already past and only the second lies ahead.
    if (at.size() == 2 && at[1] > t && hour_ == kEveryHour) return at[1];
    // Also reached when the clocks skip this minute: a daily 02:30 job does not run on a day
    // without 02:30, and the search goes on to the next day.
    lm += minutes(1);
  }
  return Clock::time_point::max();
}

}  // namespace tamrel::cron

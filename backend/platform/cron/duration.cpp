/*
 * Turns texts such as "1h30m" into nanoseconds and back. Parsing consumes one number and unit at a
 * time, scales it to nanoseconds, adds it to an unsigned total and applies the sign last.
 * Formatting takes the magnitude apart again, with a single unit below one second and hours,
 * minutes and seconds from there on.
 */
#include "platform/cron/duration.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "platform/base/error.hpp"

namespace tamrel::cron {
namespace {

// 2^63 is the magnitude of the most negative int64_t and one more than the largest positive one,
// so only a negative duration may reach it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Zero means an unknown unit. The micro sign and the Greek letter mu look alike but are different
// characters, so both are accepted.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

}  // namespace

std::chrono::nanoseconds ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("invalid duration " + Quoted(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // This has to come before the loop, which would demand a unit. The sign is already gone, so "-0"
  // and "+0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) throw invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking before the multiplication keeps v * 10 plus a digit from wrapping around.
      if (v > (kLimit - 1) / 10) throw invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) throw invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Further digits are still consumed so that the unit is found after them, but frac and
        // scale stay in step.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) throw invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    if (unit_text.empty()) throw Error("missing unit in duration " + Quoted(orig));
    uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      throw Error(fmt::format("unknown unit {} in duration {}", Quoted(unit_text), Quoted(orig)));
    }
    if (v > kLimit / unit) throw invalid();
    v *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, giving 5 * 360000000000 ns, or 30 minutes. The cast
      // cuts off anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) throw invalid();
    }
    total += v;
    if (total > kLimit) throw invalid();
  }
  // Negating as unsigned lets a total of 2^63 become INT64_MIN, whose magnitude int64_t cannot
  // hold.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) throw invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // The remainder is padded to the divisor's width before trailing zeros go: 1050 over 1000 leaves
  // 50, padded to "050", hence ".05" and not ".5".
  auto frac = [](uint64_t v, uint64_t div) {
    std::string f = fmt::format("{}", v % div);
    std::string digits = fmt::format("{:0>{}}", f, fmt::format("{}", div).size() - 1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits.empty() ? std::string() : "." + digits;
  };
  if (u < 1000000000) {
    if (u < 1000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000) {
      out = fmt::format("{}{}\u00b5s", u / 1000, frac(u, 1000));
    } else {
      out = fmt::format("{}{}ms", u / 1000000, frac(u, 1000000));
    }
  } else {
    uint64_t secs = u / 1000000000;
    std::string sec = fmt::format("{}{}s", secs % 60, frac(u, 1000000000));
    uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec;
    } else if (mins < 60) {
      out = fmt::format("{}m{}", mins, sec);
    } else {
      out = fmt::format("{}h{}m{}", mins / 60, mins % 60, sec);
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tamrel::cron

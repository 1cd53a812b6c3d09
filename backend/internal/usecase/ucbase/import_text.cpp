// The text helpers of the imports: order numbers, dates, id lists and byte counts.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cwctype>

#include "internal/usecase/ucbase/import.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::ucbase {

namespace {

// Appends one code point as UTF-8, one to four bytes by size. É (U+00C9) takes the second branch:
// 0xC0 | 3 gives 0xC3 and 0x80 | 9 gives 0x89. The value's range is not checked, so callers must
// pass a valid code point.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unicode upper case through the C.UTF-8 locale's tables (whatever the process locale
// is); ASCII only when that locale is missing. Invalid bytes are kept.
std::string ToUpperUnicode(std::string_view s) {
  // Created once, on first use, and kept for the life of the process. Passing it to towupper_l
  // leaves the process locale untouched.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    // `n` is the number of bytes read. Zero means that no character decodes at `i`; that one byte
    // is copied and the scan resumes at the next, so the loop always advances.
    size_t n = utils::DecodeRune(s, i, &r);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (r < 0x80) {
      out += static_cast<char>(r >= 'a' && r <= 'z' ? r - 32 : r);
    } else if (utf8 != nullptr) {
      // The mapping is one code point to one code point, but the result may need a different
      // number of bytes, hence the new encoding instead of a change in place.
      AppendRune(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), utf8)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The separators of an order-number list.
bool SplitAt(std::string_view s, size_t i, size_t* len) {
  static constexpr std::string_view kWide[] = {"、", "，", "；"};
  char ch = s[i];
  if (ch == '\n' || ch == '\r' || ch == ',' || ch == ';') {
    *len = 1;
    return true;
  }
  // These separators take several bytes in UTF-8, so they are compared as byte strings and `len`
  // tells the caller how far to skip. substr shortens near the end of the text, so a cut-off
  // character cannot match.
  for (std::string_view w : kWide) {
    if (s.substr(i, w.size()) == w) {
      *len = w.size();
      return true;
    }
  }
  return false;
}

// Accepts ASCII digits only and refuses an empty text, so a missing month, day or id piece fails
// here and not later as a zero.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Callers pass one to four characters already tested by AllDigits, so the value cannot overflow
// and the parse result needs no check.
int ToInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// ok() tests the day against the month and leap year: 2025-02-30 gives nothing, 2024-02-29 passes.
std::optional<std::string> FormatIfValid(int y, int m, int d) {
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

// The civil date `days` after 1899-12-30.
std::string SerialDay(int64_t days) {
  using namespace std::chrono;  // NOLINT
  // Day 2 is 1900-01-01 and day 45658 is 2025-01-01.
  const sys_days base = sys_days{year{1899} / December / 30};
  const year_month_day ymd{base + std::chrono::days{days}};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::optional<std::string> ParseSeparatedDate(std::string_view text) {
  text = utils::TrimSpace(text);
  // Eight characters is the shortest form, as in "2025/3/7"; the length test also makes text[4]
  // and substr(5) below valid.
  if (text.size() < 8 || !AllDigits(text.substr(0, 4))) return std::nullopt;
  const char sep = text[4];
  if (sep != '-' && sep != '/' && sep != '.') return std::nullopt;
  std::string_view rest = text.substr(5);
  // Searching for the first separator again enforces that both are the same: "2025-03/07" has no
  // second "-" and gives nothing.
  const size_t cut = rest.find(sep);
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view m = rest.substr(0, cut), d = rest.substr(cut + 1);
  // A further separator ends up in the day part, so "2025-3-7-" fails on the digit test.
  if (m.size() > 2 || d.size() > 2 || !AllDigits(m) || !AllDigits(d)) return std::nullopt;
  return FormatIfValid(ToInt(text.substr(0, 4)), ToInt(m), ToInt(d));
}

bool IsISODate(std::string_view text) {
  return text.size() == 10 && text[4] == '-' && text[7] == '-' && ParseSeparatedDate(text);
}

std::string SerialDate(double serial) { return SerialDay(static_cast<int64_t>(std::floor(serial))); }

std::vector<std::string> SplitOrderNumbers(std::string_view text) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    piece = utils::TrimSpace(piece);
    if (piece.empty()) return;
    for (const std::string& have : out) {
      if (have == piece) return;
    }
    out.emplace_back(piece);
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    if (SplitAt(text, i, &len)) {
      keep(text.substr(start, i - start));
      i += len;
      start = i;
    } else {
      // Moving by single bytes is enough: in valid UTF-8 a separator's first byte cannot occur
      // inside another character, so no character is cut in two.
      ++i;
    }
  }
  // The last piece has no separator after it and is taken here. After a trailing separator `start`
  // equals the size, substr gives an empty text and `keep` drops it.
  keep(text.substr(start));
  return out;
}

std::string NormalizeOrderNumber(std::string_view text) {
  std::string kept;
  // Removing single bytes cannot damage Chinese or full-width characters, because the bytes of a
  // multi-byte character are all 0x80 or above.
  for (char ch : utils::TrimSpace(text)) {
    if (ch == ' ' || ch == '\t' || ch == '-' || ch == '.' || ch == '/' || ch == '\\' || ch == '_') {
      continue;
    }
    kept += ch;
  }
  return ToUpperUnicode(kept);
}

std::string OrderNumberKey(std::string_view text) { return ToUpperUnicode(utils::TrimSpace(text)); }

std::string NormalizeImportDate(std::string_view text) {
  text = utils::TrimSpace(text);
  if (text.empty()) return "";
  if (auto d = ParseSeparatedDate(text)) return *d;
  // Eight digits are read as a date before they can be taken for a serial; if they form no
  // calendar day, they fall through to the serial test below.
  if (text.size() == 8 && AllDigits(text)) {
    if (auto d = FormatIfValid(ToInt(text.substr(0, 4)), ToInt(text.substr(4, 2)),
                               ToInt(text.substr(6, 2)))) {
      return *d;
    }
  }
  std::string plain;
  for (char ch : text) {
    if (ch != ',') plain += ch;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  // The whole text must be consumed, or "45658abc" would pass as 45658. from_chars also reads
  // "inf" and "nan", which the range comparison turns away.
  if (ec == std::errc() && end == plain.data() + plain.size() && !plain.empty() && v >= 20000 &&
      v <= 2958465) {
    return SerialDate(v);
  }
  return std::string(text);
}

std::chrono::system_clock::time_point ExcelSerialDateTime(double serial) {
  using namespace std::chrono;  // NOLINT
  // floor, unlike a cast, rounds down below zero too, so the fraction is never negative. For
  // 45658.5 the whole part is 45658 and 0.5 * 86400 seconds gives 12:00.
  const double whole = std::floor(serial);
  const sys_days base = sys_days{year{1899} / December / 30};
  const auto frac = nanoseconds(static_cast<int64_t>((serial - whole) * 86400.0 * 1e9));
  return time_point_cast<system_clock::duration>(base + days{static_cast<int64_t>(whole)} + frac);
}

std::vector<uint64_t> ParseIDList(std::string_view text) {
  std::vector<uint64_t> out;
  text = utils::TrimSpace(text);
  if (text.empty()) return out;
  size_t start = 0;
  // The bound is inclusive so that a trailing comma yields one last empty piece, which AllDigits
  // refuses. After the final piece `start` becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t cut = text.find(',', start);
    if (cut == std::string_view::npos) cut = text.size();
    std::string_view piece = utils::TrimSpace(text.substr(start, cut - start));
    if (AllDigits(piece)) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      // from_chars reports a number beyond uint64_t through `ec`, so such a piece is skipped and
      // not wrapped to a wrong id.
      if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(v);
    }
    start = cut + 1;
  }
  return out;
}

std::string FormatFileSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double unit = 1024;
  int i = 0;
  // The unit grows while the count holds at least 1024 of it, and `i` stops at 3, the last entry
  // of kUnits. For 5000000 it grows once, to 1048576, and stops because the count is below
  // 1073741824.
  while (static_cast<double>(bytes) >= unit * 1024 && i < 3) {
    unit *= 1024;
    ++i;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / unit, kUnits[i]);
}

}  // namespace tamrel::ucbase

/*
 * UTF-8 and decimal-number helpers. Trimming, counting, quoting and the invisible-character check
 * all step through text with DecodeRune, and each decides for itself what a malformed byte means,
 * since a result of 0 gives no length to advance by. The two number parsers share ParseDigits and
 * differ only in how they treat its failures.
 */
#include "internal/utils/text.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/base/error.hpp"

namespace tamrel::utils {

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before the zero-width space U+200B, which is not white space;
      // kFormatRanges lists it instead.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Unicode 15 general category Cf, as closed ranges.
constexpr char32_t kFormatRanges[][2] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsControlOrFormat(char32_t c) {
  // Tab and line breaks fall in this range too, so HasInvisibleOrControl returns true for
  // multi-line text.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  for (const auto& r : kFormatRanges) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

}  // namespace

bool HasInvisibleOrControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = DecodeRune(s, i, &c);
    // The test for 0 must come first: DecodeRune leaves `c` unset on failure.
    if (n == 0 || IsControlOrFormat(c)) return true;
    i += n;
  }
  return false;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  char32_t c;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = DecodeRune(s, i, &c);
    // A malformed byte advances by one; adding 0 would loop forever.
    i += n == 0 ? 1 : n;
  }
  return count;
}

// Requires `i` < s.size(), as the first byte is read unchecked. The lead byte gives the length and
// the top bits, and each continuation byte adds six more: E3 80 80 becomes 3, then 0xC0, then
// 0x3000.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *out = b;
    return 1;
  }
  size_t n;
  char32_t c;
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Smallest code point that needs each length, indexed by `n`. It rejects overlong forms: C0 80
  // decodes to 0, below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return n;
}


std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    size_t n = DecodeRune(s, begin, &c);
    if (n == 0 || !IsSpaceRune(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Scans back over continuation bytes to the start of the last character, never past `begin`.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    size_t n = DecodeRune(s, start, &c);
    // The decoded length must reach exactly to `end`; otherwise stray continuation bytes after a
    // valid space would be cut along with it.
    if (n != end - start || !IsSpaceRune(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Multi-byte sequences are copied whole; a malformed byte is escaped alone and decoding
    // resumes at the next one.
    if (b >= 0x80) {
      char32_t c;
      size_t n = DecodeRune(s, i, &c);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", b);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\x{:02x}", b);
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatUint(uint64_t v) { return std::to_string(v); }

namespace {
// 0 = ok, 1 = not a number, 2 = out of range.
int ParseDigits(std::string_view s, uint64_t* out) {
  if (s.empty()) return 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char ch : s) {
    // Digits are still checked after an overflow, so a long number ending in a letter is reported
    // as not a number, not as out of range.
    if (ch < '0' || ch > '9') return 1;
    auto d = static_cast<uint64_t>(ch - '0');
    // Tests whether v * 10 + d would exceed the maximum without computing it, because unsigned
    // arithmetic would wrap silently. With a maximum of 255 and d = 6, the bound is 24: 246 fits,
    // 256 does not.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return 2;
  *out = v;
  return 0;
}
}  // namespace

uint64_t ParseUint(std::string_view s) {
  uint64_t v = 0;
  switch (ParseDigits(s, &v)) {
    case 0:
      return v;
    case 2:
      throw Error(fmt::format("unsigned integer {} is out of range", Quote(s)));
    default:
      throw Error(fmt::format("invalid unsigned integer {}", Quote(s)));
  }
}

uint64_t Atoui(std::string_view s) {
  uint64_t v = 0;
  switch (ParseDigits(s, &v)) {
    case 0:
      return v;
    case 2:
      // Saturates, so an oversized number stays distinct from the 0 given for text that is not a
      // number.
      return std::numeric_limits<uint64_t>::max();
    default:
      return 0;
  }
}

// Compares explicit ranges, so the locale has no influence and UTF-8 bytes pass unchanged.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tamrel::utils

/*
 * Scans the text once from left to right, copying runs without an ampersand and handing each
 * ampersand to the numeric or the named decoder. Both decoders keep one contract: they append the
 * replacement and return how many input bytes it took, or append nothing and return 0, after which
 * the ampersand is copied literally. Decoded output is not scanned again, so "&amp;lt;" becomes
 * "&lt;" and not "<".
 */
#include "platform/html/html.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/html/named_references.hpp"

namespace tamrel::html {
namespace {

// Bytes in the longest name with its ";", "CounterClockwiseContourIntegral;". Named tries no
// longer text, so a longer table entry would go unmatched.
constexpr size_t kLongestName = 32;
constexpr char32_t kReplacement = 0xFFFD;

// What a numeric reference to 0x80-0x9F stands for; 0 where the code point is kept.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Expects a code point that NumericTarget has let through, as surrogates and values past 0x10FFFF
// are not checked here. For 0x20AC the three-byte branch gives E2 82 AC.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The range test comes first, so the final cast loses nothing. A zero table entry falls through:
// 0x81 stays 0x81.
char32_t NumericTarget(uint64_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return kReplacement;
  if (v >= 0x80 && v <= 0x9F && kWindows1252[v - 0x80] != 0) return kWindows1252[v - 0x80];
  return static_cast<char32_t>(v);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The numeric reference at s[i] ("&#..."): its length, or 0 when no digit follows.
size_t Numeric(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  const size_t digits = j;
  uint64_t v = 0;
  for (; j < s.size(); ++j) {
    const int d = hex ? HexValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
    if (d < 0) break;
    // Past the last code point the value only has to stay out of range.
    if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  // "&#x;" ends here with j still at the first digit position, before anything was appended.
  if (j == digits) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  AppendUTF8(out, NumericTarget(v));
  return j - i;
}

const NamedReference* FindName(std::string_view name) {
  const NamedReference* begin = kNamedReferences;
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  // Binary search, right only while the table is sorted by the bytes of its names.
  const NamedReference* it = std::lower_bound(
      begin, end, name, [](const NamedReference& r, std::string_view n) { return std::string_view(r.name) < n; });
  if (it != end && std::string_view(it->name) == name) return it;
  return nullptr;
}

bool IsASCIIAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The named reference at s[i] ("&name"): its length, or 0 when no name matches.
size_t Named(std::string_view s, size_t i, std::string& out) {
  if (i + 1 >= s.size() || !IsASCIIAlnum(s[i + 1])) return 0;
  const size_t most = std::min(kLongestName, s.size() - i - 1);
  // Longest first, so that a short legacy name does not cut off a longer one. For "&notit;" the
  // tries go from "notit;" down to "not", which matches and returns 4, leaving "it;" as text.
  for (size_t n = most; n > 0; --n) {
    if (const NamedReference* r = FindName(s.substr(i + 1, n))) {
      out += r->text;
      return n + 1;
    }
  }
  return 0;
}

}  // namespace

std::string UnescapeString(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, amp));
  size_t i = amp;
  while (i < s.size()) {
    if (s[i] != '&') {
      // With no further ampersand find gives npos, which min turns into the end of the text.
      const size_t next = std::min(s.find('&', i), s.size());
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    size_t used = (i + 1 < s.size() && s[i + 1] == '#') ? Numeric(s, i, out) : Named(s, i, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i += used;
  }
  return out;
}

}  // namespace tamrel::html

/*
 * Turns version texts into numbers and puts two of them in order. ParseVersion cuts the text at
 * the first hyphen, reads the three numbers before it and lets MatchBuild decide whether the rest
 * is a build suffix or a plain pre-release. CompareVersions parses both sides and compares field
 * by field, while IsValidVersion only reports whether parsing succeeds. The commit hash and the
 * dirty mark are checked but not stored, so they never affect the order.
 */
#include "internal/upgrade/version.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <optional>

#include "internal/utils/text.hpp"
#include "platform/base/error.hpp"

namespace tamrel::upgrade {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Non-empty decimal digits that fit 64 bits.
std::optional<uint64_t> ReadNumber(std::string_view s) {
  // Without this an empty part, as in "v1..3", would read as 0.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. The maximum ends in
    // 5: with v at 1844674407370955161 a digit 5 still fits, but for 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Sets no limit on length, so a count too large for 64 bits still matches the build form and
// ParseVersion can report it instead of taking it for a pre-release.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The build form: [PRE-]COUNT-gHASH[-dirty]. On a match sets pre and the count text.
bool MatchBuild(std::string_view suffix, std::string_view* pre, std::string_view* count) {
  std::string_view s = suffix;
  // The length is checked first because the unsigned subtraction would wrap on a shorter text.
  if (s.size() >= 6 && s.substr(s.size() - 6) == "-dirty") s.remove_suffix(6);
  // The last "-g" is the right one: hex digits contain neither character, while a pre-release may
  // contain both.
  auto g = s.rfind("-g");
  if (g == std::string_view::npos) return false;
  std::string_view hash = s.substr(g + 2);
  if (hash.empty()) return false;
  for (char c : hash) {
    if (!IsHex(c)) return false;
  }
  std::string_view head = s.substr(0, g);  // [PRE-]COUNT
  // The longest pre-release: the count is the digits after the last "-".
  auto dash = head.rfind('-');
  // "rc.1-5" splits into pre-release "rc.1" and count "5"; a bare "5" has no pre-release.
  std::string_view digits = dash == std::string_view::npos ? head : head.substr(dash + 1);
  if (!AllDigits(digits)) return false;
  *count = digits;
  *pre = dash == std::string_view::npos ? std::string_view{} : head.substr(0, dash);
  return true;
}

}  // namespace

Version ParseVersion(std::string_view text) {
  std::string quoted = utils::Quote(std::string(text));
  if (text.empty() || text[0] != 'v') {
    throw Error(fmt::format("version {} must start with v", quoted));
  }
  std::string_view rest = text.substr(1);
  std::string_view core = rest, suffix;
  bool has_suffix = false;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    suffix = rest.substr(dash + 1);
    has_suffix = true;
  }
  Version v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      throw Error(fmt::format("version {} is not vMAJOR.MINOR.PATCH", quoted));
    }
    std::string_view part =
        core.substr(start, last ? std::string_view::npos : dot - start);
    auto n = ReadNumber(part);
    if (!n) throw Error(fmt::format("version {} is not vMAJOR.MINOR.PATCH", quoted));
    *parts[i] = *n;
    start = dot + 1;
  }
  if (has_suffix) {
    std::string_view pre, count;
    if (MatchBuild(suffix, &pre, &count)) {
      auto n = ReadNumber(count);
      if (!n) throw Error(fmt::format("version {} has invalid git describe suffix", quoted));
      v.pre_release = std::string(pre);
      v.build_count = *n;
    } else {
      v.pre_release = std::string(suffix);
    }
  }
  return v;
}

// Catches only Error, so other failures such as lack of memory still reach the caller.
bool IsValidVersion(std::string_view text) {
  try {
    ParseVersion(text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Parses a before b, so when both are bad the error names a.
int CompareVersions(std::string_view a, std::string_view b) {
  Version x = ParseVersion(a);
  Version y = ParseVersion(b);
  auto cmp = [](uint64_t p, uint64_t q) { return p < q ? -1 : (p > q ? 1 : 0); };
  if (int c = cmp(x.major, y.major)) return c;
  if (int c = cmp(x.minor, y.minor)) return c;
  if (int c = cmp(x.patch, y.patch)) return c;
  // Also covers two releases, whose pre-release texts are both empty. Build counts matter only
  // here: v1.2.3-rc.1-7-gabc1234 is still older than v1.2.3.
  if (x.pre_release == y.pre_release) return cmp(x.build_count, y.build_count);
  if (x.pre_release.empty()) return 1;
  if (y.pre_release.empty()) return -1;
  // Compares text, not numbers, so "rc.10" comes before "rc.9" because '1' is less than '9'.
  return x.pre_release < y.pre_release ? -1 : 1;
}

}  // namespace tamrel::upgrade

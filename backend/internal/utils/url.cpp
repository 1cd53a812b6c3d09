/*
 * Reduces a service address to its base by shortening a view from the right, and percent-encodes
 * text for URLs one byte at a time, so a multi-byte character comes out as one escape per byte.
 */
#include "internal/utils/url.hpp"

#include "internal/utils/text.hpp"

namespace tamrel::utils {
namespace {
void TrimSlashes(std::string_view* s) {
  while (!s->empty() && s->back() == '/') s->remove_suffix(1);
}
}  // namespace

std::string NormalizeBaseURL(std::string_view url) {
  constexpr std::string_view kSuffix = "/api/v1";
  std::string_view s = TrimSpace(url);
  TrimSlashes(&s);
  if (s.size() >= kSuffix.size() && s.substr(s.size() - kSuffix.size()) == kSuffix) {
    s.remove_suffix(kSuffix.size());
    TrimSlashes(&s);
  }
  return std::string(s);
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 below; 0xE6 becomes "E6".
    auto b = static_cast<unsigned char>(ch);
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    switch (b) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':':
      case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, three characters per input byte.
  out.reserve(s.size() * 3);
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace tamrel::utils

#include "internal/config/url.hpp"

namespace tamrel::config {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool ValidHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;  // international names
  }
}

bool ValidPort(std::string_view port) {
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !ValidPort(rest.substr(1)))) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!(IsDigit(c) || HexValue(c) >= 0 || c == ':' || c == '.' || c == '%' || IsAlpha(c))) {
        return false;
      }
    }
  } else {
    size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
      if (!ValidPort(host.substr(colon + 1))) return false;
      name = host.substr(0, colon);
    }
    for (char c : name) {
      if (!ValidHostChar(c)) return false;
    }
  }
  std::string decoded;
  if (!Unescape(host, &decoded)) return false;
  *out = decoded;
  return true;
}

}  // namespace

bool ParseURL(std::string_view text, URL* out) {
  *out = URL{};
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing scheme
      for (char s : rest.substr(0, i)) {
        out->scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!out->scheme.empty() && (rest.empty() || rest[0] != '/')) {
    return true;  // opaque form such as "mailto:x": no host
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out->userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!ParseHost(authority, &out->host)) return false;
  }
  return Unescape(rest, &out->path);
}

}  // namespace tamrel::config

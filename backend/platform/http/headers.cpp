/*
 * Stores header fields in a vector searched one by one with ASCII case folding, and turns doubtful
 * framing, Host values and request lines into the status to refuse them with. The checks keep no
 * state between calls: they work on the views passed in and give 0 where the request may go on.
 * HostFieldStatus takes its values from Headers::Values and hands a single one to ValidHost, which
 * sends bracketed addresses to ValidIPLiteral and other names to ValidRegName.
 */
#include "platform/http/headers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace tamrel::http {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name (which covers IPv4 addresses): unreserved, sub-delims and %XX; may be empty.
bool ValidRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the view: "a%4" has i = 1 and size 3, so it is refused before
      // s[3] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(s[i]) && !IsSubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address or "v" 1*HEXDIG "." 1*(unreserved / sub-delims / ":").
bool ValidIPLiteral(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) {
    size_t dot = s.find('.');
    // dot < 2 means that no hex digit stands between the "v" and the dot: "v.x" fails, "v1.x"
    // passes. An empty tail after the dot fails too.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!IsHex(s[i])) return false;
    }
    for (char c : s.substr(dot + 1)) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  if (s.empty() || s.size() > 45) return false;
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// uri-host [ ":" port ].
bool ValidHost(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string_view rest;
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos || !ValidIPLiteral(v.substr(1, close - 1))) return false;
    rest = v.substr(close + 1);
  } else {
    // The first colon splits name and port, so an IPv6 address without brackets fails: "::1" gives
    // an empty name and then a port of ":1", which is not all digits.
    size_t colon = v.find(':');
    if (!ValidRegName(v.substr(0, colon))) return false;
    if (colon != std::string_view::npos) rest = v.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  // No digits at all are accepted too, so "a:" passes with an empty port.
  for (char c : rest.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

// Bytes outside A-Z are compared exactly and the locale plays no part, so UTF-8 bytes never fold.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The view points into the stored entry, so it must not be used after that entry is changed or
// removed, or after the list grows. An empty result may also be a field that is present with an
// empty value; Has tells the two apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

// The field moves to the end of the list, whatever its earlier place. `name` and `value` must not
// be views into this list, because Del runs before they are copied.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

int TransferEncodingStatus(std::string_view value) {
  static constexpr std::string_view kKnown[] = {"chunked", "compress", "deflate", "gzip",
                                                "x-compress", "x-gzip"};
  std::vector<std::string_view> codings;
  bool unknown = false;
  size_t i = 0;
  // "<=" lets the empty element after a trailing comma, or an empty value, take one turn; i then
  // becomes size + 1 and the loop ends.
  while (i <= value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view c = value.substr(i, comma - i);
    while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
    i = comma + 1;
    if (c.empty()) continue;  // empty list elements are allowed and mean nothing
    bool known = false;
    for (std::string_view k : kKnown) known = known || EqualFold(c, k);
    if (!known) unknown = true;
    codings.push_back(c);
  }
  // An unknown coding is judged before the order of the codings, so "foo, gzip" gives 501 although
  // it does not end in chunked.
  if (unknown) return 501;
  if (codings.empty()) return 400;
  if (!EqualFold(codings.back(), "chunked")) return 400;
  // A known coding before chunked (gzip, chunked) is valid HTTP but not decoded here;
  // chunked twice is invalid.
  if (codings.size() > 1) {
    // "chunked, chunked" gives 400 here, while "gzip, chunked" passes the loop and gets 501.
    for (size_t k = 0; k + 1 < codings.size(); ++k) {
      if (EqualFold(codings[k], "chunked")) return 400;
    }
    return 501;
  }
  return 0;
}

int HostFieldStatus(unsigned version, const Headers& headers) {
  std::vector<std::string_view> hosts = headers.Values("Host");
  if (hosts.size() > 1) return 400;
  if (hosts.empty()) return version >= 11 ? 400 : 0;
  // A single empty Host value is accepted, since an empty name is valid and no port follows.
  return ValidHost(hosts.front()) ? 0 : 400;
}

VersionRefusal ClassifyRefusedVersion(std::string_view buffered) {
  VersionRefusal out;
  // request-line = method SP request-target SP HTTP-version CRLF; the line may not be
  // complete yet, as the parser judges the version before it looks for the CRLF.
  std::string_view line = buffered.substr(0, buffered.find("\r\n"));
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return out;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return out;
  std::string_view version = line.substr(sp2 + 1);
  // A target that contains a space leaves more than the eight bytes of "HTTP/d.d" after the second
  // space, so it stays at the default 400.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) ||
      version[6] != '.' || !IsDigit(version[7])) {
    return out;
  }
  if (version[5] != '1') {
    out.status = 505;
  } else if (version[7] >= '2') {
    out.status = 0;
    // In "GET / HTTP/1.2" the second space is at 5, so the minor digit is at 5 + 1 + 7 = 13.
    out.minor_at = sp2 + 1 + 7;
  }
  return out;
}

bool HasBareLineFeed(std::string_view data, size_t from) {
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    // The byte before may lie ahead of `from`, so a CRLF that straddles `from` still counts as
    // whole.
    if (i == 0 || data[i - 1] != '\r') return true;
  }
  return false;
}

}  // namespace tamrel::http

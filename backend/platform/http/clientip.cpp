/*
 * Parses addresses and ranges into raw bytes, matches one against the other by prefix, and uses
 * that to pick a request's client address. IPv4-mapped IPv6 input is turned into IPv4 while
 * parsing, both for single addresses and for ranges of /96 or longer, so that the two forms
 * compare equal. ClientAddress builds on the rest: it consults forwarding headers only when the
 * peer itself lies in a trusted range.
 */
#include "platform/http/clientip.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "platform/base/error.hpp"

namespace tamrel::http {
namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsV4Mapped(const uint8_t* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// Parses the prefix length of a CIDR text: decimal digits only.
bool ParseBits(std::string_view s, int max, int* bits) {
  // At most three digits, so n stays within 999 and cannot overflow.
  if (s.empty() || s.size() > 3) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  *bits = n;
  return true;
}

}  // namespace

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IPAddr ip;
  if (s.find(':') != std::string::npos) {
    uint8_t b[16];
    if (inet_pton(AF_INET6, s.c_str(), b) != 1) return std::nullopt;
    if (IsV4Mapped(b)) {
      ip.v4 = true;
      std::memcpy(ip.bytes.data(), b + 12, 4);
    } else {
      std::memcpy(ip.bytes.data(), b, 16);
    }
    return ip;
  }
  uint8_t b[4];
  if (inet_pton(AF_INET, s.c_str(), b) != 1) return std::nullopt;
  ip.v4 = true;
  std::memcpy(ip.bytes.data(), b, 4);
  return ip;
}

std::string FormatIP(const IPAddr& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Compares whole bytes first, then the leading bits of the next one. A /20 compares two bytes and
// then masks the third with 0xf0.
bool IPRange::Contains(const IPAddr& ip) const {
  if (ip.v4 != base.v4) return false;
  int full = bits / 8;
  if (std::memcmp(ip.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // A full-length IPv6 prefix must stop here, since bytes[16] does not exist.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (base.bytes[full] & mask);
}

IPRange ParseRange(std::string_view entry) {
  size_t slash = entry.find('/');
  IPRange r;
  if (slash == std::string_view::npos) {
    auto ip = ParseIP(entry);
    if (!ip) throw Error("invalid IP address: " + std::string(entry));
    r.base = *ip;
    r.bits = ip->v4 ? 32 : 128;
    return r;
  }
  std::string addr(entry.substr(0, slash));
  uint8_t b[16];
  bool v4 = addr.find(':') == std::string::npos;
  int bits = 0;
  // The address is parsed directly and not with ParseIP, which would unmap it before the prefix
  // length, still counted in 128 bits, could be converted.
  if (inet_pton(v4 ? AF_INET : AF_INET6, addr.c_str(), b) != 1 ||
      !ParseBits(entry.substr(slash + 1), v4 ? 32 : 128, &bits)) {
    throw Error("invalid CIDR address: " + std::string(entry));
  }
  r.base.v4 = v4;
  std::memcpy(r.base.bytes.data(), b, v4 ? 4 : 16);
  r.bits = bits;
  // An IPv4-mapped range of at least /96 covers IPv4 addresses, which are held unmapped.
  if (!v4 && bits >= 96 && IsV4Mapped(b)) {
    r.base.v4 = true;
    r.base.bytes = {};
    std::memcpy(r.base.bytes.data(), b + 12, 4);
    r.bits = bits - 96;
  }
  // Clear the host bits so that the base is the network number.
  int len = r.base.v4 ? 4 : 16;
  // keep is how many prefix bits remain at byte i. For /20, bytes 0 and 1 stay, byte 2 has keep 4
  // and is masked with 0xf0, and byte 3 has keep -4 and is zeroed.
  for (int i = 0; i < len; ++i) {
    int keep = r.bits - i * 8;
    if (keep >= 8) continue;
    r.base.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(r.base.bytes[i] & (0xff << (8 - keep)));
  }
  return r;
}

std::vector<IPRange> ParseRanges(const std::vector<std::string>& entries) {
  std::vector<IPRange> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(ParseRange(e));
  return out;
}

bool InRanges(const std::vector<IPRange>& ranges, const IPAddr& ip) {
  for (const auto& r : ranges) {
    if (r.Contains(ip)) return true;
  }
  return false;
}

std::string ClientAddress(std::string_view remote_ip, const Headers& headers,
                          const std::vector<IPRange>& trusted) {
  auto remote = ParseIP(remote_ip);
  if (!remote) return "";
  if (InRanges(trusted, *remote)) {
    for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
      std::string joined;
      for (std::string_view v : headers.Values(name)) {
        if (!joined.empty()) joined += ',';
        joined += v;
      }
      if (joined.empty()) continue;
      // The items are views into joined, which therefore has to outlive them.
      std::vector<std::string_view> items;
      std::string_view rest = joined;
      for (;;) {
        size_t comma = rest.find(',');
        items.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      for (size_t i = items.size(); i-- > 0;) {
        std::string_view item = Trim(items[i]);
        auto ip = ParseIP(item);
        // Leaves this header altogether, so the next one is tried or the peer's address is used.
        if (!ip) break;
        if (i == 0 || !InRanges(trusted, *ip)) return std::string(item);
      }
    }
  }
  return FormatIP(*remote);
}

}  // namespace tamrel::http

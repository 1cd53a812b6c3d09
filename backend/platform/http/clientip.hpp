#pragma once
// IP addresses, address ranges and the client address of a request behind proxies.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.hpp"

namespace tamrel::http {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4: the first four bytes
};

// Parses a textual IPv4 (dotted decimal) or IPv6 address; an IPv4-mapped IPv6 address is
// taken as the IPv4 address. Nothing for anything else (zones, ports, blanks).
std::optional<IPAddr> ParseIP(std::string_view text);
// The standard text form ("10.0.0.1", "::1").
std::string FormatIP(const IPAddr& ip);

struct IPRange {
  IPAddr base;
  int bits = 0;  // prefix length within the family
  bool Contains(const IPAddr& ip) const;
};

// One trusted-proxy entry: a single address (a range of one) or a CIDR range. Throws
// tamrel::Error "invalid IP address: <entry>" or "invalid CIDR address: <entry>".
IPRange ParseRange(std::string_view entry);
// Every entry, or the error of the first bad one.
std::vector<IPRange> ParseRanges(const std::vector<std::string>& entries);

bool InRanges(const std::vector<IPRange>& ranges, const IPAddr& ip);

// The client address: the peer's address, unless the peer is a trusted proxy; then the
// first of "X-Forwarded-For" and "X-Real-IP" that yields one (walked from the right, the
// first entry outside the trusted ranges, else the leftmost; an entry that is no address
// spoils the header). "" when the peer's address is no IP address.
std::string ClientAddress(std::string_view remote_ip, const Headers& headers,
                          const std::vector<IPRange>& trusted);

}  // namespace tamrel::http

#pragma once
// IP address literals and their ranges, the IPv4 addresses of the machine's network
// interfaces, and the local address the system picks for a route.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::net {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) count as IPv4.
class IP {
 public:
  // A literal in dotted or colon form; no zone, no brackets, no surrounding space.
  static std::optional<IP> Parse(std::string_view text);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool Is4() const { return is4_; }
  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsUnspecified() const;       // 0.0.0.0, ::
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  // Dotted form for IPv4, the shortest colon form for IPv6.
  std::string String() const;

 private:
  bool is4_ = false;
  std::array<uint8_t, 16> b_{};  // IPv4 in the last four bytes
};

// The addresses of all network interfaces in the order the system lists them; empty
// when the list cannot be read.
std::vector<IP> InterfaceAddresses();

// The local address of a UDP socket connected to `remote`:`port` (no packet is sent;
// the system only chooses the route and the local address). None when the socket cannot
// be opened or connected.
std::optional<IP> RouteLocalAddress(const IP& remote, uint16_t port);

}  // namespace tamrel::net

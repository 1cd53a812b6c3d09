/*
 * Parses, classifies and prints IP addresses, and asks the system which addresses this host has
 * and which one it would use towards a given remote. An address is 16 bytes in network order with
 * a flag for IPv4, whose four bytes sit at the end behind the prefix ::ffff. The classifying
 * methods test the flag first, since the IPv6 rules do not fit that form. Addresses from the
 * system go through text and Parse, so they take the same form as parsed ones.
 */
#include "platform/net/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tamrel::net {
namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise; the size check
  // above keeps this copy small.
  std::string s(text);
  IP ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.is4_ = true;
    std::memcpy(ip.b_.data() + 12, &a4, 4);
    std::memcpy(ip.b_.data(), kV4Prefix, 12);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b_.data(), &a6, 16);
    ip.is4_ = std::memcmp(ip.b_.data(), kV4Prefix, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.is4_ = true;
  std::memcpy(ip.b_.data(), kV4Prefix, 12);
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

bool IP::IsLoopback() const {
  if (is4_) return b_[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool IP::IsUnspecified() const {
  if (is4_) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  for (uint8_t v : b_) {
    if (v != 0) return false;
  }
  return true;
}

bool IP::IsPrivate() const {
  if (is4_) {
    // The mask keeps the upper four bits, which gives 172.16 to 172.31: 20 & 0xf0 is 16, but 32 &
    // 0xf0 is 32.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  }
  // Unique local addresses, fc00::/7: the lowest bit is masked out, so both fc and fd match.
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsLinkLocalUnicast() const {
  if (is4_) return b_[12] == 169 && b_[13] == 254;
  // fe80::/10 fixes only the top two bits of the second byte, so fe80 to febf match.
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4_) {
    ::inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

// Lists an address for each IPv4 or IPv6 entry, loopback included and without regard to whether
// the interface is up. If the system call fails the list is empty, which a caller cannot tell from
// a host without addresses.
std::vector<IP> InterfaceAddresses() {
  std::vector<IP> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface can be listed without an address.
    if (it->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf,
                  sizeof buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, buf,
                  sizeof buf);
    } else {
      continue;
    }
    if (auto ip = IP::Parse(buf)) out.push_back(*ip);
  }
  ::freeifaddrs(list);
  return out;
}

// Connecting a datagram socket sends nothing; it makes the kernel choose a route and a source
// address, which getsockname then reads. The result is empty if no socket can be opened or no
// route is found.
std::optional<IP> RouteLocalAddress(const IP& remote, uint16_t port) {
  std::optional<IP> result;
  // IPv4-mapped addresses come this way too, as Parse has flagged them, and String gives the
  // dotted form that AF_INET needs.
  if (remote.Is4()) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, remote.String().c_str(), &to.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // A failure of either call leaves the result empty and still reaches the close below.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
      result = IP::Parse(buf);
    }
    ::close(fd);
    return result;
  }
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  ::inet_pton(AF_INET6, remote.String().c_str(), &to.sin6_addr);
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &local.sin6_addr, buf, sizeof buf);
    result = IP::Parse(buf);
  }
  ::close(fd);
  return result;
}

}  // namespace tamrel::net

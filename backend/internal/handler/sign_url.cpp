/*
 * Builds the phone-signing link by trying base addresses in order and judging the finished text
 * for local-only reach. buildSignLink asks signBase for the base, and signBase falls through to
 * signLinkHostWithIP and signHost when neither the configured base nor the request host will do.
 * Those two replace a local host with a detected IPv4 address while keeping the port. Nothing is
 * cached between calls, so the interfaces are looked at again each time detection is needed.
 */
#include "internal/handler/sign_url.hpp"

#include <optional>

#include "internal/config/url.hpp"
#include "platform/net/net.hpp"

namespace tamrel::handler {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// net.SplitHostPort: "host:port" or "[host]:port"; false when there is no port part or
// the host is malformed (an unbracketed host with ":", stray brackets).
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  std::string_view h;
  size_t colon;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]" ends at its bracket, so it counts as having no port and splitReqHost strips the
    // brackets instead.
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    colon = close + 1;
    // In "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    h = hp.substr(1, close - 1);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hp.substr(0, colon);
    // The last colon of a bare "::1" leaves ":" as the host; refusing it keeps an IPv6 address
    // from being cut into host and port.
    if (h.find_first_of(":[]") != std::string_view::npos) return false;
  }
  std::string_view p = hp.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  // An empty port still succeeds: "a:" gives "a" and "", and PortOr then picks the next candidate.
  return true;
}

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

std::string PortOr(std::string_view req_port, std::string_view port) {
  if (!req_port.empty()) return std::string(req_port);
  if (!port.empty()) return std::string(port);
  return std::string(kDefaultSignPort);
}

// A public IPv4 address outside every local and private range; connecting a UDP socket
// to it sends nothing.
const net::IP kProbeAddress = net::IP::V4(8, 8, 8, 8);

}  // namespace

std::pair<std::string, std::string> splitReqHost(std::string_view req_host) {
  std::string host, port;
  if (SplitHostPort(req_host, &host, &port)) return {host, port};
  return {std::string(StripBrackets(TrimSpace(req_host))), ""};
}

bool isLocalHost(std::string_view host) {
  std::string h = Lower(TrimSpace(host));
  std::string_view v = h;
  if (!v.empty() && v.front() == '[') v.remove_prefix(1);
  // Emptiness is tested again because a lone "[" has just become empty, and back() needs a
  // character.
  if (!v.empty() && v.back() == ']') v.remove_suffix(1);
  if (v.empty() || v == "localhost") return true;
  auto ip = net::IP::Parse(v);
  return ip && (ip->IsLoopback() || ip->IsUnspecified());
}

bool isLANOnlyHost(std::string_view host) {
  std::string_view h = StripBrackets(TrimSpace(host));
  if (h.empty() || EqualFold(h, "localhost")) return true;
  auto ip = net::IP::Parse(h);
  if (!ip) return false;
  return ip->IsLoopback() || ip->IsUnspecified() || ip->IsPrivate() || ip->IsLinkLocalUnicast();
}

bool isLANOnlyURL(std::string_view address) {
  config::URL u;
  // signBase treats this false as "not LAN-only" and so returns an unparsable base as it stands.
  if (!config::ParseURL(address, &u)) return false;
  // The host without port and brackets.
  std::string_view h = u.host;
  // Brackets are handled before the colon search, since an IPv6 host has colons of its own:
  // "[fe80::1]:80" gives "fe80::1".
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (size_t colon = h.find(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  return isLANOnlyHost(h);
}

std::string defaultRouteIPv4() {
  auto ip = net::RouteLocalAddress(kProbeAddress, 80);
  if (!ip || !ip->Is4() || ip->IsLoopback() || ip->IsUnspecified()) return {};
  return ip->String();
}

// The default route goes first because it names the interface in real use. Without it, the first
// private IPv4 address wins, and the first other usable one is kept only as a fallback.
std::string detectLANIPv4() {
  if (std::string ip = defaultRouteIPv4(); !ip.empty()) return ip;
  std::optional<net::IP> first;
  for (const net::IP& ip : net::InterfaceAddresses()) {
    if (!ip.Is4() || ip.IsLoopback() || ip.IsUnspecified()) continue;
    if (ip.IsPrivate()) return ip.String();
    if (!first) first = ip;
  }
  return first ? first->String() : std::string();
}

std::pair<std::string, bool> signHost(std::string_view req_host, std::string_view port,
                                      std::string_view lan_ip) {
  auto [host, req_port] = splitReqHost(req_host);
  // The text is returned whole, so a port in it survives: "rd.example.com:81" stays as it is.
  if (!host.empty() && !isLocalHost(host)) return {std::string(req_host), true};
  std::string addr = lan_ip.empty() ? detectLANIPv4() : std::string(lan_ip);
  if (addr.empty()) return {"", false};
  return {addr + ":" + PortOr(req_port, port), true};
}

std::string signLinkHostWithIP(std::string_view req_host, std::string_view port,
                               std::string_view lan_ip) {
  auto [host, found] = signHost(req_host, port, lan_ip);
  if (found) return host;
  return "localhost:" + PortOr(splitReqHost(req_host).second, port);
}

std::string signBase(const http::Context& c, std::string_view public_base, std::string_view port) {
  std::string_view base = TrimSpace(public_base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!base.empty() && !isLANOnlyURL(base)) return std::string(base);
  // A proxy that ends TLS reports the outer scheme in this header; a missing or different value
  // means "http".
  const std::string scheme = EqualFold(c.Header("X-Forwarded-Proto"), "https") ? "https" : "http";
  std::string_view req_host = c.Header("Host");
  auto [host, req_port] = splitReqHost(req_host);
  if (!host.empty() && !isLocalHost(host)) return scheme + "://" + std::string(req_host);
  // A LAN-only base waits until here so that a request through a reachable host wins over it,
  // while "localhost" does not.
  if (!base.empty()) return std::string(base);
  return scheme + "://" + signLinkHostWithIP(req_host, port, "");
}

std::pair<std::string, bool> buildSignLink(const http::Context& c, std::string_view public_base,
                                           std::string_view port, std::string_view page_path,
                                           std::string_view token) {
  std::string link = signBase(c, public_base, port);
  link += page_path;
  link += "?token=";
  link += token;
  // The finished link is judged, not the branch that chose its base, so a private request host is
  // flagged too.
  bool lan_only = isLANOnlyURL(link);
  return {std::move(link), lan_only};
}

}  // namespace tamrel::handler

#pragma once
// The base address of phone-signing links. The link is shown as a QR code that a phone
// opens, so it must name an address the phone can reach, even when the administrator
// works on the server machine itself through "localhost".
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/context.hpp"

namespace tamrel::handler {

// Used when neither the request's host nor the configuration names a port.
inline constexpr std::string_view kDefaultSignPort = "9000";

// (signBase + page path + "?token=" + token, whether the link works only inside the
// local network).
std::pair<std::string, bool> buildSignLink(const http::Context& c, std::string_view public_base,
                                           std::string_view port, std::string_view page_path,
                                           std::string_view token);
// The base address without a trailing "/": a public base that is not LAN-only; else the
// host the request came through, unless it is local; else a LAN-only base; else this
// machine's local-network address; else "localhost".
std::string signBase(const http::Context& c, std::string_view public_base, std::string_view port);

// "host:port" for a link: signHost, or "localhost:" + port when it finds nothing.
std::string signLinkHostWithIP(std::string_view req_host, std::string_view port,
                               std::string_view lan_ip);
// The request host unchanged when its host part is neither empty nor local; else the
// local-network address (`lan_ip`, or detected when empty) with the request's port, the
// configured port or the default. Not found without an address.
std::pair<std::string, bool> signHost(std::string_view req_host, std::string_view port,
                                      std::string_view lan_ip);
// (host, port) of "host:port" or "[v6]:port"; without a valid port the whole text,
// trimmed and without one pair of enclosing brackets, and an empty port.
std::pair<std::string, std::string> splitReqHost(std::string_view req_host);

// Empty, "localhost", a loopback or an unspecified address.
bool isLocalHost(std::string_view host);
// A local host, or a private or link-local address. Names other than "localhost" are not.
bool isLANOnlyHost(std::string_view host);
// isLANOnlyHost of the address's host; false for a text that is no URL.
bool isLANOnlyURL(std::string_view address);

// This machine's local-network IPv4 address in dotted form, or empty.
std::string detectLANIPv4();
// The local IPv4 address of the route to the public internet, or empty.
std::string defaultRouteIPv4();

}  // namespace tamrel::handler

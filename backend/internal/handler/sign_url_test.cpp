/*
 * Tests link building through a real router call and the host helpers directly. Expectations that
 * depend on the machine's network are computed from detectLANIPv4, the same function the code
 * under test uses, while the other tables use fixed addresses.
 */
#include "internal/handler/sign_url.hpp"

#include <gtest/gtest.h>

#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"

namespace tamrel::handler {
namespace {

// buildSignLink as a request with these headers sees it.
std::pair<std::string, bool> Link(std::string_view base, std::string_view port,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  // The handler writes here through its captured reference. If the route never ran, the pair would
  // stay empty and false, and the link comparison in the caller would fail.
  std::pair<std::string, bool> out;
  http::Router r;
  r.Handle("POST", "/t", {{"op", [&](http::Context& c) {
                             out = buildSignLink(c, base, port, "/h5/sign", "tok");
                           }}});
  http::testing::Call call;
  call.method = "POST";
  call.target = "/t";
  call.headers = std::move(headers);
  http::testing::Do(r, call);
  return out;
}

TEST(SignLink, BaseChoice) {
  const std::string lan = detectLANIPv4();
  // Without a usable address the code falls back to "localhost", so the expected text has to
  // follow the same choice.
  const std::string local8080 = lan.empty() ? "localhost:8080" : lan + ":8080";
  const std::string local9000 = lan.empty() ? "localhost:9000" : lan + ":9000";
  // On a company network the detected address is private and the link LAN-only; a
  // machine whose route leaves from a public address gives a link that is not.
  const bool lan_link = lan.empty() || isLANOnlyHost(lan);
  // The rows cover the order of choice and the ports. "[::1]:8080" with port 7000 configured
  // expects 8080, because the request's port wins, and a bare "localhost" with no port configured
  // expects 9000. "HTTPS" in capitals checks that the scheme header is compared without regard to
  // case.
  struct Case {
    std::string base, port;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string link;
    bool lan_only;
  } cases[] = {
      {"https://x.example/", "", {{"Host", "localhost:8080"}}, "https://x.example/h5/sign?token=tok", false},
      {" https://x.example// ", "", {{"Host", "10.0.0.2"}}, "https://x.example/h5/sign?token=tok", false},
      // A LAN-only base loses to a public request host, wins over a local one.
      {"http://192.168.1.5:9000", "", {{"Host", "rd.example.com"}}, "http://rd.example.com/h5/sign?token=tok", false},
      {"http://192.168.1.5:9000", "", {{"Host", "localhost"}}, "http://192.168.1.5:9000/h5/sign?token=tok", true},
      {"", "", {{"Host", "localhost:8080"}}, "http://" + local8080 + "/h5/sign?token=tok", lan_link},
      {"", "", {{"Host", "localhost"}}, "http://" + local9000 + "/h5/sign?token=tok", lan_link},
      {"", "7000", {{"Host", "[::1]:8080"}}, "http://" + local8080 + "/h5/sign?token=tok", lan_link},
      {"", "", {{"Host", "203.0.113.9:8443"}, {"X-Forwarded-Proto", "HTTPS"}},
       "https://203.0.113.9:8443/h5/sign?token=tok", false},
      {"", "", {{"Host", "192.168.1.9:9000"}}, "http://192.168.1.9:9000/h5/sign?token=tok", true},
  };
  for (const auto& c : cases) {
    auto [link, lan_only] = Link(c.base, c.port, c.headers);
    // The message prints the first header's value, so each row needs at least one header, with
    // Host in front.
    EXPECT_EQ(link, c.link) << c.base << " " << c.headers[0].second;
    EXPECT_EQ(lan_only, c.lan_only) << link;
  }
}

// A given address bypasses detection, so these results are the same on every machine. The rows
// take the port from the request (8080), from the configuration (7000) and from the default
// (9000); the last keeps a non-local host whole.
TEST(SignLink, HostWithAGivenAddress) {
  struct Case {
    std::string req_host, port, lan;
    std::string host;
  } cases[] = {
      {"localhost:8080", "", "192.168.1.7", "192.168.1.7:8080"},
      {"127.0.0.1", "7000", "192.168.1.7", "192.168.1.7:7000"},
      {"[::]", "", "10.1.1.1", "10.1.1.1:9000"},
      {"rd.example.com:81", "", "10.1.1.1", "rd.example.com:81"},
  };
  for (const auto& c : cases) EXPECT_EQ(signLinkHostWithIP(c.req_host, c.port, c.lan), c.host);
}

TEST(SignLink, HostTests) {
  // "[::1]" and "::1" must both give "::1" with no port, although only one has brackets; "a:"
  // splits successfully into an empty port.
  struct Split {
    const char* in;
    const char* host;
    const char* port;
  } splits[] = {{"a:1", "a", "1"},         {"[::1]:80", "::1", "80"}, {"[::1]", "::1", ""},
                {" a.example ", "a.example", ""}, {"::1", "::1", ""}, {"a:", "a", ""}};
  for (const auto& s : splits) {
    auto [h, p] = splitReqHost(s.in);
    EXPECT_EQ(h, s.host) << s.in;
    EXPECT_EQ(p, s.port) << s.in;
  }
  struct Case {
    const char* host;
    bool local, lan_only;
  } cases[] = {
      {"", true, true},           {"LocalHost", true, true},   {"127.8.0.1", true, true},
      {"[::1]", true, true},      {"0.0.0.0", true, true},     {"::", true, true},
      {"10.0.0.1", false, true},  {"172.20.1.1", false, true}, {"fd12::1", false, true},
      {"169.254.9.9", false, true}, {"fe80::1", false, true},  {"8.8.8.8", false, false},
      {"x.example", false, false}, {"intranet", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalHost(c.host), c.local) << c.host;
    EXPECT_EQ(isLANOnlyHost(c.host), c.lan_only) << c.host;
  }
  EXPECT_TRUE(isLANOnlyURL("http://[fe80::1]:80/x"));
  EXPECT_FALSE(isLANOnlyURL("http://x.example:80/x"));
  // The space makes parsing fail, which gives false before any host is examined.
  EXPECT_FALSE(isLANOnlyURL("http://bad host/"));
}

TEST(SignLink, DetectedAddressIsUsableIPv4) {
  std::string ip = detectLANIPv4();
  if (ip.empty()) GTEST_SKIP() << "no IPv4 interface besides loopback";
  EXPECT_FALSE(isLocalHost(ip)) << ip;
  // signHost appends ":" and a port directly, which would be ambiguous after an unbracketed IPv6
  // address.
  EXPECT_EQ(ip.find(':'), std::string::npos);
  std::string route = defaultRouteIPv4();
  // An empty route means the address came from the interface scan, so there is nothing to compare.
  if (!route.empty()) {
    EXPECT_EQ(route, ip);
  }
}

}  // namespace
}  // namespace tamrel::handler

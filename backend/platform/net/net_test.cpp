/*
 * Checks the literal parser and the range tests of IP against a table of addresses, then asks the
 * running system for its interface list and for a route. The table needs nothing from the machine,
 * while the second test depends on a loopback interface being present. The two tests share no
 * state, so they can run in either order.
 */
#include "platform/net/net.hpp"

#include <gtest/gtest.h>

namespace tamrel::net {
namespace {

TEST(IP, ParseAndClassify) {
  struct Case {
    const char* text;
    bool ok, is4, loopback, unspecified, priv, link_local;
  } cases[] = {
      {"127.0.0.1", true, true, true, false, false, false},
      {"127.255.1.2", true, true, true, false, false, false},
      {"0.0.0.0", true, true, false, true, false, false},
      {"10.1.2.3", true, true, false, false, true, false},
      {"172.16.0.1", true, true, false, false, true, false},
      {"172.31.255.255", true, true, false, false, true, false},
      {"172.32.0.1", true, true, false, false, false, false},
      {"192.168.1.1", true, true, false, false, true, false},
      {"169.254.3.4", true, true, false, false, false, true},
      {"8.8.8.8", true, true, false, false, false, false},
      {"::1", true, false, true, false, false, false},
      {"::", true, false, false, true, false, false},
      {"fd00::5", true, false, false, false, true, false},
      {"fe80::1", true, false, false, false, false, true},
      {"2001:db8::1", true, false, false, false, false, false},
      {"::ffff:192.168.0.9", true, true, false, false, true, false},
      {"::ffff:127.0.0.1", true, true, true, false, false, false},
      {"fe80::1%eth0", false, false, false, false, false, false},
      {"[::1]", false, false, false, false, false, false},
      {"localhost", false, false, false, false, false, false},
      {"1.2.3", false, false, false, false, false, false},
      {"", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.text);
    // A wrong parse result ends the test here; a literal rejected as expected is skipped next,
    // before ip is dereferenced.
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->Is4(), c.is4) << c.text;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.text;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.text;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local) << c.text;
  }
  EXPECT_EQ(IP::Parse("::ffff:10.0.0.1")->String(), "10.0.0.1");
  // Leading zeros go, and the run of zero groups shrinks to "::".
  EXPECT_EQ(IP::Parse("2001:0db8:0:0::1")->String(), "2001:db8::1");
}

TEST(Interfaces, LoopbackIsListedAndRoutesToItself) {
  bool loopback = false;
  for (const IP& ip : InterfaceAddresses()) loopback = loopback || ip.IsLoopback();
  EXPECT_TRUE(loopback);
  // The route to a loopback address leaves from a loopback address.
  auto local = RouteLocalAddress(IP::V4(127, 0, 0, 1), 80);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->String(), "127.0.0.1");
}

}  // namespace
}  // namespace tamrel::net

/*
 * Exercises address parsing, range matching and the choice of client address, each from a table of
 * inputs and expected results. The later tests lean on the earlier ones: ranges are probed with
 * addresses from ParseIP, and the client address cases take their trusted list from ParseRanges.
 */
#include "platform/http/clientip.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"

namespace tamrel::http {
namespace {

// Accepted inputs are compared after FormatIP, which shows the unmapping to IPv4 and the
// lower-case IPv6 form as well as plain acceptance.
TEST(ParseIP, AcceptsOnlyPlainAddresses) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},     {"::1", "::1"},
      {"::ffff:1.2.3.4", "1.2.3.4"}, {"2001:DB8::1", "2001:db8::1"},
      {"1.2.3", nullptr},           {"1.2.3.4:80", nullptr},
      {" 1.2.3.4", nullptr},        {"fe80::1%eth0", nullptr},
      {"", nullptr},                {"300.1.1.1", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip) << c.in;
    } else {
      // Asserted and not merely expected, because the next line dereferences the result.
      ASSERT_TRUE(ip) << c.in;
      EXPECT_EQ(FormatIP(*ip), c.out);
    }
  }
}

TEST(ParseRange, SingleAddressesAndCidrs) {
  // Sixteen bits are two whole bytes, so this range is decided without a mask: 10.1 matches and
  // 10.2 does not.
  auto r = ParseRange("10.1.0.0/16");
  EXPECT_TRUE(r.Contains(*ParseIP("10.1.200.3")));
  EXPECT_FALSE(r.Contains(*ParseIP("10.2.0.1")));
  // An address of the other family is refused before any byte is compared.
  EXPECT_FALSE(r.Contains(*ParseIP("::1")));
  auto one = ParseRange("192.0.2.7");
  EXPECT_TRUE(one.Contains(*ParseIP("192.0.2.7")));
  EXPECT_FALSE(one.Contains(*ParseIP("192.0.2.8")));
  EXPECT_TRUE(ParseRange("::1/128").Contains(*ParseIP("::1")));
  EXPECT_TRUE(ParseRange("10.1.2.3/8").Contains(*ParseIP("10.200.0.0")));  // host bits ignored
  // A prefix of zero bits compares nothing, so an IPv4 address matches whatever its bytes.
  EXPECT_TRUE(ParseRange("0.0.0.0/0").Contains(*ParseIP("8.8.8.8")));

  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {{"nope", "invalid IP address: nope"},
             {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
             {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
             {"::/129", "invalid CIDR address: ::/129"},
             {" 10.0.0.1", "invalid IP address:  10.0.0.1"}};
  for (const auto& b : bad) {
    try {
      ParseRange(b.in);
      // Reached only when ParseRange accepted the entry, since a refusal throws past it.
      ADD_FAILURE() << b.in;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), b.msg);
    }
  }
}

TEST(ClientAddress, WalksForwardedHeadersOnlyFromTrustedPeers) {
  // Both loopback families are trusted, so the cases can use either as the proxy peer.
  auto trusted = ParseRanges({"127.0.0.0/8", "::1/128"});
  struct Case {
    const char* remote;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* want;
  } cases[] = {
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}}, "203.0.113.9"},
      {"::1", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      // the rightmost untrusted entry wins over a forged leftmost one
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 203.0.113.9 ,127.0.0.2"}}, "203.0.113.9"},
      // all trusted: the leftmost
      {"127.0.0.1", {{"X-Forwarded-For", "127.0.0.5, 127.0.0.2"}}, "127.0.0.5"},
      // a bad entry spoils the header; X-Real-IP is asked next
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, junk"}, {"X-Real-IP", "198.51.100.1"}}, "198.51.100.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "junk"}}, "127.0.0.1"},
      // several header lines are joined
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.2"}, {"X-Forwarded-For", "127.0.0.3"}}, "198.51.100.2"},
      // an untrusted peer's headers are ignored
      {"192.0.2.1", {{"X-Forwarded-For", "203.0.113.9"}}, "192.0.2.1"},
      {"not-an-ip", {{"X-Forwarded-For", "203.0.113.9"}}, ""},
      {"127.0.0.1", {}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // A fresh set for each case; Add keeps repeated names, which the case with two header lines
    // needs.
    Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    EXPECT_EQ(ClientAddress(c.remote, h, trusted), c.want) << c.remote;
  }
  Headers h;
  h.Add("X-Forwarded-For", "203.0.113.9");
  // With no trusted range even a loopback peer has its header ignored.
  EXPECT_EQ(ClientAddress("127.0.0.1", h, {}), "127.0.0.1");  // trust none
}

}  // namespace
}  // namespace tamrel::http

/*
 * Tests the download links without HTTP: a clock moved by hand shows the expiry, and threads
 * racing for one token show the single use.
 */
#include "internal/handler/backup_handler.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tamrel::handler {
namespace {
using namespace std::chrono_literals;

TEST(DownloadLinksTest, ALinkServesOnceAndOnlyWithinAMinute) {
  // The lambda below reads this variable by reference, so adding to it moves the clock that
  // `links` sees.
  DownloadLinks::Clock::time_point now{std::chrono::seconds(1700000000)};
  DownloadLinks links([&] { return now; });

  std::string a = links.Issue("tamrel-a.tar.gz", 7);
  ASSERT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  now += 60s;  // the last valid instant
  auto got = links.Consume(a);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "tamrel-a.tar.gz");
  EXPECT_EQ(got->user_id, 7u);
  EXPECT_FALSE(links.Consume(a).has_value());  // used up
  EXPECT_FALSE(links.Consume("").has_value());

  std::string late = links.Issue("tamrel-b.tar.gz", 7);
  // One second past the expiry, counted from the second Issue and not from the first.
  now += 61s;
  EXPECT_FALSE(links.Consume(late).has_value());
  EXPECT_FALSE(links.Consume(late).has_value());  // gone, not merely refused
}

TEST(DownloadLinksTest, TwoRequestsWithOneTokenServeOnce) {
  DownloadLinks links;
  std::string t = links.Issue("tamrel-a.tar.gz", 1);
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Whichever thread locks first erases the entry; the other seven find nothing.
    threads.emplace_back([&] {
      if (links.Consume(t)) ++served;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(served.load(), 1);
  // A set drops duplicates, so 50 entries mean 50 different tokens for the same name and user.
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) tokens.insert(links.Issue("x", 1));
  EXPECT_EQ(tokens.size(), 50u);
}

}  // namespace
}  // namespace tamrel::handler

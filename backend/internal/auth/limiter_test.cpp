#include "internal/auth/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tamrel::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class LimiterTest : public ::testing::Test {
 protected:
  LoginLimiter::TimePoint now_ = LoginLimiter::TimePoint(seconds(1700000000));
  LoginLimiter limiter_{[this] { return now_; }};

  void FailTimes(LoginLimiter& l, const std::string& key, int n, bool exists = true) {
    for (int i = 0; i < n; ++i) l.Fail(key, exists);
  }
  bool Locked(const std::string& key) { return limiter_.LockedFor(key) > seconds(0); }

  const std::string alice_ = LimiterKey(7, "alice", "10.0.0.1");
};

TEST(LimiterKeyTest, AccountPartByUserOrByFoldedName) {
  struct Case {
    std::optional<uint64_t> user;
    const char* account;
    const char* part;
  } cases[] = {
      {42, "Alice ", "id:42"},  // an existing account counts by id, whatever the spelling
      {42, "", "id:42"},
      {std::nullopt, "Alice ", "name:alice"},
      {std::nullopt, "\u3000ALICE\t", "name:alice"},
      {std::nullopt, "ÄRGER", "name:ärger"},
      {std::nullopt, "", "name:"},
  };
  for (const auto& c : cases) EXPECT_EQ(LimiterAccount(c.user, c.account), c.part) << c.account;

  EXPECT_EQ(LimiterKey(std::nullopt, "Bob ", "::1"), std::string("name:bob\0::1", 12));
  EXPECT_EQ(LimiterKey(std::nullopt, "Bob ", "::1"), LimiterKey(std::nullopt, "bob", "::1"));
  EXPECT_NE(LimiterKey(3, "bob", "::1"), LimiterKey(3, "bob", "::2"));
  // The zero byte keeps account and address apart.
  EXPECT_NE(LimiterKey(std::nullopt, "a", "b1"), LimiterKey(std::nullopt, "ab", "1"));
}

TEST(LockMinutesTest, WholeMinutesCutDownPlusOne) {
  struct Case {
    LoginLimiter::Duration left;
    int minutes;
  } cases[] = {
      {seconds(30), 1},
      {milliseconds(59999), 1},
      {seconds(60), 2},
      {minutes(9) + seconds(59), 10},
      {minutes(9) + seconds(59) + milliseconds(999), 10},
  };
  for (const auto& c : cases) EXPECT_EQ(LockMinutes(c.left), c.minutes);
}

TEST_F(LimiterTest, TenFailuresInARowLockTheKeyForTenMinutes) {
  const std::string other_address = LimiterKey(7, "alice", "10.0.0.2");
  FailTimes(limiter_, alice_, 9);
  EXPECT_FALSE(Locked(alice_));
  limiter_.Fail(alice_, true);
  EXPECT_EQ(limiter_.LockedFor(alice_), minutes(10));
  EXPECT_FALSE(Locked(other_address));

  now_ += milliseconds(100);
  EXPECT_EQ(LockMinutes(limiter_.LockedFor(alice_)), 10);
  now_ += minutes(9) + seconds(30);
  EXPECT_EQ(LockMinutes(limiter_.LockedFor(alice_)), 1);
  // The lock ends exactly ten minutes after the tenth failure.
  now_ = now_ - minutes(9) - seconds(30) - milliseconds(100) + minutes(10);
  EXPECT_FALSE(Locked(alice_));

  // A new series after the lock: nine more failures do not lock, the tenth does.
  now_ += seconds(1);
  FailTimes(limiter_, alice_, 9);
  EXPECT_FALSE(Locked(alice_));
  limiter_.Fail(alice_, true);
  EXPECT_TRUE(Locked(alice_));
}

TEST_F(LimiterTest, SuccessAndStaleSeriesStartCountingAnew) {
  FailTimes(limiter_, alice_, 9);
  limiter_.Succeed(alice_);
  EXPECT_EQ(limiter_.Size(), 0u);
  FailTimes(limiter_, alice_, 9);
  EXPECT_FALSE(Locked(alice_));

  // A pause of exactly ten minutes keeps the series: this failure is the tenth.
  now_ += minutes(10);
  limiter_.Fail(alice_, true);
  EXPECT_TRUE(Locked(alice_));

  // A pause of more than ten minutes restarts it at 1.
  const std::string bob = LimiterKey(8, "bob", "10.0.0.1");
  FailTimes(limiter_, bob, 9);
  now_ += minutes(11);
  limiter_.Fail(bob, true);
  FailTimes(limiter_, bob, 8);
  EXPECT_FALSE(Locked(bob));
  limiter_.Fail(bob, true);
  EXPECT_TRUE(Locked(bob));
}

TEST_F(LimiterTest, FullTableStopsOnlyUnknownAccounts) {
  LoginLimiter small([this] { return now_; }, 3);
  for (const char* name : {"u1", "u2", "u3"}) {
    small.Fail(LimiterKey(std::nullopt, name, "1.1.1.1"), false);
  }
  ASSERT_EQ(small.Size(), 3u);

  const std::string stranger = LimiterKey(std::nullopt, "u4", "1.1.1.1");
  FailTimes(small, stranger, 10, false);
  EXPECT_EQ(small.Size(), 3u);
  EXPECT_EQ(small.LockedFor(stranger), seconds(0));

  // Unknown accounts already in the table keep counting, and existing accounts are always
  // recorded.
  const std::string u1 = LimiterKey(std::nullopt, "U1", "1.1.1.1");
  FailTimes(small, u1, 9, false);
  EXPECT_GT(small.LockedFor(u1), seconds(0));
  FailTimes(small, alice_, 10, true);
  EXPECT_EQ(small.Size(), 4u);
  EXPECT_GT(small.LockedFor(alice_), seconds(0));
}

TEST_F(LimiterTest, SweepDropsStaleEntriesAtMostOnceAMinute) {
  const auto t0 = now_;
  for (int i = 0; i < 9999; ++i) limiter_.Fail("stale-" + std::to_string(i), false);
  ASSERT_EQ(limiter_.Size(), 9999u);

  now_ = t0 + minutes(5);
  const std::string locked = LimiterKey(1, "", "ip");
  FailTimes(limiter_, locked, 10);  // locked until t0 + 15 min
  ASSERT_EQ(limiter_.Size(), 10000u);

  // A new key in a table of 10000 sweeps, but the oldest failures are exactly ten
  // minutes old: nothing is stale yet.
  now_ = t0 + minutes(10);
  limiter_.Fail("a", false);
  EXPECT_EQ(limiter_.Size(), 10001u);

  // Stale now, but the last sweep was only 30 seconds ago.
  now_ = t0 + minutes(10) + seconds(30);
  limiter_.Fail("b", false);
  EXPECT_EQ(limiter_.Size(), 10002u);

  // A minute after the last sweep: the stale entries go; the lock and the recent
  // failures stay.
  now_ = t0 + minutes(11);
  limiter_.Fail("c", false);
  EXPECT_EQ(limiter_.Size(), 4u);
  EXPECT_TRUE(Locked(locked));
  FailTimes(limiter_, "a", 9, false);  // "a" kept its first failure
  EXPECT_TRUE(Locked("a"));
}

TEST(LimiterConcurrency, ConcurrentFailuresAreAllCounted) {
  LoginLimiter limiter;  // system clock
  const std::string key = LimiterKey(9, "carol", "10.0.0.9");
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      limiter.Fail(key, true);
      for (int i = 0; i < 200; ++i) limiter.Fail(key + std::to_string(t), true);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(limiter.LockedFor(key), std::chrono::minutes(9));
  EXPECT_EQ(limiter.Size(), 11u);
}

// Places are counted per address and come back when their holder ends, from any thread;
// an address whose places are all back leaves no entry behind.
TEST(ClientPlacesTest, CountsPerAddressAndGivesBack) {
  ClientPlaces places(2);
  {
    ClientPlaces::Held a1 = places.Take("10.0.0.1");
    ClientPlaces::Held a2 = places.Take("10.0.0.1");
    EXPECT_TRUE(a1 && a2);
    EXPECT_FALSE(places.Take("10.0.0.1"));
    EXPECT_TRUE(places.Take("10.0.0.2"));
    ClientPlaces::Held moved = std::move(a1);
    EXPECT_FALSE(a1);
    EXPECT_EQ(places.HeldBy("10.0.0.1"), 2);
  }
  EXPECT_EQ(places.HeldBy("10.0.0.1"), 0);

  std::vector<std::thread> threads;
  std::atomic<int> peak{0}, refused{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 500; ++n) {
        ClientPlaces::Held h = places.Take("10.0.0.3");
        if (!h) {
          ++refused;
          continue;
        }
        int held = places.HeldBy("10.0.0.3");
        for (int p = peak.load(); held > p && !peak.compare_exchange_weak(p, held);) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak, 2);
  EXPECT_EQ(places.HeldBy("10.0.0.3"), 0);
}

}  // namespace
}  // namespace tamrel::auth

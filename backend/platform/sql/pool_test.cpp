#include "platform/sql/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/error.hpp"
#include "platform/sql/one_worker_for_tests.hpp"

namespace tamrel::sql {
namespace {

using namespace std::chrono_literals;

// Connections that count themselves and can be told to break.
struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> alive{0};
  std::atomic<bool> fail_connect{false};
};

class FakeConn : public Conn {
 public:
  explicit FakeConn(Counters& c) : c_(c) { ++c_.alive; }
  ~FakeConn() override { --c_.alive; }
  ExecResult Run(const Bound&, Rows*, Deadline) override { return {}; }
  void Command(std::string_view) override {}
  bool Broken() const override { return broken; }
  void CheckIdle() override { broken = broken || closed_by_server; }
  bool broken = false;
  bool closed_by_server = false;  // what CheckIdle finds out

 private:
  Counters& c_;
};

class FakeDriver : public Driver {
 public:
  FakeDriver(Counters& c, bool single) : c_(c), single_(single) {}
  Dialect dialect() const override { return Dialect::Postgres(); }
  std::unique_ptr<Conn> Connect() override {
    if (c_.fail_connect) throw DbError("connect: refused");
    ++c_.opened;
    return std::make_unique<FakeConn>(c_);
  }
  bool SingleConnection() const override { return single_; }

 private:
  Counters& c_;
  bool single_;
};

TEST(Pool, NeverOpensMoreThanMaxOpenUnderLoad) {
  Counters c;
  FakeDriver d(c, false);
  Pool pool(d);
  pool.SetOptions({.max_open = 3, .max_idle = 2});
  std::atomic<int> in_use{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Pool::Lease l = pool.Acquire(Ctx::Background());
        int now = ++in_use;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(c.alive.load(), 2);  // what is left is at most the idle limit
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.open, s.idle);
}

TEST(Pool, RetiresBrokenAndOldConnections) {
  Counters c;
  FakeDriver d(c, false);
  Pool pool(d);
  pool.SetOptions({.max_open = 0, .max_idle = 5, .conn_max_lifetime = 50ms});
  {
    Pool::Lease l = pool.Acquire(Ctx::Background());
    static_cast<FakeConn&>(l.conn()).broken = true;
  }
  EXPECT_EQ(c.alive.load(), 0);  // a broken connection is closed, not kept
  { Pool::Lease l = pool.Acquire(Ctx::Background()); }
  EXPECT_EQ(c.opened.load(), 2);
  { Pool::Lease l = pool.Acquire(Ctx::Background()); }
  EXPECT_EQ(c.opened.load(), 2);  // reused
  std::this_thread::sleep_for(60ms);
  { Pool::Lease l = pool.Acquire(Ctx::Background()); }
  EXPECT_EQ(c.opened.load(), 3);  // past its lifetime
  EXPECT_EQ(c.alive.load(), 1);
}

TEST(Pool, WaitEndsAtTheDeadline) {
  Counters c;
  FakeDriver d(c, false);
  Pool pool(d);
  pool.SetOptions({.max_open = 1, .max_idle = 1});
  Pool::Lease held = pool.Acquire(Ctx::Background());
  std::thread other([&] {
    Ctx ctx;
    ctx.deadline = std::chrono::steady_clock::now() + 30ms;
    try {
      pool.Acquire(ctx);
      ADD_FAILURE() << "acquired a connection that is in use";
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrDeadline)) << e.what();
    }
  });
  other.join();
  EXPECT_EQ(pool.Stats().waits, 1);
  // A waiter without deadline gets the connection as soon as it comes back.
  std::thread waiter([&] { Pool::Lease l = pool.Acquire(Ctx::Background()); });
  std::this_thread::sleep_for(20ms);
  held.Release();
  waiter.join();
  EXPECT_EQ(c.opened.load(), 1);
}

TEST(Pool, RefusesAThreadThatWaitsForItsOwnConnection) {
  Counters c;
  FakeDriver d(c, true);
  Pool pool(d);
  pool.SetOptions({.max_open = 50, .max_idle = 50});  // ignored: one connection
  EXPECT_EQ(pool.options().max_open, 1);
  Pool::Lease tx = pool.Acquire(Ctx::Background());
  EXPECT_THROW(pool.Acquire(Ctx::Background()), Error);
  tx.Release();
  Pool::Lease again = pool.Acquire(Ctx::Background());
  EXPECT_EQ(c.opened.load(), 1);
}

TEST(Pool, FailedConnectFreesItsSlotAndCloseRefuses) {
  Counters c;
  FakeDriver d(c, false);
  Pool pool(d);
  pool.SetOptions({.max_open = 1, .max_idle = 1});
  c.fail_connect = true;
  EXPECT_THROW(pool.Acquire(Ctx::Background()), DbError);
  c.fail_connect = false;
  { Pool::Lease l = pool.Acquire(Ctx::Background()); }
  pool.Close();
  EXPECT_EQ(c.alive.load(), 0);
  try {
    pool.Acquire(Ctx::Background());
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrClosed));
  }
}

// Waits up to two seconds for `done()`; true when it came.
template <typename F>
bool Eventually(F&& done) {
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// A burst opens many connections at once; afterwards only the few kept stay open, the
// others close once idle for the idle time, without any caller coming back to the pool.
TEST(Pool, AfterABurstOnlyTheKeptIdleConnectionsStayOpen) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds idle_time;
    int keep;
    int left;  // connections open once the idle time has passed
  };
  for (const Case& t : {Case{"idle time and two kept", 20ms, 2, 2}, Case{"idle time and none kept", 20ms, 0, 0},
                        Case{"no idle time: all stay", 0ms, 2, 10}}) {
    SCOPED_TRACE(t.name);
    Counters c;
    FakeDriver d(c, false);
    Pool pool(d);
    pool.SetOptions({.max_open = 16, .max_idle = 16, .max_idle_time = t.idle_time, .keep_idle = t.keep});
    {
      std::vector<Pool::Lease> burst;
      for (int i = 0; i < 10; ++i) burst.push_back(pool.Acquire(Ctx::Background()));
    }
    EXPECT_EQ(c.alive.load(), 10);
    if (t.idle_time.count() > 0) {
      EXPECT_TRUE(Eventually([&] { return c.alive.load() == t.left; })) << c.alive.load();
    } else {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(c.alive.load(), t.left);
    PoolStats s = pool.Stats();
    EXPECT_EQ(s.open, t.left);
    EXPECT_EQ(s.idle, t.left);
    EXPECT_EQ(s.idle_closed, 10 - t.left);
    { Pool::Lease l = pool.Acquire(Ctx::Background()); }  // the pool still lends
    EXPECT_EQ(c.opened.load(), t.left > 0 ? 10 : 11);
  }
}

// The connection given back last is lent first, so a steady light load keeps using the
// same one while the others age out; a connection in use is never closed however long it
// is held, and goes back to the idle ones when released.
TEST(Pool, ReusesTheNewestAndNeverClosesALeaseInUse) {
  Counters c;
  FakeDriver d(c, false);
  Pool pool(d);
  pool.SetOptions({.max_open = 8, .max_idle = 8, .max_idle_time = 30ms, .keep_idle = 1});
  std::optional<Pool::Lease> held;
  Conn* newest = nullptr;
  {
    std::vector<Pool::Lease> burst;
    for (int i = 0; i < 4; ++i) burst.push_back(pool.Acquire(Ctx::Background()));
    held.emplace(pool.Acquire(Ctx::Background()));
    newest = &burst.back().conn();
    Pool::Lease last = std::move(burst.back());
    burst.pop_back();
    burst.clear();
    last.Release();  // given back last
  }
  for (int i = 0; i < 20; ++i) {
    Pool::Lease l = pool.Acquire(Ctx::Background());
    EXPECT_EQ(&l.conn(), newest);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(Eventually([&] { return c.alive.load() == 2; })) << c.alive.load();
  EXPECT_EQ(c.opened.load(), 5);
  held.reset();  // idle from now on, and the newest
  EXPECT_TRUE(Eventually([&] { return c.alive.load() == 1; })) << c.alive.load();
  EXPECT_EQ(pool.Stats().in_use, 0);
}

// An idle connection that the server closed is found out before it is lent, and closed;
// a fresh lease takes no idle connection, and makes room for a new one at the open limit
// by closing the oldest idle one.
TEST(Pool, IdleConnectionsTheServerClosedAreNotLentAndFreshOnesAreNew) {
  Counters c;
  FakeDriver d(c, false);
  Pool pool(d);
  pool.SetOptions({.max_open = 3, .max_idle = 3});
  std::vector<Conn*> conns;
  std::vector<Pool::Lease> all;
  for (int i = 0; i < 3; ++i) {
    all.push_back(pool.Acquire(Ctx::Background()));
    conns.push_back(&all.back().conn());
  }
  for (Pool::Lease& l : all) l.Release();  // conns[2] is the newest idle one, conns[0] the oldest
  static_cast<FakeConn*>(conns[2])->closed_by_server = true;
  static_cast<FakeConn*>(conns[1])->closed_by_server = true;
  {
    Pool::Lease l = pool.Acquire(Ctx::Background());
    EXPECT_EQ(&l.conn(), conns[0]);
    EXPECT_EQ(c.alive.load(), 1);
    EXPECT_EQ(c.opened.load(), 3);
  }
  {
    Pool::Lease a = pool.Acquire(Ctx::Background()), b = pool.Acquire(Ctx::Background());
  }
  EXPECT_EQ(c.opened.load(), 4);
  EXPECT_EQ(pool.Stats().idle, 2);
  {
    Pool::Lease held = pool.Acquire(Ctx::Background());
    Pool::Lease fresh = pool.Acquire(Ctx::Background(), /*fresh=*/true);
    EXPECT_EQ(c.opened.load(), 5);
    EXPECT_NE(&fresh.conn(), &held.conn());
    EXPECT_EQ(pool.Stats().open, 3);
    // At the limit with one idle: that one is closed for the new one.
    Pool::Lease another = pool.Acquire(Ctx::Background(), /*fresh=*/true);
    EXPECT_EQ(c.opened.load(), 6);
    EXPECT_EQ(pool.Stats().open, 3);
    EXPECT_EQ(c.alive.load(), 3);
  }
  EXPECT_EQ(pool.Stats().in_use, 0);
}

// Closing the pool stops its reaper at once, however far off the next closing is.
TEST(Pool, CloseStopsTheReaper) {
  Counters c;
  FakeDriver d(c, false);
  auto start = std::chrono::steady_clock::now();
  {
    Pool pool(d);
    pool.SetOptions({.max_open = 4, .max_idle = 4, .max_idle_time = 1h, .keep_idle = 0});
    { Pool::Lease l = pool.Acquire(Ctx::Background()); }
    EXPECT_EQ(c.alive.load(), 1);
  }
  EXPECT_EQ(c.alive.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// ---- Waits on fibers.

// Holds the only connection of `pool` on a thread of its own until Release (or, should a
// broken build never get there, for ten seconds).
class Holder {
 public:
  explicit Holder(Pool& pool) {
    thread_ = std::thread([this, &pool] {
      Pool::Lease l = pool.Acquire(Ctx::Background());
      std::unique_lock lock(mu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return release_; });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holding_; });
  }
  ~Holder() { Release(); }
  void Release() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false, release_ = false;
  std::thread thread_;
};

// A fiber that waits for a connection gives its thread back: the other fiber of the one
// worker runs meanwhile. The connection that comes back is handed to the waiting fiber,
// so a newcomer does not take it before that fiber runs again.
TEST(Pool, AFiberThatWaitsForAConnectionGivesItsThreadBack) {
  Counters c;
  FakeDriver d(c, false);
  Pool pool(d);
  pool.SetOptions({.max_open = 1, .max_idle = 1});
  Holder holder(pool);
  std::vector<std::string> log;  // written by the worker's fibers only
  OneWorker worker;
  worker.Start([&] {
    Pool::Lease l = pool.Acquire(Ctx::Background());
    log.push_back("first has the connection");
  });
  worker.Start([&] { log.push_back("second ran"); });
  worker.Run();
  EXPECT_EQ(log, (std::vector<std::string>{"second ran"}));
  EXPECT_EQ(pool.Stats().waits, 1);

  holder.Release();
  Ctx soon;
  soon.deadline = std::chrono::steady_clock::now() + 20ms;
  try {
    pool.Acquire(soon);
    ADD_FAILURE() << "a newcomer took the connection of the fiber that waited for it";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrDeadline)) << e.what();
  }
  ASSERT_TRUE(worker.AwaitPost());
  worker.Run();
  EXPECT_EQ(log, (std::vector<std::string>{"second ran", "first has the connection"}));
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(c.opened.load(), 1);
}

// A suspended fiber's wait still ends at its deadline, and a pause holds no thread either;
// the pool's own thread takes them up again at their time.
TEST(Pool, ASuspendedWaitEndsAtItsTime) {
  Counters c;
  FakeDriver d(c, false);
  Pool pool(d);
  pool.SetOptions({.max_open = 1, .max_idle = 1});
  Holder holder(pool);
  std::vector<std::string> log;
  OneWorker worker;
  worker.Start([&] {
    Ctx ctx;
    ctx.deadline = std::chrono::steady_clock::now() + 20ms;
    try {
      pool.Acquire(ctx);
      log.push_back("acquired a connection in use");
    } catch (const Error& e) {
      log.push_back(errors::Is(e, kErrDeadline) ? "deadline" : e.what());
    }
  });
  worker.Start([&] {
    pool.Pause(std::chrono::steady_clock::now() + 20ms);
    log.push_back("paused");
  });
  worker.Start([&] { log.push_back("third ran"); });
  worker.Run();
  while (log.size() < 3 && worker.AwaitPost()) worker.Run();
  // The third ran before either of the others went on (they may have gone on as soon as
  // it had, on a slow machine).
  ASSERT_EQ(log.size(), 3u);
  std::sort(log.begin() + 1, log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"third ran", "deadline", "paused"}));
}

// A fiber that its runner cannot resume, or that holds something pinned, or that waits in
// a pool set to block its waiters, blocks its thread while it waits, as a thread does: it
// gets the connection in the same Run.
TEST(Pool, AFiberThatCannotSuspendBlocksItsThread) {
  enum class Why { kNoResume, kPinned, kBlockingPool };
  for (Why why : {Why::kNoResume, Why::kPinned, Why::kBlockingPool}) {
    SCOPED_TRACE(why == Why::kNoResume ? "no resume" : why == Why::kPinned ? "pinned" : "blocking pool");
    Counters c;
    FakeDriver d(c, false);
    Pool pool(d);
    pool.SetOptions({.max_open = 1, .max_idle = 1, .suspend_waiters = why != Why::kBlockingPool});
    Holder holder(pool);
    bool got = false;
    Fiber f([&] {
      std::optional<ThreadPin> pin;
      if (why == Why::kPinned) pin.emplace();
      Pool::Lease l = pool.Acquire(Ctx::Background());
      got = true;
    });
    if (why != Why::kNoResume) f.SetResume([](Fiber*) { ADD_FAILURE() << "a waiter that must block was suspended"; });
    bool finished = false;
    std::thread t([&] { finished = f.Run(); });
    EXPECT_TRUE(Eventually([&] { return pool.Stats().waits == 1; }));
    holder.Release();
    t.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(got);
  }
}

}  // namespace
}  // namespace tamrel::sql

#pragma once
// The connection pool of a handle. Connections are opened on demand up to the open
// limit, kept for reuse up to the idle limit, and retired after their lifetime; a
// caller that finds every connection in use waits until one comes back or its Ctx
// deadline passes. Waiters are served oldest first: a connection given back goes to the
// oldest of them before any newcomer. A waiter on a fiber that holds nothing pinned (no
// connection, see ThreadPin) and that its runner can resume (Fiber::SetResume) gives its
// thread back while it waits, unless the pool is set to block its waiters; any other
// waiter blocks its thread. The connection given
// back last is lent first, so under a light load the same few stay in use and the others
// stay idle; with an idle time set, those beyond the number kept are closed once they
// have been idle that long. A thread of the pool's own, started when first needed, does
// that and ends the waits of suspended fibers at their deadlines.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/base/fiber.hpp"
#include "platform/sql/driver.hpp"

namespace tamrel::sql {

struct PoolOptions {
  int max_open = 0;  // 0: no limit
  int max_idle = 2;  // connections kept for reuse; never more than max_open
  std::chrono::nanoseconds conn_max_lifetime{0};  // 0: connections are never retired
  // Idle connections beyond `keep_idle` are closed after this long unused (0: they stay
  // until reused or retired). A burst that opened many leaves only `keep_idle` behind.
  std::chrono::nanoseconds max_idle_time{0};
  int keep_idle = 0;
  // Whether a waiter on a resumable fiber suspends (gives its thread back). False: every
  // waiter blocks its thread, so that the runner's own queue, not this pool's, decides
  // what runs next (a pool with a connection for each of the runner's threads).
  bool suspend_waiters = true;
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int in_use = 0;
  int64_t waits = 0;  // times a caller had to wait for a connection
  int64_t idle_closed = 0;  // connections closed for having been idle too long
};

class Pool {
  struct Entry {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since{};
  };

 public:
  // A connection lent to one caller; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(o.pool_), entry_(std::move(o.entry_)) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { Release(); }
    Conn& conn() const { return *entry_.conn; }
    explicit operator bool() const { return pool_ != nullptr; }
    void Release();

   private:
    friend class Pool;
    // A held connection pins the thread: it must not move to another thread, nor its
    // statement or transaction wait across a fiber's suspension (fiber.hpp).
    Lease(Pool* p, Entry e) : pool_(p), entry_(std::move(e)) { ThreadPin::Pin(); }
    Pool* pool_ = nullptr;
    Entry entry_;
  };

  // kReaders: a pool of the driver's read-only connections (ConnectReader); it is never
  // held to one connection.
  enum class Role { kPrimary, kReaders };
  explicit Pool(Driver& driver, Role role = Role::kPrimary);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Lends an idle connection that is still open (each is asked CheckIdle first; the dead
  // ones are closed), or opens a new one. With `fresh`, never an idle one: a new
  // connection, for which the oldest idle one is closed when the open limit is reached
  // (for a statement to run again after its connection was lost: the idle ones may have
  // been dropped with it, unnoticed).
  // Throws kErrDeadline when the deadline passes while waiting, kErrClosed after
  // Close, DbError when a new connection cannot be opened, and tamrel::Error when every
  // connection is held by the calling thread itself (a statement issued on the handle
  // inside a transaction, when the pool has no second connection): that wait would
  // never end.
  Lease Acquire(const Ctx& ctx, bool fresh = false);

  // Waits until `until` (or Close) holding no connection, giving the thread back as a
  // connection's waiter does: a pause between tries of a statement.
  void Pause(std::chrono::steady_clock::time_point until);

  void SetOptions(const PoolOptions& o);
  // True when the pool has one connection and the calling thread holds it. Cheap (no
  // lock), for a check on every statement.
  bool HeldByThisThread() const;
  PoolOptions options() const;
  PoolStats Stats() const;
  // Closes the idle connections and refuses new leases; connections in use are closed
  // when they come back.
  void Close();

 private:
  // One caller that waits, for a connection or (in Pause) only for its time; each waits
  // on a Parker of its own, under mu_.
  struct Waiter {
    Waiter(std::chrono::steady_clock::time_point u, bool c);
    Parker parker;
    std::chrono::steady_clock::time_point until;
    bool for_conn;
    bool parked = false;    // a suspended fiber: the pool's thread ends its wait at `until`
    bool rung = false;      // the pool's thread has ended this wait for its time
    bool signalled = false;  // woken for a connection that came back or a slot come free
    std::optional<Entry> granted;  // the connection handed over by Return
  };

  void Return(Entry e);
  // Parks or blocks `w`, which is in waiters_, until it is woken or its time is up.
  void WaitLocked(std::unique_lock<std::mutex>& lock, Waiter& w);
  // The oldest waiter for a connection that is not woken yet, if any.
  Waiter* OldestWaiterLocked() const;
  // Wakes the oldest waiter for a connection that is not woken yet: a slot is free for it
  // to open one. False when there is none.
  bool SignalOneLocked();
  // The body of the pool's thread: closes connections idle past max_idle_time and ends
  // the waits of suspended fibers at their time.
  void Reap();
  // Starts that thread or wakes it (with mu_ held) when idle connections are to be closed.
  void WakeReaper();
  // Starts that thread or wakes it (with mu_ held).
  void StartThreadLocked();
  bool Expired(const Entry& e, std::chrono::steady_clock::time_point now) const;

  bool Single() const { return role_ == Role::kPrimary && driver_.SingleConnection(); }
  std::unique_ptr<Conn> Open();

  Driver& driver_;
  Role role_;
  // The holder of a one-connection pool's connection (a default id when it is free).
  std::atomic<std::thread::id> single_holder_{};
  mutable std::mutex mu_;
  std::condition_variable reap_cv_;
  std::thread reaper_;  // the pool's thread, started when first needed
  std::list<Waiter*> waiters_;  // oldest first
  PoolOptions opts_;
  std::deque<Entry> idle_;  // oldest given back first
  int open_ = 0;  // idle + in use + being opened
  int64_t waits_ = 0;
  int64_t idle_closed_ = 0;
  bool closed_ = false;
  std::vector<std::thread::id> holders_;  // one entry per lease in use
};

}  // namespace tamrel::sql

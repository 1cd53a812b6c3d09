#include "platform/sql/pool.hpp"

#include <algorithm>
#include <system_error>

#include "platform/base/error.hpp"
#include "platform/base/memory.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::sql {

using Clock = std::chrono::steady_clock;

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    entry_ = std::move(o.entry_);
    o.pool_ = nullptr;
  }
  return *this;
}

void Pool::Lease::Release() {
  if (pool_ == nullptr) return;
  Pool* p = pool_;
  pool_ = nullptr;
  ThreadPin::Unpin();
  p->Return(std::move(entry_));
}

namespace {

// The calling thread, asked anew at every call: a caller that waited as a fiber may go on
// on another thread, and the compiler may keep what std::this_thread::get_id gave before
// the wait (the library declares it to give the same result every time).
[[gnu::noinline]] std::thread::id CallingThread() {
  asm volatile("" ::: "memory");
  return std::this_thread::get_id();
}

}  // namespace

Pool::Waiter::Waiter(Clock::time_point u, bool c)
    : parker([](Fiber* f) { f->Resume(); }), until(u), for_conn(c) {}

Pool::Pool(Driver& driver, Role role) : driver_(driver), role_(role) {
  if (Single()) {
    opts_.max_open = 1;
    opts_.max_idle = 1;
  }
}

Pool::~Pool() { Close(); }

bool Pool::Expired(const Entry& e, Clock::time_point now) const {
  return opts_.conn_max_lifetime.count() > 0 && now - e.created >= opts_.conn_max_lifetime;
}

Pool::Lease Pool::Acquire(const Ctx& ctx, bool fresh) {
  std::vector<Entry> retire;  // closed outside the lock
  std::unique_lock lock(mu_);
  bool counted_wait = false;
  Waiter w(ctx.deadline, /*for_conn=*/true);
  // In waiters_ from its first wait until it leaves: a later wait keeps its turn. One that
  // leaves without taking what it was woken for passes that on to the next.
  struct Queued {
    Pool& p;
    Waiter& w;
    bool in = false;
    std::list<Waiter*>::iterator at{};
    void Join() {
      if (in) return;
      at = p.waiters_.insert(p.waiters_.end(), &w);
      in = true;
    }
    void Leave(bool served) {
      if (!in) return;
      p.waiters_.erase(at);
      in = false;
      if (!served && w.signalled) p.SignalOneLocked();
    }
    ~Queued() { Leave(false); }  // a throw, with the lock held
  } queued{*this, w};
  // The caller holds a connection from here on.
  auto lend = [&](std::thread::id self) {
    queued.Leave(true);
    holders_.push_back(self);
    if (Single()) single_holder_.store(self, std::memory_order_relaxed);
  };

  for (;;) {
    const auto self = CallingThread();
    if (w.granted) {
      Entry e = std::move(*w.granted);
      w.granted.reset();
      if (closed_) {
        --open_;
        retire.push_back(std::move(e));
        throw Error(kErrClosed);
      }
      lend(self);
      lock.unlock();
      return Lease(this, std::move(e));
    }
    if (closed_) throw Error(kErrClosed);
    auto now = Clock::now();
    while (!fresh && !idle_.empty()) {
      Entry e = std::move(idle_.back());
      idle_.pop_back();
      // A look at what has arrived on the socket, no round trip: cheap enough under the lock.
      if (!Expired(e, now) && !e.conn->Broken()) e.conn->CheckIdle();
      if (Expired(e, now) || e.conn->Broken()) {
        --open_;
        retire.push_back(std::move(e));
        continue;
      }
      lend(self);
      lock.unlock();
      retire.clear();
      return Lease(this, std::move(e));
    }
    if (fresh && !idle_.empty() && opts_.max_open > 0 && open_ >= opts_.max_open) {
      retire.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
    if (opts_.max_open <= 0 || open_ < opts_.max_open) {
      ++open_;
      lend(self);
      lock.unlock();
      retire.clear();
      try {
        Entry e{Open(), Clock::now()};
        return Lease(this, std::move(e));
      } catch (...) {
        lock.lock();
        --open_;
        if (Single()) single_holder_.store(std::thread::id(), std::memory_order_relaxed);
        holders_.erase(std::find(holders_.begin(), holders_.end(), self));
        SignalOneLocked();  // the slot is free again
        throw;
      }
    }
    // Every connection is in use. If this thread holds all of them, nobody will ever
    // give one back while it waits.
    if (static_cast<int>(std::count(holders_.begin(), holders_.end(), self)) >= open_) {
      throw Error(
          "sql: every database connection is held by this thread; a statement on the handle "
          "inside a transaction must go through the transaction");
    }
    if (!counted_wait) {
      ++waits_;
      counted_wait = true;
    }
    if (ctx.Expired()) throw Error(kErrDeadline);
    queued.Join();
    WaitLocked(lock, w);
  }
}

void Pool::Pause(Clock::time_point until) {
  std::unique_lock lock(mu_);
  Waiter w(until, /*for_conn=*/false);
  auto at = waiters_.insert(waiters_.end(), &w);
  while (!closed_ && Clock::now() < until) WaitLocked(lock, w);
  waiters_.erase(at);
}

void Pool::WaitLocked(std::unique_lock<std::mutex>& lock, Waiter& w) {
  w.signalled = false;
  w.rung = false;
  Fiber* f = Fiber::Current();
  w.parked = opts_.suspend_waiters && f != nullptr && f->Resumable() && !ThreadPin::Pinned();
  if (w.parked && w.until != Clock::time_point::max()) {
    StartThreadLocked();
    if (!reaper_.joinable()) w.parked = false;  // nothing would end its wait in time
  }
  {
    // A Parker blocks a pinned thread instead of suspending its fiber.
    std::optional<ThreadPin> block;
    if (!w.parked) block.emplace();
    w.parker.Wait(lock, w.until);
  }
  w.parked = false;
}

Pool::Waiter* Pool::OldestWaiterLocked() const {
  for (Waiter* w : waiters_) {
    if (w->for_conn && !w->signalled) return w;
  }
  return nullptr;
}

bool Pool::SignalOneLocked() {
  Waiter* w = OldestWaiterLocked();
  if (w == nullptr) return false;
  w->signalled = true;
  w->parker.Wake();
  return true;
}

void Pool::Return(Entry e) {
  std::unique_lock lock(mu_);
  auto self = CallingThread();
  auto it = std::find(holders_.begin(), holders_.end(), self);
  if (it == holders_.end()) it = holders_.begin();  // handed over to another thread
  if (it != holders_.end()) holders_.erase(it);
  if (Single()) single_holder_.store(std::thread::id(), std::memory_order_relaxed);
  const auto now = Clock::now();
  const bool sound = !closed_ && !e.conn->Broken() && !Expired(e, now) &&
                     (opts_.max_open <= 0 || open_ <= opts_.max_open);
  // The oldest waiter takes it, before any newcomer can.
  if (Waiter* w = sound ? OldestWaiterLocked() : nullptr; w != nullptr) {
    w->granted.emplace(std::move(e));
    w->signalled = true;
    w->parker.Wake();
    return;
  }
  int max_idle = opts_.max_idle;
  if (opts_.max_open > 0) max_idle = std::min(max_idle, opts_.max_open);
  bool keep = sound && static_cast<int>(idle_.size()) < max_idle;
  if (keep) {
    e.idle_since = now;
    idle_.push_back(std::move(e));
    // The reaper sleeps without a time while no more than keep_idle are idle.
    const int kept = std::max(opts_.keep_idle, 0), idle = static_cast<int>(idle_.size());
    if (idle > kept && (idle == kept + 1 || !reaper_.joinable())) WakeReaper();
  } else {
    --open_;
    SignalOneLocked();  // a waiter may open one in its place
  }
  lock.unlock();
  // A connection that is not kept is closed here, outside the lock.
}

void Pool::SetOptions(const PoolOptions& o) {
  std::vector<Entry> retire;
  {
    std::lock_guard lock(mu_);
    if (Single()) return;  // one connection, whatever the settings say
    opts_ = o;
    int max_idle = opts_.max_idle;
    if (opts_.max_open > 0) max_idle = std::min(max_idle, opts_.max_open);
    while (static_cast<int>(idle_.size()) > std::max(max_idle, 0)) {
      retire.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
    // Waiters look again: the limit may have grown.
    while (SignalOneLocked()) {
    }
    WakeReaper();
  }
}

void Pool::WakeReaper() {
  if (opts_.max_idle_time.count() <= 0) return;
  StartThreadLocked();
}

void Pool::StartThreadLocked() {
  if (closed_) return;
  if (reaper_.joinable()) {
    reap_cv_.notify_one();
    return;
  }
  try {
    reaper_ = std::thread([this] { Reap(); });
  } catch (const std::system_error&) {
    // No thread to be had now: the connections stay idle until the next try.
  }
}

void Pool::Reap() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Waiter* w : waiters_) {
      if (!w->parked || w->rung || w->until == Clock::time_point::max()) continue;
      if (w->until <= now) {
        w->rung = true;
        w->parker.Wake();
      } else {
        next = std::min(next, w->until);
      }
    }
    std::vector<Entry> retire;
    if (opts_.max_idle_time.count() > 0) {
      // The oldest idle connections stand at the front; the newest `keep_idle` stay.
      while (static_cast<int>(idle_.size()) > std::max(opts_.keep_idle, 0)) {
        const auto due = idle_.front().idle_since + opts_.max_idle_time;
        if (due > now) {
          next = std::min(next, due);
          break;
        }
        retire.push_back(std::move(idle_.front()));
        idle_.pop_front();
        --open_;
      }
    }
    if (!retire.empty()) {
      idle_closed_ += static_cast<int64_t>(retire.size());
      lock.unlock();
      retire.clear();  // closed outside the lock
      // Their caches (SQLite's page cache, the client libraries' buffers) stay in the
      // allocator's arenas unless it is told to give them back.
      ReturnFreedMemory();
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      reap_cv_.wait(lock);
    } else {
      reap_cv_.wait_until(lock, next);
    }
  }
}

std::unique_ptr<Conn> Pool::Open() {
  return role_ == Role::kReaders ? driver_.ConnectReader() : driver_.Connect();
}

bool Pool::HeldByThisThread() const {
  return Single() && single_holder_.load(std::memory_order_relaxed) == CallingThread();
}

PoolOptions Pool::options() const {
  std::lock_guard lock(mu_);
  return opts_;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = static_cast<int>(holders_.size());
  s.waits = waits_;
  s.idle_closed = idle_closed_;
  return s;
}

void Pool::Close() {
  std::deque<Entry> retire;
  std::thread reaper;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    retire.swap(idle_);
    reaper = std::move(reaper_);
    for (Waiter* w : waiters_) w->parker.Wake();  // each finds the pool closed
    reap_cv_.notify_all();
  }
  if (reaper.joinable()) reaper.join();
}

}  // namespace tamrel::sql

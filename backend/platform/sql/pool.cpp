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
  const auto self = std::this_thread::get_id();
  bool counted_wait = false;
  for (;;) {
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
      holders_.push_back(self);
      if (Single()) single_holder_.store(self, std::memory_order_relaxed);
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
      holders_.push_back(self);
      if (Single()) single_holder_.store(self, std::memory_order_relaxed);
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
        cv_.notify_one();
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
    if (ctx.deadline == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, ctx.deadline);
    }
  }
}

void Pool::Return(Entry e) {
  std::unique_lock lock(mu_);
  auto self = std::this_thread::get_id();
  auto it = std::find(holders_.begin(), holders_.end(), self);
  if (it == holders_.end()) it = holders_.begin();  // handed over to another thread
  if (it != holders_.end()) holders_.erase(it);
  if (Single()) single_holder_.store(std::thread::id(), std::memory_order_relaxed);
  int max_idle = opts_.max_idle;
  if (opts_.max_open > 0) max_idle = std::min(max_idle, opts_.max_open);
  bool keep = !closed_ && !e.conn->Broken() && !Expired(e, Clock::now()) &&
              static_cast<int>(idle_.size()) < max_idle &&
              (opts_.max_open <= 0 || open_ <= opts_.max_open);
  if (keep) {
    e.idle_since = Clock::now();
    idle_.push_back(std::move(e));
    // The reaper sleeps without a time while no more than keep_idle are idle.
    const int kept = std::max(opts_.keep_idle, 0), idle = static_cast<int>(idle_.size());
    if (idle > kept && (idle == kept + 1 || !reaper_.joinable())) WakeReaper();
  } else {
    --open_;
  }
  cv_.notify_one();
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
    cv_.notify_all();
    WakeReaper();
  }
}

void Pool::WakeReaper() {
  if (closed_ || opts_.max_idle_time.count() <= 0) return;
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
    std::vector<Entry> retire;
    if (opts_.max_idle_time.count() > 0) {
      // The oldest idle connections stand at the front; the newest `keep_idle` stay.
      while (static_cast<int>(idle_.size()) > std::max(opts_.keep_idle, 0)) {
        const auto due = idle_.front().idle_since + opts_.max_idle_time;
        if (due > now) {
          next = due;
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
  return Single() && single_holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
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
    cv_.notify_all();
    reap_cv_.notify_all();
  }
  if (reaper.joinable()) reaper.join();
}

}  // namespace tamrel::sql

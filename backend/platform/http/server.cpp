// The one translation unit that includes Boost.Asio and Boost.Beast (slow to compile):
// keep transport work here and everything else in the light files around it.
#include "platform/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "platform/base/cores.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fiber.hpp"
#include "platform/base/memory.hpp"
#include "platform/base/outside_wait.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/stream.hpp"
#include "platform/http/tcpinfo.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace tamrel::http {
namespace {

constexpr size_t kChunk = 64 * 1024;      // one write of a streamed reply
constexpr size_t kDrainChunk = 4 * 1024;  // what a closing connection reads and drops
constexpr auto kLinger = std::chrono::seconds(2);
// A header field whose name or value reaches 64 KiB is refused with 431.
constexpr size_t kMaxFieldBytes = 64 * 1024 - 1;
// Past the cap, connections that cannot make room for themselves are dropped at once
// once this many more are open (the evicted ones take a moment to close).
constexpr size_t kOverCap = 64;
// Every open connection costs a few KiB of memory, kernel buffers aside: this keeps the
// worst case near 200 MB even where the descriptor limit is very high.
constexpr size_t kMaxAutoConnections = 65536;
constexpr size_t kTrimCrowd = 1024;
// What a streamed reply may hold between its producer and the socket.
constexpr size_t kPipeBytes = 4 * kChunk;

// Why the server ends a connection of its own accord. A streamed reply that it cuts off
// so is told why (StreamEnd::cut); kNone is any other end. kSession: the session of its
// user ended while it went out (Context::SetStreamCheck).
enum class Cut { kNone, kRate, kIdle, kEvicted, kShutdown, kSession };

std::string_view CutText(Cut why) {
  switch (why) {
    case Cut::kRate:
      return "rate";
    case Cut::kIdle:
      return "idle";
    case Cut::kEvicted:
      return "evicted";
    case Cut::kShutdown:
      return "shutdown";
    case Cut::kSession:
      return "session";
    case Cut::kNone:
      break;
  }
  return {};
}

void Report(const std::string& line) {
  std::string s = "http: " + line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

using Clock = std::chrono::steady_clock;

class Pool;

// Whether a request's session still holds, by its check (none: it has no session). A
// check that fails finds it holding: only an answer that it ended ends it.
bool CheckHolds(const std::function<bool()>& check) {
  if (!check) return true;
  try {
    return check();
  } catch (...) {
    return true;
  }
}

// A request's standing with the workers, shared by its connection, the queue it waits in,
// its fiber's resume and its checkpoint.
struct Ticket {
  std::string key;                // whose turn it takes
  Fiber* fiber = nullptr;         // the request's (set before it is queued)
  Pool* pool = nullptr;           // the threads that run it (changed only before it ran)
  Clock::time_point deadline;     // its waits for a worker and for a place end then
  std::atomic<bool> gone{false};  // its client went away
  bool overdue = false;           // refused for its wait: answered by ServeBusy
  bool ended = false;             // its session ended while it waited: answered by ServeEnded
  // For a request under a session: false once it has ended (Admission::session).
  std::function<bool()> session;
  std::atomic<bool> session_ended{false};  // the connection's check found it ended
  // While the handler runs; used on the request's own fiber only.
  std::atomic<Context*> context{nullptr};
  // Under the pool's lock.
  bool queued = false;   // in its key's queue
  bool started = false;  // picked to run once (its fiber may hold frames)
  bool wants_heavy = false;  // queued for a turn of heavy work
  bool heavy = false;        // holds a turn of heavy work
  // While it waits for a turn (wants_heavy): when its wait is refused (max: never, for one
  // that takes again a turn it paused).
  Clock::time_point heavy_until;
  Clock::time_point long_deadline;  // a long handler's wait for its turn ends then
  std::list<std::shared_ptr<Ticket>>::iterator at;  // while queued

  // After a wait that ended with what it waited for: false when the request's session
  // has ended meanwhile.
  bool SessionHolds() {
    if (session_ended.load()) return false;
    if (CheckHolds(session)) return true;
    session_ended = true;
    return false;
  }

  // What Ctx::Checkpoint and Ctx::heavy_turn do for the request.
  void Checkpoint(const std::shared_ptr<Ticket>& self);
  void HeavyTurn(const std::shared_ptr<Ticket>& self, Ctx::Heavy op);
  // Used on the request's own fiber only: its turns of heavy work taken (nested), and
  // the pauses of the outermost one.
  int heavy_depth = 0;
  int heavy_pauses = 0;
};

thread_local Pool* tl_pool = nullptr;  // the pool whose thread this is

// Handler threads, started on demand up to `max` running at once. Requests wait in the
// queue of their key; the keys with waiting requests take turns round-robin, the one with
// the fewest requests running first, and at most `share` of one key's requests run at a
// time. Every waiting key is served in turn, so none waits for ever behind newer ones. A
// request that ran before (woken from a wait, or giving way) goes first among its key's.
// The server's own short tasks (telling a stream's end, handing memory back) go before
// every request.
// Requests run on fibers (fiber.hpp): one that waits for a slow client or for a place gives
// its thread back, so the threads bound what runs, never what waits. A thread that blocks
// in such a wait all the same (a pinned fiber) tells the pool, which lets another run
// meanwhile (at most `max` more), so that waits whose end needs a running request cannot
// hold every thread. A thread left idle for a while ends (a few stay), so a burst leaves
// no crowd of threads behind. An idle thread waits on a condition variable of its own, the
// most recently idle one woken first, so that a busy server wakes one warm thread per
// task instead of stirring every sleeper through one condition variable. (No semaphores:
// libstdc++ 12's may sleep through a release.)
class Pool {
 public:
  // `heavy`: the most requests in heavy work at a time (0: no bound).
  Pool(int max, int share, std::chrono::milliseconds idle_end, int heavy = 0)
      : max_(max < 1 ? 1 : static_cast<size_t>(max)),
        share_(share < 1 ? max_ : static_cast<size_t>(share)),
        heavy_max_(heavy < 1 ? max_ : static_cast<size_t>(heavy)),
        outside_max_(kOutsidePerThread * max_),
        outside_share_(std::max<size_t>(4, 2 * share_)),
        idle_end_(idle_end) {}

  // A short task of the server's own. `beyond_max`: started at once even when every
  // thread is busy (at shutdown, a producer that must tell its end before the process
  // goes).
  void Post(std::function<void()> fn, bool beyond_max = false) {
    Worker* w = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (beyond_max) {
        forced_.push_back(Job{std::move(fn), nullptr});
        w = KickLocked(true);
      } else {
        urgent_.push_back(Job{std::move(fn), nullptr});
        w = KickLocked(false);
      }
    }
    Wake(w);
  }

  // Queues the request's fiber to run (again): a new one behind the others of its key,
  // one that ran before ahead of them.
  void Submit(const std::shared_ptr<Ticket>& t, bool beyond_max = false) {
    Worker* w = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (beyond_max) {
        forced_.push_back(Job{nullptr, t});
        w = KickLocked(true);
      } else {
        QueueLocked(t);
        w = KickLocked(false);
      }
    }
    Wake(w);
  }

  // Takes a request that never ran out of the queue: true when it was there (it will not
  // run here then).
  bool Withdraw(Ticket& t) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!t.queued || t.started) return false;
    UnqueueLocked(t);
    return true;
  }

  // On the fiber of `t`, running on one of this pool's threads: when a request of another
  // key waits for a thread (or a task of the server's own does), `t` queues again, ahead
  // of its key's others, and its fiber suspends until its turn comes again.
  void GiveWay(const std::shared_ptr<Ticket>& t) {
    Fiber* f = Fiber::Current();
    if (f == nullptr || f != t->fiber || tl_pool != this || ThreadPin::Pinned()) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (running_ < max_ || !OthersWaitLocked(t->key)) return;
      QueueLocked(t);
    }
    // The thread that picks it waits until it has left this one (Fiber::Run).
    f->Suspend();
  }

  // On the fiber of `t`, running on one of this pool's threads: takes a turn of heavy work,
  // or, when every turn is taken, queues again (among its key's waiters for a turn, apart
  // from its key's other requests) and suspends until it is picked with one. False when its wait was refused (RefuseHeavy). A fiber that
  // cannot suspend here (pinned) takes none and goes on. One past its deadline is refused
  // at once when no turn is free.
  // `until`: when the wait is refused (time_point::max() for a request that takes again a
  // turn it paused: it is under way, so it waits however long it must).
  bool EnterHeavy(const std::shared_ptr<Ticket>& t, Clock::time_point until, bool* waited = nullptr) {
    if (waited != nullptr) *waited = false;
    if (tl_pool != this || ThreadPin::Pinned()) return true;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (t->heavy) return true;
      if (heavy_ < heavy_max_ || stop_) {
        ++heavy_;
        t->heavy = true;
        return true;
      }
      // Past its deadline it would wait with nothing to end the wait.
      if (Clock::now() >= until) return false;
      t->wants_heavy = true;
      t->heavy_until = until;
      QueueLocked(t);
    }
    t->fiber->Suspend();  // picked again with a turn, or refused
    if (waited != nullptr) *waited = true;
    std::lock_guard<std::mutex> lk(mu_);
    return t->heavy;
  }
  void LeaveHeavy(Ticket& t) {
    Worker* w = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!t.heavy) return;
      t.heavy = false;
      --heavy_;
      w = KickLocked(false);  // a waiter for a turn may run now
    }
    Wake(w);
  }
  // Ends the wait of `t` for a turn of heavy work unserved, once its time has come (or at
  // once with `now`: its client has gone, its session ended): it runs again in its turn and
  // its EnterHeavy answers false. False when it does not wait for one, or not yet; then
  // `*due` is when its wait ends (time_point::max() when it does not).
  bool RefuseHeavy(Ticket& t, bool now = false, Clock::time_point* due = nullptr) {
    Worker* w = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (due != nullptr) *due = Clock::time_point::max();
      if (!t.queued || !t.wants_heavy) return false;
      if (!now && Clock::now() < t.heavy_until) {
        if (due != nullptr) *due = t.heavy_until;
        return false;
      }
      Key& k = keys_.find(t.key)->second;
      std::shared_ptr<Ticket> self = *t.at;
      k.heavy_q.erase(t.at);
      t.wants_heavy = false;
      t.at = k.q.insert(k.q.begin(), std::move(self));  // it ran before
      w = KickLocked(false);
    }
    Wake(w);
    return true;
  }

  // The calling thread, one of the pool's, is about to block in a wait / is back from it:
  // another thread may run meanwhile. `outside`: a wait on something outside the process
  // (OutsideWait), bounded overall and per key; otherwise a pinned fiber's wait for a
  // place or for its client, at most as many more as the threads. False when the thread
  // stays counted as running (past the bounds, or not one of the pool's).
  bool Blocking(bool outside = false) {
    Worker* w = tl_worker;
    if (w == nullptr || tl_pool != this) return false;
    Worker* wake = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (w->blocked) return false;
      Key* k = nullptr;
      if (w->job != nullptr) {
        auto it = keys_.find(w->job->key);
        if (it != keys_.end()) k = &it->second;
      }
      if (outside) {
        if (outside_ >= outside_max_ || (k != nullptr && k->outside >= outside_share_)) return false;
        ++outside_;
        if (k != nullptr) ++k->outside;
      } else if (blocked_ >= max_) {
        return false;
      } else {
        ++blocked_;
      }
      w->blocked = true;
      w->outside = outside;
      --running_;
      if (k != nullptr && k->running > 0) --k->running;
      wake = KickLocked(false);
    }
    Wake(wake);
    return true;
  }
  void Unblocked() {
    Worker* w = tl_worker;
    if (w == nullptr || tl_pool != this) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (!w->blocked) return;
    EndBlockLocked(w);
    ++running_;
    if (w->job != nullptr) ++KeyLocked(w->job->key).running;
  }

  // The hooks an OutsideWait on one of the pool's threads calls.
  static void* EnterOutside(void* self) {
    return static_cast<Pool*>(self)->Blocking(true) ? self : nullptr;
  }
  static void LeaveOutside(void* self, void*) { static_cast<Pool*>(self)->Unblocked(); }

  // Once requests have run and the pool then stays idle for a moment, the memory they
  // freed is handed back to the system.
  void TrimWhenIdle() {
    std::lock_guard<std::mutex> lk(mu_);
    trim_when_idle_ = true;
  }

  // Threads that exist now (running or idle).
  size_t threads() {
    std::lock_guard<std::mutex> lk(mu_);
    return workers_.size();
  }
  size_t queued() {
    std::lock_guard<std::mutex> lk(mu_);
    return queued_;
  }
  size_t running() {
    std::lock_guard<std::mutex> lk(mu_);
    return running_fibers_;
  }
  size_t outside() {
    std::lock_guard<std::mutex> lk(mu_);
    return outside_;
  }

  // Lets what is queued run; joins the threads, or leaves them running on their own.
  void Stop(bool join) {
    std::vector<Worker*> idle;
    std::vector<Worker*> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      idle.swap(idle_);
      // Idle threads run what is queued before they stop.
      for (auto& w : workers_) all.push_back(w.get());
      for (Worker* w : idle) {
        w->woken = true;
        ++waking_;
      }
    }
    for (Worker* w : idle) w->wake.notify_one();
    for (Worker* w : all) {
      if (join) {
        w->thread.join();
      } else {
        w->thread.detach();
      }
    }
    if (!join) {
      // Detached threads still use their records and this pool: leave them be.
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& w : workers_) (void)w.release();
    }
    std::lock_guard<std::mutex> lk(mu_);
    workers_.clear();
  }

 private:
  static constexpr size_t kKeptIdle = 8;
  static constexpr auto kTrimWhenIdleFor = std::chrono::seconds(1);
  // Threads that may wait outside the process, per thread that may run.
  static constexpr size_t kOutsidePerThread = 8;

  struct Job {
    std::function<void()> fn;     // a task of the server's own, or
    std::shared_ptr<Ticket> req;  // a request's fiber
  };

  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    bool woken = false;    // under the pool's lock
    bool blocked = false;  // blocks in a wait (Blocking), not counted as running
    bool outside = false;  // that wait is one outside the process
    Ticket* job = nullptr;  // the request it runs (under the lock)
  };

  // One key's requests that wait, and how many of its requests run. Those that wait for a
  // turn of heavy work wait apart, so that the key's other requests need not wait for a
  // turn behind them.
  struct Key {
    std::string name;
    std::list<std::shared_ptr<Ticket>> q;
    std::list<std::shared_ptr<Ticket>> heavy_q;  // by the end of their waits, then oldest first
    size_t running = 0;
    size_t outside = 0;   // of its requests, those blocked in a wait outside the process
    bool ringed = false;  // in ring_
  };

  static thread_local Worker* tl_worker;

  Key& KeyLocked(const std::string& name) {
    auto [it, fresh] = keys_.try_emplace(name);
    if (fresh) it->second.name = name;
    return it->second;
  }

  void QueueLocked(const std::shared_ptr<Ticket>& t) {
    Key& k = KeyLocked(t->key);
    if (t->wants_heavy) {
      // The key's waiters for a turn go by when their waits end: a request that may wait
      // only briefly goes before a long handler that may wait longer (oldest first among
      // those alike).
      auto at = k.heavy_q.end();
      while (at != k.heavy_q.begin() && (*std::prev(at))->heavy_until > t->heavy_until) --at;
      t->at = k.heavy_q.insert(at, t);
    } else {
      t->at = t->started ? k.q.insert(k.q.begin(), t) : k.q.insert(k.q.end(), t);
    }
    t->queued = true;
    ++queued_;
    if (!k.ringed) {
      k.ringed = true;
      ring_.push_back(&k);
    }
  }

  void UnqueueLocked(Ticket& t) {
    auto it = keys_.find(t.key);
    Key& k = it->second;
    (t.wants_heavy ? k.heavy_q : k.q).erase(t.at);
    t.queued = false;
    --queued_;
    if (k.q.empty() && k.heavy_q.empty() && k.ringed) {
      k.ringed = false;
      ring_.erase(std::find(ring_.begin(), ring_.end(), &k));
    }
    ForgetLocked(it);
  }

  void ForgetLocked(std::unordered_map<std::string, Key>::iterator it) {
    const Key& k = it->second;
    if (k.q.empty() && k.heavy_q.empty() && k.running == 0 && k.outside == 0 && !k.ringed) keys_.erase(it);
  }

  void EndRunLocked(const std::string& key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    if (it->second.running > 0) --it->second.running;
    ForgetLocked(it);
  }

  // At the stop every request goes, whoever runs. Requests that wait for a turn of heavy
  // work wait while every turn is taken.
  bool HeavyFreeLocked() const { return stop_ || heavy_ < heavy_max_; }
  bool Eligible(const Key& k) const {
    if (!stop_ && k.running >= share_) return false;
    return !k.q.empty() || (!k.heavy_q.empty() && HeavyFreeLocked());
  }

  // A request of another key than `key`, or a task of the server's own, could run now.
  bool OthersWaitLocked(const std::string& key) const {
    if (!urgent_.empty()) return true;
    for (const Key* k : ring_) {
      if (k->name != key && Eligible(*k)) return true;
    }
    return false;
  }

  bool PickableLocked() const {
    if (!forced_.empty()) return true;
    if (running_ >= max_ && !stop_) return false;
    if (!urgent_.empty()) return true;
    for (const Key* k : ring_) {
      if (Eligible(*k)) return true;
    }
    return false;
  }

  // The next job for a thread, counted as running: false when none may run now.
  bool PickLocked(Worker* self, Job* out) {
    if (!forced_.empty()) {
      *out = std::move(forced_.front());
      forced_.pop_front();
    } else if (running_ >= max_ && !stop_) {
      return false;
    } else if (!urgent_.empty()) {
      *out = std::move(urgent_.front());
      urgent_.pop_front();
    } else {
      // The key with the fewest requests running goes first, in turn among those alike: a
      // key that just had turns waits behind one that had none.
      auto it = ring_.end();
      for (auto at = ring_.begin(); at != ring_.end(); ++at) {
        if (Eligible(**at) && (it == ring_.end() || (*at)->running < (*it)->running)) it = at;
      }
      if (it == ring_.end()) return false;
      Key* k = *it;
      // The key's oldest waiter for a turn of heavy work, when one is free: it ran before.
      auto& from = !k->heavy_q.empty() && HeavyFreeLocked() ? k->heavy_q : k->q;
      out->req = std::move(from.front());
      from.pop_front();
      out->req->queued = false;
      --queued_;
      // Its turn is taken: the key goes behind the others that wait.
      ring_.erase(it);
      if (k->q.empty() && k->heavy_q.empty()) {
        k->ringed = false;
      } else {
        ring_.push_back(k);
      }
    }
    ++running_;
    if (out->req) {
      if (out->req->wants_heavy) {
        out->req->wants_heavy = false;
        out->req->heavy = true;
        ++heavy_;
      }
      out->req->started = true;
      ++KeyLocked(out->req->key).running;
      ++running_fibers_;
      self->job = out->req.get();
    }
    return true;
  }

  // After a job ran on `self` (under the lock).
  void DoneLocked(Worker* self, const Job& job) {
    if (self->blocked) {
      // Back from a wait that ended with the job.
      EndBlockLocked(self);
      if (job.req) {
        auto it = keys_.find(job.req->key);
        if (it != keys_.end()) ForgetLocked(it);
      }
    } else {
      --running_;
      if (job.req) EndRunLocked(job.req->key);
    }
    if (job.req) {
      --running_fibers_;
      trim_pending_ = trim_when_idle_;
    }
    self->job = nullptr;
  }

  // The wait of `w` (Blocking) is over.
  void EndBlockLocked(Worker* w) {
    w->blocked = false;
    if (!w->outside) {
      --blocked_;
      return;
    }
    w->outside = false;
    --outside_;
    if (w->job != nullptr) {
      auto it = keys_.find(w->job->key);
      if (it != keys_.end() && it->second.outside > 0) --it->second.outside;
    }
  }

  // Finds a thread for what was just queued: an idle one (returned, to be woken after the
  // lock), or a new one. `force`: whatever runs already.
  Worker* KickLocked(bool force) {
    if (!force && (!PickableLocked() || running_ + waking_ >= max_)) return nullptr;
    ++waking_;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      return w;
    }
    auto nw = std::make_unique<Worker>();
    Worker* raw = nw.get();
    workers_.push_back(std::move(nw));
    raw->thread = std::thread([this, raw] { Run(raw); });
    return nullptr;
  }

  static void Wake(Worker* w) {
    if (w != nullptr) w->wake.notify_one();
  }

  // Called under the lock by an idle thread whose wait ran out: true when it ends (it is
  // no longer listed anywhere then, and must not touch its record).
  bool EndIdleLocked(Worker* self) {
    if (stop_ || workers_.size() <= kKeptIdle) return false;
    auto at = std::find(idle_.begin(), idle_.end(), self);
    if (at == idle_.end()) return false;  // handed a task meanwhile: its wake is coming
    idle_.erase(at);
    self->thread.detach();
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->get() == self) {
        workers_.erase(it);
        break;
      }
    }
    return true;
  }

  void Execute(const Job& job) {
    if (job.fn) {
      job.fn();
      return;
    }
    Fiber* f = job.req->fiber;
    if (f->Run()) delete f;
  }

  void Run(Worker* self) {
    tl_pool = this;
    tl_worker = self;
    OutsideWait::SetRunner(OutsideWaitRunner{&Pool::EnterOutside, &Pool::LeaveOutside, this});
    std::unique_lock<std::mutex> lk(mu_);
    --waking_;  // started for a job
    for (;;) {
      Job job;
      if (PickLocked(self, &job)) {
        lk.unlock();
        Execute(job);
        lk.lock();
        DoneLocked(self, job);
        // The request's references go outside the lock; meanwhile the thread counts as
        // one about to look for a job, so that work queued in that moment waits for it
        // instead of starting a thread beyond the bound.
        ++waking_;
        lk.unlock();
        job = Job{};
        lk.lock();
        --waking_;
        continue;
      }
      if (stop_ && urgent_.empty() && forced_.empty() && queued_ == 0) return;
      if (trim_pending_ && running_fibers_ == 0 && queued_ == 0 && urgent_.empty() && !stop_) {
        // The pool has fallen idle after requests: once it stays so for a moment, the
        // memory they freed goes back to the system (the allocator would keep it).
        trim_pending_ = false;
        idle_.push_back(self);
        if (self->wake.wait_for(lk, kTrimWhenIdleFor, [self] { return self->woken; })) {
          self->woken = false;
          --waking_;
          continue;
        }
        auto at = std::find(idle_.begin(), idle_.end(), self);
        if (at == idle_.end()) {  // handed a task meanwhile: its wake is coming
          self->wake.wait(lk, [self] { return self->woken; });
          self->woken = false;
          --waking_;
          continue;
        }
        idle_.erase(at);
        if (running_fibers_ == 0) {
          lk.unlock();
          ReturnFreedMemory();
          lk.lock();
        }
        continue;
      }
      idle_.push_back(self);
      if (!self->wake.wait_for(lk, idle_end_, [self] { return self->woken; })) {
        if (EndIdleLocked(self)) return;
        self->wake.wait(lk, [self] { return self->woken; });
      }
      self->woken = false;
      --waking_;
    }
  }

  const size_t max_;
  const size_t share_;
  const size_t heavy_max_;
  // Threads that wait outside the process: at most this many in all, and of one key's.
  const size_t outside_max_;
  const size_t outside_share_;
  const std::chrono::milliseconds idle_end_;
  std::mutex mu_;
  std::deque<Job> forced_;  // at once, whatever runs
  std::deque<Job> urgent_;  // the server's own tasks, before any request
  std::unordered_map<std::string, Key> keys_;
  std::list<Key*> ring_;  // the keys with waiting requests, in turn
  size_t queued_ = 0;     // requests in the keys' queues
  size_t running_ = 0;    // threads running a job (blocked ones aside)
  size_t running_fibers_ = 0;
  bool trim_when_idle_ = false;  // see TrimWhenIdle
  bool trim_pending_ = false;    // requests ran since the last trim
  size_t blocked_ = 0;  // threads blocked in a pinned fiber's wait
  size_t outside_ = 0;  // threads blocked in a wait outside the process
  size_t heavy_ = 0;   // turns of heavy work taken
  size_t waking_ = 0;  // threads woken or started that have not looked for a job yet
  std::vector<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stop_ = false;
};

thread_local Pool::Worker* Pool::tl_worker = nullptr;

void Ticket::Checkpoint(const std::shared_ptr<Ticket>& self) {
  if (gone.load()) throw Error(kErrClientGone);
  // Copies of the request's Ctx may be used on other threads: only the request's own
  // fiber, while its handler runs, looks at its reply and gives way.
  if (Fiber::Current() == nullptr || Fiber::Current() != fiber) return;
  Context* c = context.load();
  if (c == nullptr) return;
  c->Checkpoint();
  pool->GiveWay(self);
}

void Ticket::HeavyTurn(const std::shared_ptr<Ticket>& self, Ctx::Heavy op) {
  // As for a checkpoint, only the request's own fiber takes a turn.
  if (Fiber::Current() == nullptr || Fiber::Current() != fiber) return;
  switch (op) {
    case Ctx::Heavy::kTake:
    case Ctx::Heavy::kTakeLong: {
      if (heavy_depth > 0) {
        ++heavy_depth;
        return;
      }
      if (gone.load()) throw Error(kErrClientGone);
      if (session_ended.load()) throw Error(kErrSessionEnded);
      bool waited = false;
      if (!pool->EnterHeavy(self, op == Ctx::Heavy::kTakeLong ? long_deadline : deadline, &waited)) {
        throw Error(gone.load() ? kErrClientGone : session_ended.load() ? kErrSessionEnded : kErrStreamsBusy);
      }
      if (gone.load()) {
        pool->LeaveHeavy(*this);
        throw Error(kErrClientGone);
      }
      // A turn that came after a wait goes only to a session that still holds.
      if (waited && !SessionHolds()) {
        pool->LeaveHeavy(*this);
        throw Error(kErrSessionEnded);
      }
      heavy_depth = 1;
      return;
    }
    case Ctx::Heavy::kGive:
      if (heavy_depth == 0 || --heavy_depth > 0) return;
      pool->LeaveHeavy(*this);
      return;
    case Ctx::Heavy::kPause:
      if (heavy_pauses++ == 0 && heavy_depth > 0) pool->LeaveHeavy(*this);
      return;
    case Ctx::Heavy::kResume:
      if (heavy_pauses == 0 || --heavy_pauses > 0) return;
      // Under way already: it waits for a turn as long as it must (or goes on without one
      // once its client has gone, to fail at its next piece).
      if (heavy_depth > 0 && !gone.load()) pool->EnterHeavy(self, Clock::time_point::max());
      return;
  }
}

std::string DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    text = buf;
    last = now;
  }
  return text;
}

bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Header values never carry line breaks into the reply.
void AppendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// The most connections to keep open: a quarter of the descriptor limit (at least 64) is
// left for database handles, logs, spooled bodies and served files.
size_t AutoConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxAutoConnections;
  size_t soft = static_cast<size_t>(rl.rlim_cur);
  size_t reserve = std::max<size_t>(soft / 4, 64);
  size_t cap = soft > reserve + 16 ? soft - reserve : 16;
  return std::min(cap, kMaxAutoConnections);
}

// Parses one request straight into a Request: the header fields into its Headers (so no
// field container of the parser's own, whose field sizes are bounded by throwing), the
// body into its Body within the route's byte limit.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request* req, uint64_t memory_limit) : req_(req), memory_limit_(memory_limit) {
    body_limit(boost::none);  // the route's limit is applied in Take
    eager(true);
  }

  void set_limit(std::optional<uint64_t> limit) { limit_ = limit; }
  // The status for a header refused here (431, 400, 501); 0 when none was.
  int refusal() const { return refusal_; }
  // The body passed the limit: it holds what came before it.
  bool over() const { return over_; }
  // The body could not be stored (its temporary file failed); the reason.
  const std::string& store_error() const { return store_error_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_->method.assign(method.data(), method.size());
    req_->target.assign(target.data(), target.size());
    req_->version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      refusal_ = 431;
      ec = bhttp::error::header_limit;
      return;
    }
    if (f == bhttp::field::transfer_encoding) {
      if (has_te_) te_ += ',';
      te_.append(value.data(), value.size());
      has_te_ = true;
    }
    req_->headers.Add(std::string_view(name.data(), name.size()),
                      std::string_view(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code& ec) override {
    if (!has_te_) return;
    // Only exactly "chunked" frames a body here; anything else would leave the rest of the
    // stream to be read as the next request. HTTP/1.0 has no transfer codings at all.
    int st = req_->version < 11 ? 400 : TransferEncodingStatus(te_);
    if (st != 0) {
      refusal_ = st;
      ec = bhttp::error::bad_transfer_encoding;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return Take(body, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view b, beast::error_code& ec) {
    size_t take = b.size();
    if (limit_ && req_->body.size() + take > *limit_) {
      take = static_cast<size_t>(*limit_ - req_->body.size());
      over_ = true;
    }
    try {
      req_->body.Append(b.data(), take, memory_limit_);
    } catch (const std::exception& e) {
      store_error_ = e.what();
      ec = beast::error_code(EIO, boost::system::generic_category());
      return b.size();
    }
    if (over_) ec = bhttp::error::body_limit;
    return b.size();
  }

  Request* req_;
  uint64_t memory_limit_;
  std::optional<uint64_t> limit_;
  std::string te_;
  bool has_te_ = false;
  int refusal_ = 0;
  bool over_ = false;
  std::string store_error_;
};

class Conn;
using ConnList = std::list<std::pair<Conn*, std::weak_ptr<Conn>>>;
class ReplyPipe;
using PlaceList = std::list<ReplyPipe*>;  // the streams holding a place, oldest first

// The body of a streamed reply on its way from the fiber that produces it to the
// connection's strand that sends it. It holds a few chunks at most: a client that reads
// slowly makes the producer wait (a suspended fiber, no thread), instead of the process
// holding the whole reply.
class ReplyPipe : public StreamSink {
 public:
  enum class Next { kData, kWait, kDone, kCut };

  // `deadline`: when its request's wait for a place ends.
  ReplyPipe(std::weak_ptr<Conn> conn, Server::State* s, bool chunked, bool head_only,
            Clock::time_point deadline);
  ~ReplyPipe() override;

  // Producer side.
  void Send(const Response& head, std::string_view bytes) override;
  uint64_t HeldBytes() const override;
  bool Reserve(uint64_t user) override;
  bool Overdue() const override { return Clock::now() >= deadline_; }
  void WatchSession(std::function<bool()> check) override;
  bool SessionEnded() const override { return session_ended_.load(); }
  void WhenEnded(std::function<void(const StreamEnd&)> fn) override;
  // After the handler returned: gives back the place Reserve took.
  void Release();
  // After the handler returned: `complete` ends the reply properly, else it is cut off.
  void Finish(bool complete);
  bool client_gone() const { return client_gone_.load(); }

  // Strand side.
  Next Take(std::string* out);
  // The connection closed: a waiting producer gives up, and so does one waiting for a place.
  void Gone();
  // The session check said no: a wait for a place ends at once, and the reply is refused
  // unless it has begun (true then: the connection cuts it).
  bool EndSession();
  // The session check (WatchSession), or none.
  const std::function<bool()>& session_check() const { return session_check_; }
  // The reply has ended on the connection, `sent_bytes` of it written; the first call
  // counts. Hands the end to WhenEnded's function.
  void Ended(Cut why, uint64_t sent_bytes);
  // Its header went out now; the client has taken `bytes` of it so far.
  void Took(uint64_t bytes) { took_ = bytes; }
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  bool chunked() const { return chunked_; }
  bool head_only() const { return head_only_; }

  // Under the state's stream_mu: where the stream stands with the places.
  enum class Place { kNone, kWaiting, kPlaced };
  Place place = Place::kNone;
  uint64_t user = 0;  // whose share it counts in (0: none)
  std::list<ReplyPipe*>::iterator at;  // in places (kPlaced) or waiters (kWaiting)
  // A wait for a place ends stream_wait after the request arrived.
  Clock::time_point arrived() const { return deadline_ - wait_; }
  Clock::time_point deadline() const { return deadline_; }
  Parker place_parker;  // under stream_mu
  bool waited_for_place = false;  // producer side: its Reserve waited for a place

 private:
  void WakeLocked();

  std::weak_ptr<Conn> conn_;
  Server::State* const s_;
  const std::chrono::milliseconds wait_;
  const Clock::time_point deadline_;
  const bool chunked_;
  const bool head_only_;
  std::mutex mu_;
  Parker producer_;  // under mu_: the producer waits for room in the pipe
  std::deque<std::string> q_;
  size_t queued_ = 0;
  bool started_ = false;
  bool waiting_ = true;  // the strand waits for data (at first: for the header)
  bool gone_ = false;
  enum class End { kOpen, kDone, kCut } end_ = End::kOpen;
  bool ended_ = false;  // on the connection (Ended)
  StreamEnd how_;
  std::function<void(const StreamEnd&)> on_end_;
  std::atomic<bool> client_gone_{false};
  std::atomic<bool> session_ended_{false};
  std::atomic<uint64_t> took_{0};
  std::function<bool()> session_check_;  // set by the producer before the strand reads it
  bool untold_ = false;  // cut at shutdown before its end could be told (under mu_)
  bool asked_ = false;    // Reserve was called (producer side)
  bool refused_ = false;  // Reserve found no place (producer side)
  // Set by the first Send, read by the strand after it.
  int status_ = 200;
  Headers headers_;
};

// Waits on `p`. A thread of a pool that blocks in the wait (not on a fiber, or pinned)
// lets the pool run another meanwhile.
void Park(Parker& p, std::unique_lock<std::mutex>& lk, Clock::time_point until = Clock::time_point::max()) {
  Pool* pool = Fiber::Current() == nullptr || ThreadPin::Pinned() ? tl_pool : nullptr;
  const bool told = pool != nullptr && pool->Blocking();
  p.Wait(lk, until);
  if (told) pool->Unblocked();
}

int WorkerShare(int workers, int share) {
  if (share > 0) return std::min(share, std::max(workers, 1));
  return std::min(std::max(workers, 1), std::max(2, workers / 8));
}

int ExpressWorkers(int workers, int express) {
  if (express > 0) return express;
  return std::clamp(workers / 4, 2, 8);
}

int HeavyWorkers(int workers, int heavy) {
  if (heavy > 0) return std::min(heavy, std::max(workers, 1));
  return std::max(1, workers / 2);
}

}  // namespace

struct Server::State {
  State(ServerOptions o, const Handler& h)
      : opts(std::move(o)),
        handler(h),
        workers(opts.workers, WorkerShare(opts.workers, opts.worker_share), opts.worker_idle,
                HeavyWorkers(opts.workers, opts.heavy_workers)),
        express(ExpressWorkers(opts.workers, opts.express_workers), 1, opts.worker_idle) {
    workers.TrimWhenIdle();
  }

  ServerOptions opts;
  const Handler& handler;

  std::mutex mu;
  std::condition_variable cv;
  ConnList conns;  // in the order they were accepted
  size_t max_conns = 0;
  size_t peak_conns = 0;  // the most open since memory was last handed back
  int active = 0;
  bool started = false;
  bool done = false;
  bool leak = false;
  std::atomic<bool> closing{false};
  uint16_t port = 0;
  int streams = 0;  // streamed replies going out; under mu
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> overdue{0};

  // Places of streamed replies being produced (see ServerOptions::max_streams).
  std::mutex stream_mu;
  std::list<ReplyPipe*> places;   // holding a place, oldest first
  std::list<ReplyPipe*> waiters;  // waiting for one, oldest first
  // Of each signed-in user (while they have any): its streamed replies with a place
  // (at most max_streams_per_user) and those waiting for one (at most as many).
  struct Share {
    size_t running = 0;
    size_t waiting = 0;
  };
  std::map<uint64_t, Share> user_streams;

  // Runs `fn` on a fiber of the express threads, in the turn of `key`.
  void RunExpress(std::string key, std::function<void()> fn);
  bool PlaceFreeLocked() const;
  size_t RunningLocked(uint64_t user);
  void TakePlaceLocked(ReplyPipe& pipe);
  // Gives free places to those waiting: to the waiter of the user with the fewest
  // places, the oldest of those first, except that one waiting for half of stream_wait
  // goes before every newer one.
  void GrantLocked();
  // Takes a place for the reply of `waiter`, grown too long to go out whole, waiting for
  // one until its deadline; false when its user has as many waiting already, too many
  // wait in all, none came free in time, or its client went away meanwhile.
  bool AcquireStream(uint64_t user, ReplyPipe& waiter);
  // The wait of `pipe` for a place ends now (its deadline, or its client went away).
  void EndWait(ReplyPipe& pipe);
  // Gives back `pipe`'s place.
  void ReleaseStream(ReplyPipe& pipe);
  void ForgetLocked(uint64_t user);

  // Streams cut at a shutdown whose end is not told yet (their producers still run):
  // the shutdown waits a moment for them, so that their access entries are written
  // before the process ends.
  std::mutex untold_mu;
  std::condition_variable untold_cv;
  size_t untold = 0;
  void Told();

  // Destroyed in reverse order: the acceptor and pending handlers (which may hold
  // connections) go before the bookkeeping above.
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> accept_strand{io.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  Pool workers;
  Pool express;  // requests that never wait for the workers, and the server's own tasks
  std::vector<std::thread> io_threads;

  void Accept();
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::State* s, tcp::socket sock)
      : s_(s),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        rate_timer_(sock_.get_executor()),
        wait_timer_(sock_.get_executor()),
        session_timer_(sock_.get_executor()) {}

  ~Conn() {
    bool trim = false;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      if (listed_) s_->conns.erase(pos_);
      if (active_) {
        --s_->active;
        s_->cv.notify_all();
      }
      // Once most of a crowd of connections has gone, hand the memory they used back to
      // the system (the allocator would keep it for the next crowd).
      if (s_->peak_conns >= kTrimCrowd && s_->conns.size() < s_->peak_conns / 4) {
        s_->peak_conns = s_->conns.size();
        trim = true;
      }
    }
    if (trim) ReturnFreedMemory();
  }

  auto executor() { return sock_.get_executor(); }

  // Called under the state's lock when the connection joins the list.
  void Listed(ConnList::iterator pos) {
    pos_ = pos;
    listed_ = true;
  }
  // May the connection be closed to make room for a new one? Not while a handler runs
  // for it. Called under the state's lock; marks it taken.
  bool TakeForEviction() {
    if (busy_.load() || gone_.load()) return false;
    return !gone_.exchange(true);
  }

  void Start() {
    beast::error_code ec;
    tcp::endpoint ep = sock_.remote_endpoint(ec);
    if (!ec) {
      asio::ip::address a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      }
      remote_ip_ = a.to_string();
      remote_port_ = ep.port();
    }
    header_deadline_ = std::chrono::steady_clock::now() + s_->opts.read_header_timeout;
    WaitForRequest();
  }

  void CloseIfIdle() {
    if (!active_) Close();
  }

  // A completion handler that closes the connection on an error and else goes on with `next`.
  auto OrClose(void (Conn::*next)()) {
    return [self = shared_from_this(), next](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      ((*self).*next)();
    };
  }

  // `why` is what a streamed reply cut off by it is told. `reset` ends the connection with
  // a reset instead of an orderly end, for a reply whose body would otherwise look
  // complete. So does every cut of a streamed reply without chunks (HTTP/1.0) while it
  // goes out, and every cut of the server's own while a reply goes out (time-outs,
  // eviction, session, shutdown): what the kernel still holds of it never goes out.
  void Close(Cut why = Cut::kNone, bool reset = false) {
    if (closed_) return;
    auto keep = shared_from_this();  // a dropped request's fiber may hold the last reference
    closed_ = true;
    gone_ = true;
    CancelTimer();
    watching_ = false;
    rate_timer_.cancel();
    wait_timer_.cancel();
    session_timer_.cancel();
    if (streaming_ && pipe_ && !pipe_->chunked() && !pipe_->head_only()) reset = true;
    if (why != Cut::kNone && (streaming_ || ending_ || replying_)) reset = true;
    if (ticket_) {
      // A request still waiting for a worker never runs; a running one learns it at its
      // next checkpoint or piece.
      ticket_->gone = true;
      if (ticket_->pool->Withdraw(*ticket_)) {
        ++s_->dropped;
        delete ticket_->fiber;
      } else {
        // One waiting for a turn of heavy work stops waiting.
        ticket_->pool->RefuseHeavy(*ticket_, /*now=*/true);
      }
      ticket_.reset();
    }
    beast::error_code ec;
    if (reset) {
      sock_.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      sock_.shutdown(tcp::socket::shutdown_both, ec);
    }
    sock_.close(ec);
    SetActive(false);
    if (ending_) {
      ending_->Ended(why, written_ - stream_start_);
      ending_.reset();
    }
    if (pipe_) {
      pipe_->Ended(why, streaming_ ? written_ - stream_start_ : 0);
      pipe_->Gone();
      if (streaming_) EndStreaming();
      pipe_.reset();
    }
  }

  // While its request waits for a worker, runs, or waits for a place for a streamed reply,
  // the connection is watched for its client going away: a request still waiting is
  // dropped, and a running one or a waiting place comes free at once.
  void WatchHangUp() {
    if (closed_ || hangup_watch_) return;
    hangup_watch_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || !self->hangup_watch_) return;
      self->hangup_watch_ = false;
      char c;
      ssize_t n = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->WatchHangUp();
      } else if (n <= 0) {
        self->Close();  // the end of its stream, or a reset
      }
      // Else it sent more (its next request already): it is still there.
    });
  }

  void StopWatchingHangUp() {
    if (!hangup_watch_) return;
    hangup_watch_ = false;
    beast::error_code ec;
    sock_.cancel(ec);  // nothing else waits on the socket while the handler runs
  }

  // A request just withdrawn from the workers' queue is answered on the express threads
  // instead of running (Ticket::overdue or Ticket::ended says how).
  void AnswerOnExpress(const std::shared_ptr<Ticket>& t) {
    t->pool = &s_->express;
    s_->express.Submit(t, s_->closing.load());
  }

  // The request's waits for a worker and for a place end at `until`: one that still waits
  // for a worker then is answered ServeBusy instead (on the express threads), one that
  // waits for a place is refused.
  void ArmWaitTimer(Clock::time_point until) {
    wait_timer_.expires_at(until);
    wait_timer_.async_wait([self = shared_from_this(), t = ticket_](beast::error_code ec) {
      if (ec || self->closed_ || self->ticket_ != t) return;
      if (t->pool == &self->s_->workers && self->s_->workers.Withdraw(*t)) {
        ++self->s_->overdue;
        t->overdue = true;
        self->AnswerOnExpress(t);
        return;
      }
      Clock::time_point due = Clock::time_point::max();
      if (t->pool == &self->s_->workers) {
        if (self->s_->workers.RefuseHeavy(*t, false, &due)) {
          ++self->s_->overdue;
        } else if (due != Clock::time_point::max()) {
          // A long handler waits longer for its turn.
          self->ArmWaitTimer(due);
          return;
        }
      }
      if (self->pipe_) self->s_->EndWait(*self->pipe_);
    });
  }

  // From the moment the reply needs a place until it has ended, its session is checked
  // on a timer of its own (on the express threads, the check reading the database).
  void ArmSessionTimer() {
    if (closed_ || !pipe_ || !pipe_->session_check()) return;
    session_timer_.expires_after(Context::kStreamCheckEvery);
    session_timer_.async_wait([self = shared_from_this(), pipe = pipe_](beast::error_code ec) {
      if (ec || self->closed_ || self->pipe_ != pipe) return;
      std::weak_ptr<Conn> weak = self;
      self->s_->RunExpress(self->key_, [weak, pipe] {
        bool ok = true;
        try {
          ok = pipe->session_check()();
        } catch (...) {
          // A check that fails (the database, say) cuts nothing; the next one asks again.
        }
        if (auto c = weak.lock()) {
          asio::post(c->executor(), [c, pipe, ok] { c->SessionChecked(pipe, ok); });
        }
      });
    });
  }

  void SessionChecked(const std::shared_ptr<ReplyPipe>& pipe, bool ok) {
    if (closed_ || pipe_ != pipe) return;
    if (ok) {
      ArmSessionTimer();
      return;
    }
    // A request still waiting for a worker is answered without running (on the express
    // threads), one waiting for a turn of heavy work stops waiting; a reply that waits for
    // a place, or has not begun, is refused; one under way is cut.
    if (const std::shared_ptr<Ticket>& t = ticket_) {
      t->session_ended = true;
      if (t->pool == &s_->workers && s_->workers.Withdraw(*t)) {
        t->ended = true;
        AnswerOnExpress(t);
      } else if (t->pool == &s_->workers) {
        s_->workers.RefuseHeavy(*t, /*now=*/true);
      }
    }
    if (pipe_->EndSession()) Close(Cut::kSession, true);
  }

  // Sends what the pipe holds; runs on the strand whenever the producer has given more
  // or the last write is done.
  void Pump() {
    if (closed_ || !pipe_) return;
    if (!streaming_) {
      streaming_ = true;
      {
        std::lock_guard<std::mutex> lk(s_->mu);
        ++s_->streams;
      }
      StopWatchingHangUp();
      wait_timer_.cancel();
      BoundUnsent();
      // Like any reply on its way out, a stream may make room at the connection cap: a
      // client that sits on it then loses the connection, and its worker goes free.
      busy_ = false;
      int st = pipe_->status();
      if (st < 200 || st > 999 || st == 204 || st == 304) st = 500;
      keep_ = keep_alive_ && !unread_body_ && !s_->closing && (pipe_->chunked() || pipe_->head_only());
      BuildHead(st, pipe_->headers(), std::nullopt);
      stream_start_ = written_;
      peer_window_ = 0;
      stream_taken_ = std::numeric_limits<uint64_t>::max();  // nothing of it taken yet
      stream_taken_ = Taken();
      WatchStream();
      ArmRateTimer(/*first=*/true);
      asio::async_write(sock_, asio::buffer(head_),
                        [self = shared_from_this()](beast::error_code ec, size_t n) {
                          if (self->StreamWrote(ec, n)) self->Pump();
                        });
      return;
    }
    std::string next;
    switch (pipe_->Take(&next)) {
      case ReplyPipe::Next::kData:
        body_ = std::move(next);
        sent_ = 0;
        if (!watching_) WatchStream();
        WriteSome();
        return;
      case ReplyPipe::Next::kWait:
        CancelTimer();
        watching_ = false;
        rate_excused_ = true;  // the producer is behind, not the client
        return;
      case ReplyPipe::Next::kCut:
        // Bytes went out and the rest cannot follow: ending the connection is the only
        // way to tell the client that the reply is incomplete. Without chunks (HTTP/1.0)
        // an orderly end of the connection is how a whole body ends, so it is a reset.
        Close(Cut::kNone, !pipe_->chunked());
        return;
      case ReplyPipe::Next::kDone:
        break;
    }
    bool chunked = pipe_->chunked();
    bool head_only = pipe_->head_only();
    std::shared_ptr<ReplyPipe> done = std::move(pipe_);
    session_timer_.cancel();
    ticket_.reset();
    EndStreaming();
    if (head_only || !chunked) {
      CancelTimer();
      watching_ = false;
      done->Ended(Cut::kNone, written_ - stream_start_);
      // HTTP/1.0: the end of the connection ends the body.
      if (!head_only) keep_ = false;
      OnWritten({});
      return;
    }
    // The last chunk still waits for room behind what the kernel holds of the body, so
    // the client is watched as before, and the reply counts as whole once it went out.
    static const std::string kLastChunk = "0\r\n\r\n";
    ending_ = std::move(done);
    if (!watching_) WatchStream();
    asio::async_write(sock_, asio::buffer(kLastChunk),
                      [self = shared_from_this()](beast::error_code ec, size_t n) {
                        if (self->closed_) return;
                        self->CancelTimer();
                        self->watching_ = false;
                        self->written_ += n;
                        if (!ec) {
                          self->ending_->Ended(Cut::kNone, self->written_ - self->stream_start_);
                          self->ending_.reset();
                        }
                        self->OnWritten(ec);
                      });
  }

  // Writes the rest of body_; WatchStream and the rate timer see that the client keeps
  // taking it.
  void WriteSome() {
    sock_.async_write_some(asio::buffer(body_.data() + sent_, body_.size() - sent_),
                           [self = shared_from_this()](beast::error_code ec, size_t n) {
                             if (!self->StreamWrote(ec, n)) return;
                             self->sent_ += n;
                             if (self->sent_ < self->body_.size()) {
                               self->WriteSome();
                             } else {
                               self->Pump();
                             }
                           });
  }

  // A write of a streamed reply completed: counts its bytes. False when the connection
  // is gone, or closes now for the write's error.
  bool StreamWrote(beast::error_code ec, size_t n) {
    if (closed_) return false;
    written_ += n;
    if (ec) {
      Close();
      return false;
    }
    // A write completes once the client's kernel took more, just after it offered room
    // again: the moment to see how large a window it offers.
    Taken();
    return true;
  }

  // What the client has taken of everything written on the connection (see BytesTaken):
  // the kernel's buffers hold megabytes, and a write completes only once a good part of
  // them drained, so completed writes say little of a slow reader. Also notes the largest
  // receive window the client offered during the stream, and tells the pipe what the
  // client took of the stream.
  uint64_t Taken() {
    uint32_t window = 0;
    taken_ = std::max(taken_, BytesTaken(sock_.native_handle(), written_, &window));
    peer_window_ = std::max<uint64_t>(peer_window_, window);
    window_shut_ = window == 0;
    if (streaming_ && pipe_) pipe_->Took(taken_ - std::min(taken_, stream_taken_));
    return taken_;
  }

  // What the client may hold unread in its own buffer: the largest window it offered.
  // While it reads from there the count of what it took stands still (its kernel opens
  // the window again only once a good part of its buffer is free), so a reader in bursts
  // may show nothing taken for as long as reading that takes it.
  uint64_t Unseen() const { return peer_window_; }

  // While a streamed reply goes out, a client that takes nothing of it for the idle
  // time-out is dropped, and with it the producer that waits for room; a slow one that
  // keeps taking bytes is not. A client whose window is shut may be reading what its
  // buffer holds: it has as long as the minimum rate gives for its window, if that is
  // longer. Looked at often enough to keep to the time-out within a fortieth of it (a
  // second at most).
  void WatchStream() {
    watching_ = true;
    idle_since_ = Clock::now();
    idle_taken_ = Taken();
    uint64_t gen = ++timer_gen_;
    WatchStreamStep(gen);
  }

  // A client that took nothing at all for twice the idle time-out and a second is cut
  // whatever window it offered: one that stalled for good, not one reading its buffer.
  std::chrono::steady_clock::duration IdleAllowed() const {
    Clock::duration allowed = s_->opts.idle_timeout;
    const uint64_t min = s_->opts.stream_min_bytes;
    if (window_shut_ && min > 0 && s_->opts.stream_rate_window.count() > 0) {
      auto reading = std::chrono::duration_cast<Clock::duration>(
          s_->opts.stream_rate_window * (static_cast<double>(Unseen()) / static_cast<double>(min)));
      allowed = std::max(allowed, reading);
    }
    return std::min<Clock::duration>(allowed, 2 * s_->opts.idle_timeout + std::chrono::seconds(1));
  }

  void WatchStreamStep(uint64_t gen) {
    auto step = std::clamp<Clock::duration>(s_->opts.idle_timeout / 40, std::chrono::milliseconds(1),
                                            std::chrono::seconds(1));
    timer_.expires_after(step);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      auto now = Clock::now();
      uint64_t t = self->Taken();
      if (t > self->idle_taken_) {
        self->idle_taken_ = t;
        self->idle_since_ = now;
      } else if (now - self->idle_since_ >= self->IdleAllowed()) {
        self->Close(Cut::kIdle);
        return;
      }
      self->WatchStreamStep(gen);
    });
  }

  // A streamed reply must keep going: a client that takes less than stream_min_bytes per
  // window on average, and has fallen two windows' minimum behind, is cut off, with the
  // producer behind it. What it took runs ahead of what it read by what its kernel holds,
  // and the count moves in steps (its kernel offers more room only once a good part of its
  // buffer is free), so one window alone says little near the minimum; being behind by
  // two windows' minimum does, beyond what the client may still hold unread (Unseen): a
  // reader above the minimum may read that much while the count stands still. A client
  // that took more than the minimum banks none of it, so one that stops after a fast
  // start is cut within a few windows.
  void ArmRateTimer(bool first = false) {
    const uint64_t min = s_->opts.stream_min_bytes;
    if (min == 0 || s_->opts.stream_rate_window.count() <= 0) return;
    if (first) rate_behind_ = 0;
    rate_mark_ = Taken();
    rate_excused_ = false;
    rate_timer_.expires_after(s_->opts.stream_rate_window);
    rate_timer_.async_wait([self = shared_from_this(), min](beast::error_code ec) {
      if (ec || self->closed_ || !self->streaming_) return;
      // A window in which the producer was behind owes nothing; what the client took in
      // it still counts.
      uint64_t owed = self->rate_behind_ + (self->rate_excused_ ? 0 : min);
      uint64_t took = self->Taken() - self->rate_mark_;
      self->rate_behind_ = took >= owed ? 0 : owed - took;
      if (self->rate_behind_ >= 2 * min + self->Unseen()) {
        self->Close(Cut::kRate);
        return;
      }
      self->ArmRateTimer();
    });
  }

  // Once no streamed reply is going out any more, the memory their pages and chunks used
  // goes back to the system (the allocator keeps freed memory per thread otherwise).
  void EndStreaming() {
    streaming_ = false;
    rate_timer_.cancel();
    bool last;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      last = --s_->streams == 0;
    }
    if (last) s_->express.Post([] { ReturnFreedMemory(); });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // ---- waiting and reading

  void WaitForRequest() {
    if (closed_) return;
    if (s_->closing) {
      Close();
      return;
    }
    SetActive(false);
    parser_.reset();
    if (buf_.size() > 0) {
      BeginRequest();
      return;
    }
    // An idle connection keeps no buffers: they come back with the next request.
    buf_.shrink_to_fit();
    ArmTimer(first_ ? header_deadline_ : Clock::now() + s_->opts.idle_timeout);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      self->BeginRequest();
    });
  }

  void BeginRequest() {
    arrived_ = Clock::now();
    body_read_ = false;
    if (!first_) header_deadline_ = arrived_ + s_->opts.read_header_timeout;
    ReadHeader();
  }

  void ReadHeader() {
    SetActive(true);
    ArmTimer(header_deadline_);
    req_ = Request{};
    parser_.emplace(&req_, s_->opts.body_memory_limit);
    parser_->header_limit(static_cast<std::uint32_t>(s_->opts.max_header_bytes));
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->OnHeader(ec);
                             });
  }

  // A transport-level refusal of a request whose header could not be taken.
  void RefuseHeader(beast::error_code ec) {
    // Empty lines before a request line are ignored (a client may end a body with an
    // extra CRLF); the parser, which refuses them, has taken nothing of them yet.
    std::string_view got(static_cast<const char*>(buf_.data().data()), buf_.size());
    size_t empty = 0;
    while (got.substr(empty, 2) == "\r\n" || got.substr(empty, 1) == "\n") {
      empty += got[empty] == '\n' ? 1 : 2;
    }
    if (empty > 0 && parser_->refusal() == 0) {
      buf_.consume(empty);
      ReadHeader();
      return;
    }
    if (got == "\r" && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      // The first half of an empty line: its LF is still to come.
      ReadMoreHeader();
      return;
    }
    if (int st = parser_->refusal()) {
      SendError(st);
    } else if (ec == bhttp::error::bad_version) {
      // The parser knows only 1.0 and 1.1 and has taken nothing of the line yet.
      char* line = static_cast<char*>(buf_.data().data());
      VersionRefusal v = ClassifyRefusedVersion(std::string_view(line, buf_.size()));
      if (v.status != 0) {
        SendError(v.status);
        return;
      }
      line[v.minor_at] = '1';
      ReadHeader();
    } else if (ec == bhttp::error::header_limit) {
      SendError(431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      SendError(400);
    } else {
      Close();
    }
  }

  void ReadMoreHeader() {
    ArmTimer(header_deadline_);
    sock_.async_read_some(buf_.prepare(kDrainChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      self->buf_.commit(n);
      self->ReadHeader();
    });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    CancelTimer();
    if (ec) {
      RefuseHeader(ec);
      return;
    }
    req_.remote_ip = remote_ip_;
    req_.remote_port = remote_port_;
    keep_alive_ = parser_->keep_alive();
    req_version_ = req_.version;
    std::string raw_path, path, query;
    if (!SplitTarget(req_.target, &raw_path, &path, &query) ||
        HostFieldStatus(req_.version, req_.headers) != 0) {
      SendError(400);
      return;
    }
    if (auto cl = parser_->content_length()) req_.content_length = *cl;
    limit_.reset();
    bool refused = false;
    bool pending = !parser_->is_done();
    // Bodies up to this size are read even for a request that will be refused, so that
    // the connection can stay open.
    bool large = pending && (parser_->chunked() || !req_.content_length ||
                             *req_.content_length > s_->opts.small_body_bytes);
    try {
      limit_ = s_->handler.BodyLimit(req_.method, path);
      if (large) refused = s_->handler.RefusesOnHeaders(req_.method, path, req_.headers);
    } catch (const std::exception& e) {
      Report(std::string("body limit lookup failed: ") + e.what());
    }
    parser_->set_limit(limit_);
    unread_body_ = false;
    if (!pending) {
      Dispatch();
      return;
    }
    if (refused || (limit_ && req_.content_length && *req_.content_length > *limit_)) {
      // Refused on its headers, or declared too large: the handler answers without the
      // body, and the connection closes after the reply.
      req_.body_too_large = true;
      unread_body_ = true;
      Dispatch();
      return;
    }
    // A body must keep coming (see ArmBodyTimer) and must be complete within a time that
    // grows with the route's limit.
    body_deadline_ = Clock::time_point::max();
    if (limit_ && s_->opts.body_min_rate > 0) {
      double seconds = std::min(1e7, static_cast<double>(*limit_) / static_cast<double>(s_->opts.body_min_rate));
      body_deadline_ = Clock::now() + s_->opts.body_idle_timeout +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    if (req_.version >= 11 && EqualFold(req_.headers.Get("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ArmBodyTimer();
      asio::async_write(sock_, asio::buffer(kContinue), OrClose(&Conn::ReadBody));
      return;
    }
    ReadBody();
  }

  void ArmBodyTimer() {
    ArmTimer(std::min(body_deadline_, Clock::now() + s_->opts.body_idle_timeout));
  }

  // The body is read here rather than in Beast's read loop, which would wait for ever
  // for the CRLF of a chunk line that a bare LF ended.
  void ReadBody() {
    body_read_ = true;
    ArmBodyTimer();
    if (buf_.size() > 0 && ParseBody(buf_.size())) return;
    ReadMoreBody();
  }

  void ReadMoreBody() {
    sock_.async_read_some(buf_.prepare(beast::read_size(buf_, 65536)),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (self->closed_) return;
                            self->buf_.commit(n);
                            if (ec == asio::error::eof) {
                              ec = {};
                              self->parser_->put_eof(ec);  // a partial body unless it was whole
                              self->OnBody(ec);
                            } else if (ec) {
                              self->OnBody(ec);
                            } else if (!self->ParseBody(n)) {
                              self->ReadMoreBody();
                            }
                          });
  }

  // Gives the buffered bytes, the last `fresh` of them new, to the parser. False when it
  // needs more; else OnBody has taken over.
  bool ParseBody(size_t fresh) {
    beast::error_code ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec == bhttp::error::need_more) {
      std::string_view rest(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (!HasBareLineFeed(rest, rest.size() > fresh ? rest.size() - fresh : 0)) return false;
      ec = bhttp::error::bad_line_ending;
    }
    OnBody(ec);
    return true;
  }

  void OnBody(beast::error_code ec) {
    if (closed_) return;
    if (!parser_->store_error().empty()) {
      Report("request body dropped: " + parser_->store_error());
      SendError(500);
      return;
    }
    if (parser_->over()) {
      req_.body_too_large = true;
      unread_body_ = !parser_->is_done();
      Dispatch();
      return;
    }
    if (ec) {
      // Broken chunked framing (a bad or overflowing size, a missing CRLF) is answered;
      // a client that went away is not.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        SendError(400);
      } else {
        Close();
      }
      return;
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    ReadBody();
  }

  // ---- handling

  void Dispatch() {
    CancelTimer();
    busy_ = true;
    parser_.reset();
    Admission how;
    if (s_->opts.admit) {
      try {
        std::string raw_path, path, query;
        if (SplitTarget(req_.target, &raw_path, &path, &query)) how = s_->opts.admit(req_, path);
      } catch (const std::exception& e) {
        Report(std::string("request admission failed: ") + e.what());
      }
    }
    auto t = std::make_shared<Ticket>();
    t->key = how.key.empty() ? "addr " + remote_ip_ : std::move(how.key);
    key_ = t->key;
    // The wait counts from the request's first byte; a body has deadlines of its own, so a
    // request with one waits from the moment it is in.
    t->deadline = (body_read_ ? Clock::now() : arrived_) + s_->opts.stream_wait;
    t->long_deadline = t->deadline - s_->opts.stream_wait + std::max(s_->opts.long_wait, s_->opts.stream_wait);
    t->pool = how.express ? &s_->express : &s_->workers;
    pipe_ = std::make_shared<ReplyPipe>(weak_from_this(), s_, req_.version >= 11, req_.method == "HEAD",
                                        t->deadline);
    if (how.session) {
      t->session = how.session;
      // Checked on the connection's timer from now on, whatever the request waits for.
      pipe_->WatchSession(std::move(how.session));
    }
    // The request runs on a fiber of its own: waiting for its client or for a place, it
    // gives its worker thread back.
    t->fiber = new Fiber([self = shared_from_this(), pipe = pipe_, t] { self->Process(*pipe, t); });
    t->fiber->SetResume([s = s_, t](Fiber*) { t->pool->Submit(t, s->closing.load()); });
    ticket_ = t;
    WatchHangUp();
    if (!how.express) ArmWaitTimer(t->deadline);
    t->pool->Submit(t, s_->closing.load());
  }

  // Runs on the request's fiber; the connection's strand does not touch req_ meanwhile.
  // The pipe is the fiber's own reference: the strand lets go of its one when it closes.
  void Process(ReplyPipe& pipe, const std::shared_ptr<Ticket>& t) {
    auto res = std::make_shared<Response>();
    bool head = req_.method == "HEAD";
    bool streamed = false;
    bool complete = false;
    {
      Context c(std::move(req_));
      c.SetStreamSink(&pipe);
      c.ctx().checkpoint = [t] { t->Checkpoint(t); };
      c.ctx().heavy_turn = [t](Ctx::Heavy op) { t->HeavyTurn(t, op); };
      t->context = &c;
      try {
        if (t->ended) {
          s_->handler.ServeEnded(c);
        } else if (t->overdue) {
          s_->handler.ServeBusy(c);
        } else {
          s_->handler.Serve(c);
        }
      } catch (...) {
        ReportPanic(c);
        c.ResetBody();
        c.SetStatus(500);
      }
      t->context = nullptr;
      streamed = c.stream_sent();
      complete = c.stream_ended();
      if (!streamed) *res = std::move(c.response());
    }
    pipe.Release();
    req_ = Request{};
    if (streamed) {
      // The strand sends the rest and goes on with the connection; nothing of this
      // request is touched here any more.
      busy_ = false;
      pipe.Finish(complete);
      return;
    }
    asio::post(sock_.get_executor(),
               [self = shared_from_this(), res, head] { self->Write(std::move(*res), head); });
  }

  // ---- writing

  // The status line and the header fields into head_. `len` is the body's length; none for
  // a streamed body (chunked, or up to the end of an HTTP/1.0 connection).
  void BuildHead(int st, const Headers& headers, std::optional<uint64_t> len) {
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(st);
    head_ += ' ';
    head_ += bhttp::obsolete_reason(static_cast<bhttp::status>(st));
    head_ += "\r\n";
    bool has_date = false;
    for (const auto& [k, v] : headers) {
      if (!ValidFieldName(k) || EqualFold(k, "Content-Length") || EqualFold(k, "Connection") ||
          EqualFold(k, "Transfer-Encoding")) {
        continue;
      }
      if (EqualFold(k, "Date")) has_date = true;
      head_ += k;
      head_ += ": ";
      AppendFieldValue(head_, v);
      head_ += "\r\n";
    }
    if (!has_date) head_ += "Date: " + DateNow() + "\r\n";
    if (st >= 200 && st != 204 && st != 304) {
      if (len) {
        head_ += "Content-Length: " + std::to_string(*len) + "\r\n";
      } else if (req_version_ >= 11) {
        head_ += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!keep_) {
      head_ += "Connection: close\r\n";
    } else if (req_version_ < 11) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
  }

  void Write(Response r, bool head) {
    pipe_.reset();
    busy_ = false;  // a reply the client does not take may make room like an idle connection
    if (closed_) return;
    StopWatchingHangUp();
    wait_timer_.cancel();
    session_timer_.cancel();
    ticket_.reset();
    replying_ = true;
    keep_ = keep_alive_ && !unread_body_ && !s_->closing;
    int st = r.status;
    if (st < 100 || st > 999) st = 500;
    bool no_body = head || st < 200 || st == 204 || st == 304;
    uint64_t len = r.stream ? r.stream->size() : r.body.size();

    BuildHead(st, r.headers, len);

    body_.clear();
    src_.reset();
    if (!no_body && len > kChunk) BoundUnsent();
    if (no_body || len == 0) {
      asio::async_write(sock_, asio::buffer(head_),
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
      return;
    }
    if (r.stream && len <= kChunk) {
      // Small streams go out with the header in one write.
      body_.resize(static_cast<size_t>(len));
      size_t got = 0;
      try {
        while (got < len) {
          size_t n = r.stream->Read(body_.data() + got, static_cast<size_t>(len) - got);
          if (n == 0) throw Error("reply body ended early");
          got += n;
        }
      } catch (const std::exception& e) {
        Report(std::string("reply body failed: ") + e.what());
        Close();
        return;
      }
      r.stream.reset();
    } else if (!r.stream) {
      body_ = std::move(r.body);
    }
    if (!r.stream) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body_)};
      asio::async_write(sock_, bufs,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
      return;
    }
    src_ = std::move(r.stream);
    left_ = len;
    chunk_ = std::make_unique<char[]>(kChunk);
    asio::async_write(sock_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->WriteChunk(ec); });
  }

  // What the kernel holds unsent of a reply longer than one piece stays near one piece
  // (the client's window and, for a stream, the pipe bound the rest), so that a crowd of
  // clients that read nothing of large replies costs the host little memory.
  void BoundUnsent() {
    if (unsent_bounded_) return;
    unsent_bounded_ = true;
    int lowat = static_cast<int>(kChunk);
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }

  void WriteChunk(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      Close();
      return;
    }
    if (left_ == 0) {
      src_.reset();
      OnWritten({});
      return;
    }
    size_t n = 0;
    try {
      n = src_->Read(chunk_.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, left_)));
    } catch (const std::exception& e) {
      Report(std::string("reply body failed: ") + e.what());
    }
    if (n == 0) {
      Close();
      return;
    }
    left_ -= n;
    asio::async_write(sock_, asio::buffer(chunk_.get(), n),
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->WriteChunk(ec); });
  }

  void OnWritten(beast::error_code ec) {
    if (closed_) return;
    replying_ = false;
    if (ec) {
      Close();
      return;
    }
    // The reply's buffers go back before the connection waits.
    std::string().swap(head_);
    std::string().swap(body_);
    chunk_.reset();
    first_ = false;
    if (!keep_) {
      if (unread_body_) {
        LingerClose();
      } else {
        Close();
      }
      return;
    }
    WaitForRequest();
  }

  // After a reply to a request whose body was not read: stop sending, and read what the
  // client still sends for a moment, so that the reply is not lost to a reset.
  void LingerClose() {
    SetActive(false);
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    ArmTimer(Clock::now() + kLinger);
    buf_.clear();
    buf_.shrink_to_fit();
    chunk_ = std::make_unique<char[]>(kDrainChunk);
    Drain();
  }

  void Drain() {
    sock_.async_read_some(asio::buffer(chunk_.get(), kDrainChunk), OrClose(&Conn::Drain));
  }

  // A transport-level error reply; the connection closes after it.
  void SendError(int status) {
    SetActive(true);
    parser_.reset();
    std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    std::string text = std::to_string(status) + " " + reason;
    head_ = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
            std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    keep_ = false;
    unread_body_ = true;
    asio::async_write(sock_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  // ---- bookkeeping


  void ArmTimer(Clock::time_point when) {
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timer_gen_) self->Close(Cut::kIdle);
    });
  }

  void CancelTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void SetActive(bool a) {
    if (a == active_) return;
    active_ = a;
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->active += a ? 1 : -1;
    if (!a) s_->cv.notify_all();
  }

  Server::State* s_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  // While a streamed reply goes out.
  uint64_t written_ = 0;       // by its writes and those of the streams before it
  uint64_t stream_start_ = 0;  // written_ when its header went
  uint64_t taken_ = 0;         // the highest Taken seen
  uint64_t stream_taken_ = 0;  // taken_ when its header went
  uint64_t peer_window_ = 0;   // the largest window the client offered meanwhile
  bool window_shut_ = false;   // at the last look
  bool watching_ = false;      // WatchStream runs on timer_
  Clock::time_point idle_since_;
  uint64_t idle_taken_ = 0;
  asio::steady_timer rate_timer_;
  asio::steady_timer wait_timer_;     // the request's waits for a worker and for a place
  asio::steady_timer session_timer_;  // the session checks of a streamed reply
  uint64_t rate_mark_ = 0;     // Taken at the start of the current window
  uint64_t rate_behind_ = 0;   // how far the client is behind the minimum
  bool rate_excused_ = false;  // the pipe ran dry in it
  bool hangup_watch_ = false;  // WatchHangUp waits on the socket
  Clock::time_point arrived_;  // the first byte of the current request
  bool body_read_ = false;     // its body was read
  bool replying_ = false;      // a plain reply goes out
  std::shared_ptr<Ticket> ticket_;  // from its dispatch until its reply goes out
  std::string key_;                 // whose turn it takes
  beast::flat_buffer buf_;
  Request req_;
  std::optional<RequestParser> parser_;  // writes into req_
  std::unique_ptr<char[]> chunk_;        // while a streamed reply goes out, or while draining
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  Clock::time_point header_deadline_;
  Clock::time_point body_deadline_;
  bool first_ = true;
  bool closed_ = false;
  bool active_ = false;
  bool keep_alive_ = false;
  bool keep_ = false;
  bool unread_body_ = false;
  unsigned req_version_ = 11;
  std::optional<uint64_t> limit_;
  std::string head_;
  std::string body_;
  std::unique_ptr<BodySource> src_;
  bool unsent_bounded_ = false;  // TCP_NOTSENT_LOWAT is set (BoundUnsent)
  uint64_t left_ = 0;
  std::shared_ptr<ReplyPipe> pipe_;    // made on the strand before the handler runs
  std::shared_ptr<ReplyPipe> ending_;  // while the last chunk goes out
  bool streaming_ = false;             // a streamed reply is going out
  size_t sent_ = 0;                    // of body_, while a streamed piece goes out
  // Read by the accepting strand under the state's lock.
  ConnList::iterator pos_;
  bool listed_ = false;
  std::atomic<bool> busy_{false};  // a handler runs for it
  std::atomic<bool> gone_{false};  // closed, or chosen to make room
};

ReplyPipe::ReplyPipe(std::weak_ptr<Conn> conn, Server::State* s, bool chunked, bool head_only,
                     Clock::time_point deadline)
    : conn_(std::move(conn)),
      s_(s),
      wait_(s->opts.stream_wait),
      deadline_(deadline),
      chunked_(chunked),
      head_only_(head_only) {}

ReplyPipe::~ReplyPipe() {
  // The connection went without telling (its I/O stopped first): the end is told anyway.
  if (on_end_) on_end_(how_);
  if (untold_) s_->Told();
}

uint64_t ReplyPipe::HeldBytes() const { return s_->opts.stream_held_bytes; }

bool ReplyPipe::Reserve(uint64_t user) {
  asked_ = true;
  refused_ = !s_->AcquireStream(user, *this);
  // A place that came after a wait goes only to a session that still holds.
  if (!refused_ && waited_for_place && !CheckHolds(session_check_)) {
    session_ended_ = true;
    refused_ = true;
    s_->ReleaseStream(*this);
  }
  return !refused_;
}

void ReplyPipe::WhenEnded(std::function<void(const StreamEnd&)> fn) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!ended_) {
    on_end_ = std::move(fn);
    return;
  }
  StreamEnd how = how_;
  bool untold = std::exchange(untold_, false);
  lk.unlock();
  fn(how);
  if (untold) s_->Told();
}

void ReplyPipe::Ended(Cut why, uint64_t sent_bytes) {
  std::function<void(const StreamEnd&)> fn;
  StreamEnd how;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ended_) return;
    ended_ = true;
    how_ = StreamEnd{CutText(why), sent_bytes};
    how = how_;
    fn = std::move(on_end_);
    on_end_ = nullptr;
    if (!fn && started_ && s_->closing) {
      // Its producer still runs and is told when it returns: the shutdown waits for that.
      untold_ = true;
      std::lock_guard<std::mutex> ul(s_->untold_mu);
      ++s_->untold;
    }
  }
  if (!fn) return;
  if (s_->closing) {
    // The process may end as soon as the shutdown returns, and the workers may never
    // come to a task posted now: told here, before the shutdown goes on.
    fn(how);
    return;
  }
  // Off the I/O thread: what it does (logging) may block.
  s_->express.Post([fn = std::move(fn), how] { fn(how); });
}

void ReplyPipe::WatchSession(std::function<bool()> check) {
  // Set once (by the transport from the request's start, or by its producer): the strand
  // reads it from then on.
  if (session_check_ || !check) return;
  session_check_ = std::move(check);
  if (auto c = conn_.lock()) asio::post(c->executor(), [c] { c->ArmSessionTimer(); });
}

bool ReplyPipe::EndSession() {
  bool started;
  {
    std::lock_guard<std::mutex> lk(mu_);
    session_ended_ = true;
    started = started_;
  }
  s_->EndWait(*this);
  return started;
}

void ReplyPipe::Release() {
  if (asked_) s_->ReleaseStream(*this);
  // A long reply refused a place read its rows for nothing: what that took goes back to
  // the system now (the allocator keeps freed memory per thread).
  if (refused_) ReturnFreedMemorySoon();
}

void ReplyPipe::Send(const Response& head, std::string_view bytes) {
  std::string framed;
  if (!head_only_ && !bytes.empty()) {
    if (chunked_) {
      framed = fmt::format("{:x}\r\n", bytes.size());
      framed.append(bytes);
      framed += "\r\n";
    } else {
      framed.assign(bytes);
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  if (gone_) throw Error(kErrClientGone);
  if (!started_) {
    // Refused before anything goes out, as one that waited for its place would be.
    if (session_ended_) throw Error(kErrSessionEnded);
    started_ = true;
    status_ = head.status;
    headers_ = head.headers;
  } else if (framed.empty()) {
    return;
  }
  // A full pipe waits for the strand to take from it. The strand drops a client that
  // takes nothing for its idle time (and wakes the producer then), so this wait ends.
  while (queued_ >= kPipeBytes && !gone_) Park(producer_, lk);
  if (gone_) throw Error(kErrClientGone);
  if (!framed.empty()) {
    queued_ += framed.size();
    q_.push_back(std::move(framed));
  }
  WakeLocked();
}

void ReplyPipe::Finish(bool complete) {
  std::lock_guard<std::mutex> lk(mu_);
  end_ = complete ? End::kDone : End::kCut;
  WakeLocked();
}

ReplyPipe::Next ReplyPipe::Take(std::string* out) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!q_.empty()) {
    *out = std::move(q_.front());
    q_.pop_front();
    queued_ -= out->size();
    if (queued_ < kPipeBytes) producer_.Wake();
    return Next::kData;
  }
  if (end_ == End::kDone) return Next::kDone;
  if (end_ == End::kCut) return Next::kCut;
  waiting_ = true;
  return Next::kWait;
}

void ReplyPipe::Gone() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    gone_ = true;
    producer_.Wake();
  }
  client_gone_ = true;
  s_->EndWait(*this);
}

void ReplyPipe::WakeLocked() {
  if (!waiting_) return;
  waiting_ = false;
  if (auto c = conn_.lock()) asio::post(c->executor(), [c] { c->Pump(); });
}

}  // namespace

void Server::State::RunExpress(std::string key, std::function<void()> fn) {
  auto t = std::make_shared<Ticket>();
  t->key = std::move(key);
  t->pool = &express;
  t->fiber = new Fiber(std::move(fn));
  t->fiber->SetResume([this, t](Fiber*) { t->pool->Submit(t, closing.load()); });
  express.Submit(t, closing.load());
}

void Server::State::ForgetLocked(uint64_t user) {
  auto it = user_streams.find(user);
  if (it != user_streams.end() && it->second.running == 0 && it->second.waiting == 0) user_streams.erase(it);
}

bool Server::State::PlaceFreeLocked() const { return opts.max_streams == 0 || places.size() < opts.max_streams; }

size_t Server::State::RunningLocked(uint64_t user) {
  if (user == 0) return 0;
  auto it = user_streams.find(user);
  return it == user_streams.end() ? 0 : it->second.running;
}

void Server::State::TakePlaceLocked(ReplyPipe& pipe) {
  pipe.at = places.insert(places.end(), &pipe);
  pipe.place = ReplyPipe::Place::kPlaced;
  if (pipe.user != 0) ++user_streams[pipe.user].running;
}

void Server::State::GrantLocked() {
  const auto now = std::chrono::steady_clock::now();
  const size_t share = opts.max_streams_per_user;
  while (PlaceFreeLocked() && !waiters.empty()) {
    ReplyPipe* pick = nullptr;
    for (ReplyPipe* w : waiters) {
      if (share > 0 && w->user != 0 && RunningLocked(w->user) >= share) continue;
      if (now - w->arrived() >= opts.stream_wait / 2) {
        pick = w;  // the oldest waiter of those that waited long goes first
        break;
      }
      if (pick == nullptr || RunningLocked(w->user) < RunningLocked(pick->user)) pick = w;
    }
    if (pick == nullptr) return;
    waiters.erase(pick->at);
    if (pick->user != 0) --user_streams[pick->user].waiting;
    TakePlaceLocked(*pick);
    pick->place_parker.Wake();
  }
}

bool Server::State::AcquireStream(uint64_t user, ReplyPipe& waiter) {
  std::unique_lock<std::mutex> lk(stream_mu);
  if (waiter.place == ReplyPipe::Place::kPlaced) return true;
  if (waiter.SessionEnded()) return false;
  const size_t share = opts.max_streams_per_user;
  waiter.user = user != 0 && share > 0 ? user : 0;
  Share* mine = waiter.user != 0 ? &user_streams[waiter.user] : nullptr;
  // A free place goes to the asker or to one already waiting, by the waiters' order.
  if (PlaceFreeLocked()) {
    waiter.at = waiters.insert(waiters.end(), &waiter);
    waiter.place = ReplyPipe::Place::kWaiting;
    if (mine != nullptr) ++mine->waiting;
    GrantLocked();
    if (waiter.place == ReplyPipe::Place::kPlaced) return true;
    waiters.erase(waiter.at);
    waiter.place = ReplyPipe::Place::kNone;
    if (mine != nullptr) --mine->waiting;
  }
  // A user with its share waiting already waits no more, and the queue is bounded; a
  // request that arrived stream_wait ago has waited its time already.
  const size_t most_waiting =
      opts.max_stream_waiters > 0 ? opts.max_stream_waiters : std::max<size_t>(opts.max_streams, 1);
  if ((mine != nullptr && mine->waiting >= share) || waiters.size() >= most_waiting ||
      std::chrono::steady_clock::now() >= waiter.deadline() || waiter.client_gone()) {
    if (waiter.user != 0) ForgetLocked(waiter.user);
    waiter.user = 0;
    return false;
  }
  // The wait ends with a place, at its deadline (the connection's timer), when its client
  // goes away, or when its session ends.
  waiter.at = waiters.insert(waiters.end(), &waiter);
  waiter.place = ReplyPipe::Place::kWaiting;
  if (mine != nullptr) ++mine->waiting;
  waiter.waited_for_place = true;
  lk.unlock();
  // What the waiter freed while it read goes back to the system now rather than when no
  // stream is left.
  ReturnFreedMemorySoon();
  lk.lock();
  while (waiter.place == ReplyPipe::Place::kWaiting && std::chrono::steady_clock::now() < waiter.deadline()) {
    Park(waiter.place_parker, lk, waiter.deadline());
  }
  if (waiter.place == ReplyPipe::Place::kWaiting) {
    // A blocked thread's wait ran out by itself.
    waiters.erase(waiter.at);
    waiter.place = ReplyPipe::Place::kNone;
    if (waiter.user != 0) --user_streams[waiter.user].waiting;
  }
  const bool placed = waiter.place == ReplyPipe::Place::kPlaced;
  if (!placed && waiter.user != 0) {
    ForgetLocked(waiter.user);
    waiter.user = 0;
  }
  return placed;
}

void Server::State::EndWait(ReplyPipe& pipe) {
  std::lock_guard<std::mutex> lk(stream_mu);
  if (pipe.place != ReplyPipe::Place::kWaiting) return;
  waiters.erase(pipe.at);
  pipe.place = ReplyPipe::Place::kNone;
  if (pipe.user != 0) --user_streams[pipe.user].waiting;
  pipe.place_parker.Wake();
}

void Server::State::ReleaseStream(ReplyPipe& pipe) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(stream_mu);
    if (pipe.place == ReplyPipe::Place::kPlaced) {
      places.erase(pipe.at);
      if (pipe.user != 0) --user_streams[pipe.user].running;
      last = places.empty() && waiters.empty();
    }
    pipe.place = ReplyPipe::Place::kNone;
    if (pipe.user != 0) ForgetLocked(pipe.user);
    GrantLocked();
  }
  // The producer's pages and buffers are gone by now: once no stream is produced any
  // more, hand the memory back to the system.
  if (last) ReturnFreedMemory();
}

void Server::State::Told() {
  {
    std::lock_guard<std::mutex> lk(untold_mu);
    --untold;
  }
  untold_cv.notify_all();
}

void Server::State::Accept() {
  acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little and go on.
      Report("accept failed: " + ec.message() + "; retrying");
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](beast::error_code e) {
        if (!e && !closing) Accept();
      });
      return;
    }
    if (closing) {
      beast::error_code ignored;
      sock.close(ignored);
      return;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // At the cap, the oldest connection that is not being served makes room, so that a
    // fresh request (a health probe, a log-in) is still answered while slow or idle
    // clients hold every place.
    std::shared_ptr<Conn> c;
    std::shared_ptr<Conn> evicted;
    {
      std::lock_guard<std::mutex> lk(mu);
      bool full = conns.size() >= max_conns;
      if (full) {
        for (auto& [p, w] : conns) {
          if (p->TakeForEviction()) {
            evicted = w.lock();
            if (evicted) break;
          }
        }
      }
      if (!full || evicted || conns.size() < max_conns + kOverCap) {
        c = std::make_shared<Conn>(this, std::move(sock));
        conns.emplace_back(c.get(), c);
        c->Listed(std::prev(conns.end()));
        peak_conns = std::max(peak_conns, conns.size());
      }
    }
    if (evicted) asio::post(evicted->executor(), [evicted] { evicted->Close(Cut::kEvicted); });
    if (c) {
      asio::post(c->executor(), [c] { c->Start(); });
    } else {
      sock.close(ignored);
    }
    Accept();
  });
}

Server::Server(ServerOptions opts, const Handler& handler) : s_(new State(std::move(opts), handler)) {}

Server::~Server() {
  if (s_ == nullptr) return;
  bool running;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    running = s_->started && !s_->done;
  }
  if (running) Shutdown(std::chrono::seconds(5));
  if (s_->leak) return;  // handlers may still run on their own threads
  delete s_;
}

void Server::Start() {
  State& s = *s_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.started) throw Error("http: server already started");
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (s.opts.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), s.opts.port);
  } else {
    asio::ip::address a = asio::ip::make_address(s.opts.host, ec);
    if (ec) throw Error("listen tcp " + s.opts.host + ":" + std::to_string(s.opts.port) + ": bad address");
    ep = tcp::endpoint(a, s.opts.port);
  }
  std::string where = s.opts.host + ":" + std::to_string(s.opts.port);
  auto fail = [&](const char* op, const beast::error_code& e) {
    std::string msg = e.message();
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
    throw Error("listen tcp " + where + ": " + op + ": " + msg);
  };
  s.acceptor.emplace(s.accept_strand);
  s.acceptor->open(ep.protocol(), ec);
  if (ec && s.opts.host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), s.opts.port);
    ec = {};
    s.acceptor->open(ep.protocol(), ec);
  }
  if (ec) fail("socket", ec);
  s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6() && s.opts.host.empty()) {
    s.acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  s.acceptor->bind(ep, ec);
  if (ec) fail("bind", ec);
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen", ec);
  s.port = s.acceptor->local_endpoint().port();
  s.max_conns = s.opts.max_connections > 0 ? s.opts.max_connections : AutoConnectionCap();
  s.accept_retry.emplace(s.accept_strand);
  s.guard.emplace(asio::make_work_guard(s.io));
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.started = true;
  }
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  int n = s.opts.io_threads < 1 ? 1 : s.opts.io_threads;
  for (int i = 0; i < n; ++i) {
    s.io_threads.emplace_back([&s] {
      for (;;) {
        try {
          s.io.run();
          return;
        } catch (const std::exception& e) {
          Report(std::string("I/O thread: ") + e.what());
        }
      }
    });
  }
}

uint16_t Server::port() const { return s_->port; }

int DefaultWorkers() { return std::max(4, 2 * UsableCores()); }

int HandlerThreads(const ServerOptions& o) {
  return std::max(o.workers, 1) + ExpressWorkers(o.workers, o.express_workers);
}

Server::Counts Server::counts() const {
  Counts out;
  {
    std::lock_guard<std::mutex> lk(s_->stream_mu);
    out.placed = s_->places.size();
    out.waiting = s_->waiters.size();
  }
  out.worker_threads = s_->workers.threads();
  out.queued = s_->workers.queued() + s_->express.queued();
  out.running = s_->workers.running() + s_->express.running();
  out.outside = s_->workers.outside() + s_->express.outside();
  out.dropped = s_->dropped.load();
  out.overdue = s_->overdue.load();
  return out;
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  State& s = *s_;
  auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.started || s.done || s.closing) return !s.leak;
    s.closing = true;
  }
  asio::post(s.accept_strand, [&s] {
    beast::error_code ec;
    s.acceptor->close(ec);
    s.accept_retry->cancel();
  });
  // Runs `fn` on every open connection's strand; the closes must have run before the I/O
  // threads stop, or a connection cut off at the deadline would stay open.
  struct Posted {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto posted = std::make_shared<Posted>();
  auto each_conn = [&s, posted](auto fn) {
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      for (auto& [p, w] : s.conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    {
      std::lock_guard<std::mutex> lk(posted->mu);
      posted->left += live.size();
    }
    for (auto& c : live) {
      asio::post(c->executor(), [c, fn, posted] {
        fn(*c);
        std::lock_guard<std::mutex> lk(posted->mu);
        if (--posted->left == 0) posted->cv.notify_all();
      });
    }
  };
  each_conn([](Conn& c) { c.CloseIfIdle(); });
  bool complete;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    complete = s.cv.wait_until(lk, until, [&s] { return s.active == 0; });
  }
  if (!complete) each_conn([](Conn& c) { c.Close(Cut::kShutdown); });
  s.guard.reset();
  {
    std::unique_lock<std::mutex> lk(posted->mu);
    posted->cv.wait_for(lk, std::chrono::seconds(1), [&] { return posted->left == 0; });
  }
  if (!complete) {
    // The producers of the streams cut now tell their ends (the access entries) as they
    // return, at their next piece: a moment, unless one is stuck.
    std::unique_lock<std::mutex> lk(s.untold_mu);
    s.untold_cv.wait_for(lk, std::chrono::seconds(2), [&s] { return s.untold == 0; });
  }
  s.io.stop();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  s.workers.Stop(complete);
  s.express.Stop(complete);
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.leak = !complete;
    s.done = true;
  }
  s.cv.notify_all();
  return complete;
}

void Server::Wait() {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [this] { return s_->done; });
}

}  // namespace tamrel::http

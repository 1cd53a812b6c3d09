#pragma once
// Fibers: a function that runs on a stack of its own, on whatever thread runs it, and that
// can give its thread back in the middle (Suspend) to be taken up again later, perhaps on
// another thread. The server runs every request on one, so that a request waiting for a
// slow client, or for a place, is a suspended fiber on a queue rather than a blocked
// thread.
//
// What a fiber must not do across a suspension: hold a mutex or a database transaction
// (another thread would unlock or use it), or be inside a catch block (the C++ runtime
// keeps the exception being handled per thread). Code that holds such a thing marks the
// thread with a ThreadPin; a Parker asked to wait while the thread is pinned, or on a
// plain thread, blocks the thread instead, so nothing breaks, it only costs a thread.
// A function that may suspend must not use, after the suspension, a thread_local (or
// errno) it used before it: the compiler may keep the old thread's address.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tamrel {

// Marks the calling thread as holding something that must not move to another thread
// (nestable).
class ThreadPin {
 public:
  ThreadPin();
  ~ThreadPin();
  ThreadPin(const ThreadPin&) = delete;
  ThreadPin& operator=(const ThreadPin&) = delete;
  // True while any pin of the calling thread stands, or an exception is being handled.
  static bool Pinned();
  // Pins by hand, for holders that do not live in one scope (a transaction).
  static void Pin();
  static void Unpin();
};

class Fiber {
 public:
  // `fn` runs on the fiber's own stack; it must not throw (what escapes it ends the
  // process).
  explicit Fiber(std::function<void()> fn);
  ~Fiber();  // the fiber must have finished, or never started
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber on the calling thread until it finishes or suspends; true once it has
  // finished. Called for a fiber that is still on its way out of another thread (woken
  // just as it suspends), it waits the moment until it has left.
  bool Run();
  bool finished() const { return finished_; }

  // The fiber the calling thread runs, or null.
  static Fiber* Current();
  // Inside the fiber: gives the thread back to Run's caller. Returns when Run is called
  // again.
  void Suspend();

  // The stack of each fiber.
  static constexpr size_t kStackBytes = 4u << 20;

  // How the fiber is run again after a wait of code that does not know who runs it (a
  // library's wait, such as the database pool's, or a Parker made without a resume of its
  // own), set by whoever runs the fiber (the server's workers, for a request):
  // `resume(fiber)` must arrange for
  // fiber->Run() to be called soon, on any thread, as a Parker's Resume does. The runner
  // sets it before the fiber first runs; for a fiber without one such code blocks the
  // thread instead.
  void SetResume(std::function<void(Fiber*)> resume) { resume_ = std::move(resume); }
  bool Resumable() const { return static_cast<bool>(resume_); }
  // Asks the runner to run the fiber again (once per suspension). It must not run the
  // fiber on the calling thread: it is called under the waiter's lock.
  void Resume() { resume_(this); }

  // A word that code running on the fiber keeps with it where it would keep a
  // thread_local off fibers: it moves with the fiber from thread to thread (the mapper
  // keeps the location of its caller here).
  const void*& Local() { return local_; }

  struct Impl;
  // Where a fiber's stack begins (internal).
  static void Entry(Fiber* f);

 private:
  std::unique_ptr<Impl> impl_;
  std::function<void()> fn_;
  std::function<void(Fiber*)> resume_;  // see SetResume
  const void* local_ = nullptr;  // see Local
  std::atomic<bool> on_cpu_{false};  // a thread runs it, or has not seen it leave yet
  bool started_ = false;
  bool finished_ = false;
};

// One waiter that waits for another party's Wake, under the waiter's own mutex. On a
// fiber (unpinned) the wait suspends the fiber and `resume` (else the fiber's own) is
// asked to run it again (posted to a pool, say); anywhere else it blocks the thread.
class Parker {
 public:
  // `resume(fiber)` must arrange for fiber->Run() to be called soon, on any thread.
  using Resume = std::function<void(Fiber*)>;
  explicit Parker(Resume resume) : resume_(std::move(resume)) {}
  // Resumes a suspended fiber through its own resume (Fiber::SetResume).
  Parker() = default;

  // Called with `lk` held; returns with it held again, after a Wake (or, on a blocked
  // thread, at `until` at the latest; use time_point::max() for no limit).
  void Wait(std::unique_lock<std::mutex>& lk,
            std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Called under the same mutex: ends a Wait now or makes the next one return at once.
  void Wake();
  bool waiting() const { return waiting_; }

 private:
  Resume resume_;
  std::condition_variable cv_;
  Fiber* fiber_ = nullptr;  // parked here (suspended), under the mutex
  bool waiting_ = false;
  bool woken_ = false;
};

}  // namespace tamrel

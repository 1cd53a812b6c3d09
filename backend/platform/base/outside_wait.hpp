#pragma once
// A call that blocks its thread on something outside the process (a statement on a
// database server, an outside HTTP service, a turn at a bounded resource, a sleep between
// retries) uses no CPU meanwhile. The server bounds its handler threads near the core
// count, so such a call would stop every user once a few of them wait at once. Code that
// blocks so runs its blocking call inside an OutsideWait: the thread's runner (the
// server's worker pool) is told, and lets another thread run meanwhile, up to its own
// bounds of threads that wait so.
//
// The scope must not suspend a fiber inside it (nothing that blocks a thread does), and
// nests: only the outermost one tells the runner.
namespace tamrel {

// What a thread's runner does when one of its threads blocks so (set per thread by the
// runner; a thread without one, such as a background thread, tells nobody).
struct OutsideWaitRunner {
  // Called as the thread begins to wait: returns what `leave` is given back (null when
  // the runner keeps counting the thread as running, such as past its bounds).
  void* (*enter)(void* self) = nullptr;
  void (*leave)(void* self, void* token) = nullptr;
  void* self = nullptr;
};

namespace outside_wait_detail {
inline thread_local OutsideWaitRunner runner;
inline thread_local int depth = 0;
}  // namespace outside_wait_detail

class OutsideWait {
 public:
  OutsideWait() {
    if (outside_wait_detail::depth++ > 0) return;
    const OutsideWaitRunner& r = outside_wait_detail::runner;
    if (r.enter == nullptr) return;
    runner_ = r;
    token_ = r.enter(r.self);
  }
  ~OutsideWait() {
    --outside_wait_detail::depth;
    if (token_ != nullptr) runner_.leave(runner_.self, token_);
  }
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;

  // For a runner: what the calling thread's scopes tell (cleared with {}).
  static void SetRunner(const OutsideWaitRunner& r) { outside_wait_detail::runner = r; }

 private:
  OutsideWaitRunner runner_;
  void* token_ = nullptr;
};

}  // namespace tamrel

#include "platform/base/fiber.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/context/detail/fcontext.hpp>
#include <cxxabi.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMREL_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TAMREL_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAMREL_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TAMREL_FIBER_TSAN 1
#endif

#if defined(TAMREL_FIBER_ASAN)
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
}
#endif
#if defined(TAMREL_FIBER_TSAN)
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace tamrel {
namespace {

// Stacks are switched with Boost.Context's bare context jumps rather than swapcontext: they
// save and restore only registers (swapcontext also makes a system call for the signal
// mask), and AddressSanitizer, which intercepts swapcontext to forget everything it knows
// of the stack being entered, leaves these alone, so that it still checks the frames a
// fiber had open when it suspended. The sanitizers learn of each switch from the
// annotations around the jumps.
namespace ctx = boost::context::detail;

thread_local int tl_pins = 0;
thread_local Fiber* tl_current = nullptr;

// Stacks are kept for the next fibers: mapping one costs system calls, and a busy server
// starts a fiber per request. What a fiber touched deep in its stack goes back to the
// system when the stack is kept (only its top stays in memory).
constexpr size_t kGuard = 64 << 10;
constexpr size_t kKeptTop = 256 << 10;
constexpr size_t kKeptStacks = 64;

struct StackPool {
  std::mutex mu;
  std::vector<char*> free;  // each the base of a mapping of kGuard + kStackBytes
};

StackPool& Stacks() {
  static auto* pool = new StackPool;  // outlives every thread that may still free one
  return *pool;
}

char* TakeStack() {
  {
    StackPool& p = Stacks();
    std::lock_guard<std::mutex> lk(p.mu);
    if (!p.free.empty()) {
      char* s = p.free.back();
      p.free.pop_back();
      return s;
    }
  }
  const size_t size = kGuard + Fiber::kStackBytes;
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (m == MAP_FAILED) {
    std::fputs("fiber: cannot map a stack\n", stderr);
    std::abort();
  }
  // The lowest pages stay unmapped for use: an overflow faults instead of writing over
  // whatever lies below.
  ::mprotect(m, kGuard, PROT_NONE);
  return static_cast<char*>(m);
}

void GiveStack(char* s) {
  const size_t size = kGuard + Fiber::kStackBytes;
  StackPool& p = Stacks();
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (p.free.size() < kKeptStacks) {
      ::madvise(s + kGuard, Fiber::kStackBytes - kKeptTop, MADV_DONTNEED);
      p.free.push_back(s);
      return;
    }
  }
  ::munmap(s, size);
}

}  // namespace

ThreadPin::ThreadPin() { ++tl_pins; }
ThreadPin::~ThreadPin() { --tl_pins; }
void ThreadPin::Pin() { ++tl_pins; }
void ThreadPin::Unpin() { --tl_pins; }
bool ThreadPin::Pinned() {
  return tl_pins > 0 || abi::__cxa_current_exception_type() != nullptr || std::uncaught_exceptions() > 0;
}

struct Fiber::Impl {
  ctx::fcontext_t own = nullptr;     // where the fiber goes on when it is run
  ctx::fcontext_t caller = nullptr;  // where the Run that runs it goes on when it suspends
  Fiber* fiber = nullptr;
  char* stack = nullptr;
#if defined(TAMREL_FIBER_ASAN)
  void* caller_fake = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
#if defined(TAMREL_FIBER_TSAN)
  void* tsan_own = nullptr;
  void* tsan_caller = nullptr;
#endif
};

namespace {

// The first frame of a fiber's stack: `from` is the Run that entered it. What escapes the
// fiber's function ends here, in std::terminate.
void Trampoline(ctx::transfer_t from) noexcept {
  auto* im = static_cast<Fiber::Impl*>(from.data);
  im->caller = from.fctx;
  Fiber::Entry(im->fiber);
}

}  // namespace

void Fiber::Entry(Fiber* f) {
  Impl& im = *f->impl_;
#if defined(TAMREL_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &im.caller_bottom, &im.caller_size);
#endif
  f->fn_();
  f->fn_ = nullptr;
  f->finished_ = true;
  // Back to Run for good; this stack is never entered again.
#if defined(TAMREL_FIBER_ASAN)
  __sanitizer_start_switch_fiber(nullptr, im.caller_bottom, im.caller_size);
#endif
#if defined(TAMREL_FIBER_TSAN)
  __tsan_switch_to_fiber(im.tsan_caller, 0);
#endif
  ctx::jump_fcontext(im.caller, nullptr);
  std::abort();  // not reached: nothing jumps back into a finished fiber
}

Fiber::Fiber(std::function<void()> fn) : impl_(std::make_unique<Impl>()), fn_(std::move(fn)) {
  impl_->fiber = this;
}

Fiber::~Fiber() {
  if (impl_->stack != nullptr) GiveStack(impl_->stack);
#if defined(TAMREL_FIBER_TSAN)
  if (impl_->tsan_own != nullptr) __tsan_destroy_fiber(impl_->tsan_own);
#endif
}

Fiber* Fiber::Current() { return tl_current; }

bool Fiber::Run() {
  bool expected = false;
  while (!on_cpu_.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
    expected = false;
    sched_yield();  // still leaving the thread that ran it last
  }
  if (finished_) {
    on_cpu_.store(false, std::memory_order_release);
    return true;
  }
  Impl& im = *impl_;
  if (!started_) {
    started_ = true;
    im.stack = TakeStack();
    // The stack grows down from the end of the mapping towards the guard.
    im.own = ctx::make_fcontext(im.stack + kGuard + kStackBytes, kStackBytes, &Trampoline);
#if defined(TAMREL_FIBER_TSAN)
    im.tsan_own = __tsan_create_fiber(0);
#endif
  }
  Fiber* outer = tl_current;
  tl_current = this;
#if defined(TAMREL_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, im.stack + kGuard, kStackBytes);
#endif
#if defined(TAMREL_FIBER_TSAN)
  im.tsan_caller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(im.tsan_own, 0);
#endif
  // Back when the fiber suspends or finishes; the jump brings where it stopped.
  im.own = ctx::jump_fcontext(im.own, &im).fctx;
#if defined(TAMREL_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  tl_current = outer;
  const bool done = finished_;
  // From here on another thread may run the fiber again (or delete it once done).
  on_cpu_.store(false, std::memory_order_release);
  return done;
}

void Fiber::Suspend() {
  Impl& im = *impl_;
#if defined(TAMREL_FIBER_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, im.caller_bottom, im.caller_size);
#endif
#if defined(TAMREL_FIBER_TSAN)
  __tsan_switch_to_fiber(im.tsan_caller, 0);
#endif
  // Resumed, perhaps on another thread, by a Run that has set everything up there; the
  // jump brings where that Run goes on.
  im.caller = ctx::jump_fcontext(im.caller, nullptr).fctx;
#if defined(TAMREL_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake, &im.caller_bottom, &im.caller_size);
#endif
}

void Parker::Wait(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point until) {
  if (woken_) {
    woken_ = false;
    return;
  }
  waiting_ = true;
  Fiber* f = Fiber::Current();
  if (f != nullptr && !ThreadPin::Pinned()) {
    fiber_ = f;
    // A Wake may come as soon as the lock goes, before the fiber has left this thread:
    // Run on another thread waits for it to have left.
    lk.unlock();
    f->Suspend();
    lk.lock();
  } else {
    while (!woken_) {
      if (until == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lk);
      } else if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
        break;
      }
    }
  }
  waiting_ = false;
  woken_ = false;
}

void Parker::Wake() {
  if (!waiting_) {
    woken_ = true;
    return;
  }
  if (fiber_ != nullptr) {
    Fiber* f = std::exchange(fiber_, nullptr);
    woken_ = true;
    if (resume_) {
      resume_(f);
    } else {
      f->Resume();
    }
    return;
  }
  woken_ = true;
  cv_.notify_all();
}

}  // namespace tamrel

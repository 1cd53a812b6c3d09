#include "platform/base/fiber.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamrel {
namespace {

// The calling thread's id, asked anew each time: the compiler may keep what
// std::this_thread::get_id gave across a call, as it may the address of a thread_local.
long Tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// A fiber suspended on one thread goes on where it stopped on another, with its own
// stack intact; exceptions thrown and caught inside it stay inside it.
TEST(FiberTest, SuspendsAndGoesOnOnAnotherThread) {
  std::vector<std::string> seen;
  long first = 0, second = 0;
  Fiber* self = nullptr;
  Fiber f([&] {
    self = Fiber::Current();
    std::string local = "kept";
    first = Tid();
    seen.push_back("a");
    self->Suspend();
    second = Tid();
    try {
      throw std::runtime_error("inside");
    } catch (const std::exception& e) {
      seen.push_back(e.what());
    }
    seen.push_back(local);
  });
  EXPECT_FALSE(f.Run());
  EXPECT_EQ(self, &f);
  EXPECT_EQ(Fiber::Current(), nullptr);
  std::thread t([&] { EXPECT_TRUE(f.Run()); });
  t.join();
  EXPECT_TRUE(f.finished());
  EXPECT_NE(first, second);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "inside", "kept"}));
}

// A parked fiber is run again by whoever wakes it; on a pinned thread, or off a fiber,
// the same wait blocks the thread instead.
TEST(FiberTest, ParkerSuspendsAFiberAndBlocksAPinnedThread) {
  std::mutex mu;
  std::vector<Fiber*> resumed;
  Parker parker([&](Fiber* f) { resumed.push_back(f); });
  bool ready = false;
  Fiber f([&] {
    std::unique_lock<std::mutex> lk(mu);
    while (!ready) parker.Wait(lk);
  });
  EXPECT_FALSE(f.Run());
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(parker.waiting());
    ready = true;
    parker.Wake();
  }
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(resumed[0]->Run());

  std::atomic<bool> returned{false};
  bool go = false;
  Parker blocking([&](Fiber*) { ADD_FAILURE() << "a pinned wait must not suspend"; });
  Fiber g([&] {
    ThreadPin pin;
    std::unique_lock<std::mutex> lk(mu);
    while (!go) blocking.Wait(lk);
    returned = true;
  });
  std::thread t([&] { EXPECT_TRUE(g.Run()); });
  for (;;) {
    std::lock_guard<std::mutex> lk(mu);
    if (blocking.waiting()) {
      go = true;
      blocking.Wake();
      break;
    }
  }
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(ThreadPin::Pinned());
  try {
    throw std::runtime_error("x");
  } catch (...) {
    EXPECT_TRUE(ThreadPin::Pinned());  // handling an exception pins the thread
  }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMREL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAMREL_TEST_ASAN 1
#endif

#if defined(TAMREL_TEST_ASAN)
// Reads one byte past a 16-byte array of the calling frame; `between` runs after the array
// is filled and before the read.
[[gnu::noinline]] void ReadPastABuffer(const std::function<void()>& between) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  between();
  // Through a pointer, so that only AddressSanitizer can tell (not UBSan's bounds check).
  const char* volatile p = buf;
  volatile char c = p[sizeof buf];
  (void)c;
}
#endif

// AddressSanitizer checks a fiber's frames as it does a thread's, in a frame that was alive
// while the fiber was suspended too: switching stacks must not wipe what it knows of them.
TEST(FiberDeathTest, AddressSanitizerSeesAnOverflowInAFrameAliveAcrossASuspension) {
#if !defined(TAMREL_TEST_ASAN)
  GTEST_SKIP() << "not an AddressSanitizer build";
#else
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"on a thread's stack", [] { ReadPastABuffer([] {}); }},
      {"on a fiber, before any suspension",
       [] {
         Fiber f([] { ReadPastABuffer([] {}); });
         f.Run();
       }},
      {"on a fiber resumed on the same thread",
       [] {
         Fiber f([] { ReadPastABuffer([] { Fiber::Current()->Suspend(); }); });
         f.Run();
         f.Run();
       }},
      {"on a fiber resumed on another thread, after another fiber ran",
       [] {
         Fiber f([] { ReadPastABuffer([] { Fiber::Current()->Suspend(); }); });
         f.Run();
         Fiber g([] { Fiber::Current()->Suspend(); });
         g.Run();
         std::thread([&] { f.Run(); }).join();
         g.Run();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), "stack-buffer-overflow");
  }
#endif
}

}  // namespace
}  // namespace tamrel

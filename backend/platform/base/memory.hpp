#pragma once
// Giving memory back to the system. The allocator keeps what a large request freed for
// later use, so the process would stay as large as its largest request ever made it.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tamrel {

namespace memory_detail {
inline std::atomic<bool> trimming{false};
inline std::atomic<int64_t> last_trim_ms{0};
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace memory_detail

// Returns the free memory of every allocator arena to the system. One call at a time does
// it: the trim takes every arena's lock, and a crowd of threads trimming at once would
// wait for each other (a call that finds one under way leaves it to that one).
inline void ReturnFreedMemory() {
  if (memory_detail::trimming.exchange(true)) return;
  ::malloc_trim(0);
  memory_detail::last_trim_ms = memory_detail::NowMs();
  memory_detail::trimming = false;
}

// The same at most once a second, for what every request of a crowd may ask (a refused
// long reply, one that waits for a place).
inline void ReturnFreedMemorySoon() {
  if (memory_detail::NowMs() - memory_detail::last_trim_ms.load() < 1000) return;
  ReturnFreedMemory();
}

// Calls ReturnFreedMemory when the scope ends, after the scope's own locals are gone;
// declare it first in a handler that builds large values.
struct ReturnFreedMemoryOnExit {
  ReturnFreedMemoryOnExit() = default;
  ReturnFreedMemoryOnExit(const ReturnFreedMemoryOnExit&) = delete;
  ReturnFreedMemoryOnExit& operator=(const ReturnFreedMemoryOnExit&) = delete;
  ~ReturnFreedMemoryOnExit() { ReturnFreedMemory(); }
};

}  // namespace tamrel

#pragma once
// Giving memory back to the system. The allocator keeps what a large request freed for
// later use, so the process would stay as large as its largest request ever made it.
#include <malloc.h>

namespace tamrel {

// Returns the free memory of every allocator arena to the system.
inline void ReturnFreedMemory() { ::malloc_trim(0); }

// Calls ReturnFreedMemory when the scope ends, after the scope's own locals are gone;
// declare it first in a handler that builds large values.
struct ReturnFreedMemoryOnExit {
  ReturnFreedMemoryOnExit() = default;
  ReturnFreedMemoryOnExit(const ReturnFreedMemoryOnExit&) = delete;
  ReturnFreedMemoryOnExit& operator=(const ReturnFreedMemoryOnExit&) = delete;
  ~ReturnFreedMemoryOnExit() { ReturnFreedMemory(); }
};

}  // namespace tamrel

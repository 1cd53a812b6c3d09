// Kept apart from every other file: it defines the runtime's throw entry, which must not
// meet the runtime's own declaration of it.
#include "platform/http/throwtrace.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstring>
#include <typeinfo>

namespace {

constexpr int kMaxFrames = 48;

struct Trace {
  void* frames[kMaxFrames];
  int n = 0;
  bool busy = false;
};

thread_local Trace tl_trace;

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn RealThrow() {
  static ThrowFn real = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  Trace& t = tl_trace;
  // backtrace() may itself throw nothing, but guard against re-entry all the same.
  if (!t.busy) {
    t.busy = true;
    t.n = backtrace(t.frames, kMaxFrames);
    t.busy = false;
  }
  RealThrow()(obj, type, dest);
  __builtin_unreachable();
}

namespace tamrel::http::throwtrace {

int Last(void** frames, int max) {
  const Trace& t = tl_trace;
  int n = t.n < max ? t.n : max;
  std::memcpy(frames, t.frames, sizeof(void*) * static_cast<size_t>(n));
  return n;
}

}  // namespace tamrel::http::throwtrace

#pragma once
// The run-time profiles of the server over HTTP, for operators who hold system_config:
// a CPU profile (gperftools, read by google-pprof with the program file), the
// allocator's statistics, the thread list and symbol lookup. Profiles this platform
// cannot take answer "Unknown profile" like any unknown name. Replies are the profiler's
// own (plain text or bytes), not the JSON envelope.
#include <cstdint>

#include "platform/http/router.hpp"

namespace tamrel::handler {

// The largest body of POST "/symbol" (addresses joined by "+").
inline constexpr uint64_t kSymbolBodyLimit = 1u << 20;

// Adds the group "/debug/pprof" to the gated API group, with `gate` (the system_config
// module gate) ahead of its 11 routes.
void registerPprof(const http::Group& api, http::Step gate);

}  // namespace tamrel::handler

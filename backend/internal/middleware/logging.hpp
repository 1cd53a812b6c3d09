#pragma once
// The request logger, first step of the global chain: a new trace id per request (in the
// request's Ctx and the "X-Trace-Id" reply header), and one access entry per request.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/context.hpp"

namespace tamrel::middleware {

// 32 lower-case hexadecimal characters from 16 random bytes; when the random source fails,
// the current time in nanoseconds in lower-case hexadecimal.
std::string NewTraceID();

// The longest text a request can put into one field of its access entry.
inline constexpr size_t kLogFieldBytes = 2048;
// `v` when it is at most kLogFieldBytes long; else its first kLogFieldBytes (ending on a
// whole UTF-8 character) followed by "...[cut, N bytes]" with the full length N.
std::string CutLogField(std::string_view v);

// The step. After the rest of the chain it writes "HTTP request" with "method", "path",
// "status", "cost" (seconds), "client_ip" and "user_agent" (each text cut by CutLogField,
// so a request cannot grow the log by more than a few KiB) through the request logger,
// at error for 5xx, warning for 4xx and info otherwise; paths under "/assets/" write none.
http::Step RequestLogger();

}  // namespace tamrel::middleware

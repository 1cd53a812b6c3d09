#pragma once
// The request logger, first step of the global chain: a new trace id per request (in the
// request's Ctx and the "X-Trace-Id" reply header), and one access entry per request.
#include <string>

#include "platform/http/context.hpp"

namespace tamrel::middleware {

// 32 lower-case hexadecimal characters from 16 random bytes; when the random source fails,
// the current time in nanoseconds in lower-case hexadecimal.
std::string NewTraceID();

// The step. After the rest of the chain it writes "HTTP request" with "method", "path",
// "status", "cost" (seconds), "client_ip" and "user_agent" through the request logger,
// at error for 5xx, warning for 4xx and info otherwise; paths under "/assets/" write none.
http::Step RequestLogger();

}  // namespace tamrel::middleware

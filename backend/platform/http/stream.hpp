#pragma once
// What a streamed reply (Context::BeginStream) may meet beyond the client going away.
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::http {

// Thrown by Context::StreamWrite (or, on a transport that refuses before anything is
// read, by Context::BeginStream) when a reply too long to go out whole finds no place for
// a stream now (its signed-in user holds its share, or every place is taken). Nothing has
// gone out; the caller answers that the server is busy instead.
inline const ErrorKind kErrStreamsBusy{"http: too many streamed replies"};

// The request-store key (a std::string) under which a streamed reply that its producer
// could not finish after pieces went out keeps the error's text; its status is then 500.
inline constexpr std::string_view kStreamErrorKey = "http.stream_error";

}  // namespace tamrel::http

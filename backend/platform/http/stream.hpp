#pragma once
// What a streamed reply (Context::BeginStream) may meet beyond the client going away.
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::http {

// Thrown by Context::StreamWrite when a reply too long to go out whole finds no place for
// a stream in time (its signed-in user waits for its share already, or every place stayed
// taken until the request's wait ran out). Nothing has gone out; the caller answers that
// the server is busy instead.
inline const ErrorKind kErrStreamsBusy{"http: too many streamed replies"};

// Thrown by Context::StreamWrite and Context::Checkpoint when the session the request was
// let in under ended while its reply waited for a place or was still gathered
// (Context::SetStreamCheck). Nothing has gone out; the caller answers as its session gate
// answers an ended session.
inline const ErrorKind kErrSessionEnded{"http: session ended"};

// The request-store key (a std::string) under which a streamed reply that its producer
// could not finish after pieces went out keeps the error's text; its status is then 500.
inline constexpr std::string_view kStreamErrorKey = "http.stream_error";

}  // namespace tamrel::http

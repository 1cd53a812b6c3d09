#pragma once
// What a streamed reply (Context::BeginStream) may meet beyond the client going away.
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::http {

// Thrown by Context::BeginStream when the transport has no place for another streamed
// reply now (of this signed-in user, or in all). Nothing changed and nothing was read;
// the caller answers "too many requests" instead.
inline const ErrorKind kErrStreamsBusy{"http: too many streamed replies"};

// The request-store key (a std::string) under which a streamed reply that its producer
// could not finish after pieces went out keeps the error's text; its status is then 500.
inline constexpr std::string_view kStreamErrorKey = "http.stream_error";

}  // namespace tamrel::http

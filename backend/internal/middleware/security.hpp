#pragma once
#include "platform/http/context.hpp"

namespace tamrel::middleware {

// Sets "X-Content-Type-Options: nosniff", "X-Frame-Options: SAMEORIGIN" and
// "Referrer-Policy: strict-origin-when-cross-origin", replacing earlier values.
http::Step SecurityHeaders();

}  // namespace tamrel::middleware

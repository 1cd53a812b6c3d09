#pragma once
// Cross-origin handling for the configured origins only. An "Origin" equal (byte for
// byte) to an allowed origin gets "Access-Control-Allow-Origin" (that origin), "Vary:
// Origin", the allowed methods and headers; an OPTIONS request from it is answered 204 at
// once (the preflight). Nothing else is ever sent: no credentials, no max-age, no exposed
// headers.
#include <string>
#include <vector>

#include "platform/http/context.hpp"

namespace tamrel::middleware {

// Each entry trimmed of surrounding white space, then of trailing "/"; empty ones dropped.
std::vector<std::string> NormalizeOrigins(const std::vector<std::string>& origins);

http::Step CORS(const std::vector<std::string>& origins);

}  // namespace tamrel::middleware

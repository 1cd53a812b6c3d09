/*
 * Puts three fixed headers on the reply before later steps run, so replies that end early or fail
 * can still carry them.
 */
#include "internal/middleware/security.hpp"

namespace tamrel::middleware {

http::Step SecurityHeaders() {
  return http::Step{"SecurityHeaders", [](http::Context& c) {
                      c.SetHeader("X-Content-Type-Options", "nosniff");
                      c.SetHeader("X-Frame-Options", "SAMEORIGIN");
                      c.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
                    }};
}

}  // namespace tamrel::middleware

#pragma once
#include "platform/http/context.hpp"

namespace tamrel::handler {

// GET "/health": the bare object {"service":"tamrel","status":"ok","version":<build>},
// no login, no database.
void Health(http::Context& c);

}  // namespace tamrel::handler

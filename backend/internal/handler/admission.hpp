#pragma once
// How a request of the router waits for the server's workers (http::ServerOptions::admit).
#include <functional>
#include <string_view>

#include "internal/usecase/authn/authn.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace tamrel::handler {

// The health check and the client's files (the stored uploads, and every path outside
// "/api/" that no route claims) are express: they never wait for the workers. Every other
// request waits in the queue of the user whose bearer token it carries, when the token's
// signature checks (nothing of the database is read), else in that of its client address
// (through the router's trusted proxies): a forged token earns no more than its address.
// A request of a gated route with such a token carries the check of its session
// (http::Admission::session), so that whatever it waits for ends when its session ends.
std::function<http::Admission(const http::Request&, std::string_view)> NewAdmission(
    const http::Router& router, authn::UseCase& auth);

}  // namespace tamrel::handler

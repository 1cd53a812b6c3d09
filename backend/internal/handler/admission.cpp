#include "internal/handler/admission.hpp"

#include <string>

namespace tamrel::handler {
namespace {

constexpr std::string_view kBearer = "Bearer ";

bool Express(const http::Router& router, const http::Request& req, std::string_view path) {
  http::Router::Match m = router.Lookup(req.method, path);
  if (m.route != nullptr) return m.route->path == "/health" || m.route->path == "/uploads/*filepath";
  return path.substr(0, 5) != "/api/";
}

}  // namespace

std::function<http::Admission(const http::Request&, std::string_view)> NewAdmission(
    const http::Router& router, const authn::UseCase& auth) {
  return [&router, &auth](const http::Request& req, std::string_view path) {
    http::Admission a;
    a.express = Express(router, req, path);
    std::string_view header = req.headers.Get("Authorization");
    if (header.substr(0, kBearer.size()) == kBearer) {
      if (std::optional<uint64_t> user = auth.SignedUser(header.substr(kBearer.size()))) {
        a.key = "user " + std::to_string(*user);
        return a;
      }
    }
    a.key = "addr " + http::ClientAddress(req.remote_ip, req.headers, router.trusted_proxies());
    return a;
  };
}

}  // namespace tamrel::handler

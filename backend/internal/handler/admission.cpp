/*
 * Decides for each request whether it skips the wait for workers, whose queue it joins, and
 * whether its wait is tied to a session. The function from NewAdmission looks the path up in the
 * router, then tries the bearer token, then falls back to the client address. Session answers are
 * cached in one SessionChecks object shared by all requests of that function.
 */
#include "internal/handler/admission.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/middleware/auth.hpp"

namespace tamrel::handler {
namespace {

constexpr std::string_view kBearer = "Bearer ";

bool Express(const http::Router& router, const http::Request& req, std::string_view path) {
  http::Router::Match m = router.Lookup(req.method, path);
  if (m.route != nullptr) return m.route->path == "/health" || m.route->path == "/uploads/*filepath";
  // With no route matched, "/api/v1/nothing" has to queue while "/assets/app.js" is express.
  return path.substr(0, 5) != "/api/";
}

bool Gated(const http::Router& router, const http::Request& req, std::string_view path) {
  http::Router::Match m = router.Lookup(req.method, path);
  if (m.route == nullptr) return false;
  // A route counts as gated by the name of a step, so renaming the "Auth" step would silently drop
  // the session check from waiting requests.
  const auto& steps = m.route->steps;
  return std::find(steps.begin(), steps.end(), "Auth") != steps.end();
}

// Whether the sessions of tokens still hold, each answer kept for a moment: the many
// requests of one token that wait at once ask it every half second each.
class SessionChecks {
 public:
  explicit SessionChecks(authn::UseCase& auth) : auth_(auth) {}

  bool Holds(const std::string& token) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = answers_.find(token);
      if (it != answers_.end() && now - it->second.at < kKeep) return it->second.holds;
    }
    // The lock is not held during the validation, so a slow check does not hold up other tokens.
    // Two threads may therefore validate the same token at once; the later one simply overwrites
    // the answer.
    bool holds = true;
    try {
      auth_.ValidateSession(Ctx::Background(), token);
    } catch (const std::exception& e) {
      if (!errors::Is(e, middleware::kErrSessionInvalid)) throw;  // a failing check ends nothing
      holds = false;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Bounds the memory by dropping everything at 4096 tokens; the only cost is that tokens still
    // in use are validated again.
    if (answers_.size() >= kMostKept) answers_.clear();
    // The time was taken before the validation, so a slow check uses up part of its own 250 ms.
    answers_[token] = Answer{now, holds};
    return holds;
  }

 private:
  static constexpr auto kKeep = std::chrono::milliseconds(250);
  static constexpr size_t kMostKept = 4096;
  struct Answer {
    std::chrono::steady_clock::time_point at;
    bool holds = true;
  };
  authn::UseCase& auth_;
  std::mutex mu_;
  std::unordered_map<std::string, Answer> answers_;
};

}  // namespace

std::function<http::Admission(const http::Request&, std::string_view)> NewAdmission(
    const http::Router& router, authn::UseCase& auth) {
  auto checks = std::make_shared<SessionChecks>(auth);
  // Router and auth are held by reference and must outlive the returned function; its copies share
  // the one cache through the shared pointer.
  return [&router, &auth, checks](const http::Request& req, std::string_view path) {
    http::Admission a;
    a.express = Express(router, req, path);
    std::string_view header = req.headers.Get("Authorization");
    if (header.substr(0, kBearer.size()) == kBearer) {
      std::string_view token = header.substr(kBearer.size());
      if (std::optional<uint64_t> user = auth.SignedUser(token)) {
        a.key = "user " + std::to_string(*user);
        // Behind the session gate every wait of the request ends with its session.
        if (!a.express && Gated(router, req, path)) {
          // The token is copied because the view points into the request's headers, while this
          // check may be called later.
          a.session = [checks, t = std::string(token)] { return checks->Holds(t); };
        }
        return a;
      }
    }
    a.key = "addr " + http::ClientAddress(req.remote_ip, req.headers, router.trusted_proxies());
    return a;
  };
}

}  // namespace tamrel::handler

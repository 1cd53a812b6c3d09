#pragma once
// The router: one tree of routes per method, route groups with their own steps, gates on
// single routes, a global chain that runs ahead of every route and of the handler for
// unmatched requests, and trailing-slash redirects answered before any step runs.
//
// Patterns are split at "/": a literal segment matches exactly, ":name" matches one
// non-empty segment, "*name" (last) matches the rest of the path with its leading "/".
// At one position a literal beats a parameter, and a parameter beats a catch-all; when
// the preferred branch fails further down, the next one is tried. Matching uses the
// decoded path. A method without a route for the path is no route at all (no 405).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/clientip.hpp"
#include "platform/http/context.hpp"

namespace tamrel::http {

// Bodies a route that reads none may still carry (and what unmatched requests may carry).
inline constexpr uint64_t kSmallBodyLimit = 64 * 1024;

struct RouteOptions {
  // The byte limit of the request body; std::nullopt means no limit (large bodies are
  // spooled to a temporary file). Over the limit the handler sees body_too_large(). A
  // route that reads no body keeps the small default; GET and HEAD routes never take
  // more than it, whatever they declare.
  std::optional<uint64_t> body_limit = kSmallBodyLimit;
};

// What a request target may hold, checked before any route is looked up: a target beyond
// either bound reaches no route and no step but those of the global chain, and then the
// refusal given for it (which answers). A bound of 0 is none.
struct TargetLimits {
  size_t max_target_bytes = 0;
  size_t max_query_params = 0;  // as Context::QueryParamCount counts them
  HandlerFunc too_long;         // a target of more than max_target_bytes
  HandlerFunc too_many;         // a query of more than max_query_params parameters
};

struct RouteInfo {
  std::string method;
  std::string path;                 // the full pattern
  std::vector<std::string> steps;   // group steps, route gates, operation (no global steps)
  std::optional<uint64_t> body_limit;
};

class Router;

// A prefix with its own steps. Groups are light values; Use affects the routes that are
// registered through this value afterwards.
class Group {
 public:
  Group(Router* router, std::string prefix, std::vector<Step> steps)
      : router_(router), prefix_(std::move(prefix)), steps_(std::move(steps)) {}

  Group Sub(std::string_view prefix, std::vector<Step> steps = {}) const;
  void Use(Step step) { steps_.push_back(std::move(step)); }
  // Registers `steps` (gates, then the operation) for `method` and prefix + `path`.
  // Throws tamrel::Error for a duplicate or malformed pattern.
  void Handle(std::string_view method, std::string_view path, std::vector<Step> steps,
              RouteOptions opts = {}) const;
  void GET(std::string_view path, std::vector<Step> steps, RouteOptions opts = {}) const {
    Handle("GET", path, std::move(steps), opts);
  }
  void POST(std::string_view path, std::vector<Step> steps, RouteOptions opts = {}) const {
    Handle("POST", path, std::move(steps), opts);
  }
  void PUT(std::string_view path, std::vector<Step> steps, RouteOptions opts = {}) const {
    Handle("PUT", path, std::move(steps), opts);
  }
  void PATCH(std::string_view path, std::vector<Step> steps, RouteOptions opts = {}) const {
    Handle("PATCH", path, std::move(steps), opts);
  }
  void DELETE(std::string_view path, std::vector<Step> steps, RouteOptions opts = {}) const {
    Handle("DELETE", path, std::move(steps), opts);
  }

  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Step> steps_;
};

class Router : public Handler {
 public:
  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a step to the global chain.
  void Use(Step step);
  // The root group, and a group under `prefix` with `steps`.
  Group Root() { return Group(this, "", {}); }
  Group Prefix(std::string_view prefix, std::vector<Step> steps = {}) {
    return Group(this, std::string(prefix), std::move(steps));
  }
  // Registers a route on the root; see Group::Handle.
  void Handle(std::string_view method, std::string_view path, std::vector<Step> steps,
              RouteOptions opts = {});
  // The steps for requests that match no route (behind the global chain).
  void NoRoute(std::vector<Step> steps);
  // Puts `step` right before the last step (the operation) of every route registered so
  // far that `which` picks, behind all of its gates. It is the transport's concern, not a
  // gate: the routes' lists of steps (RouteInfo::steps) do not show it.
  void InsertBeforeOperation(const std::function<bool(const RouteInfo&)>& which, const Step& step);
  // The bounds of request targets (none by default).
  void LimitTargets(TargetLimits limits);
  // The steps that answer a request the server refuses for having waited too long for a
  // worker (behind the global chain, so that it is logged like any other); without them
  // it gets a plain 429.
  void Busy(std::vector<Step> steps) { busy_ = std::move(steps); }
  // The steps (behind the global chain) that answer a request whose session ended while it
  // waited for a worker (Handler::ServeEnded).
  void SessionEnded(std::vector<Step> steps) { ended_ = std::move(steps); }

  // The trusted proxies of the client-address function (none by default).
  void SetTrustedProxies(std::vector<IPRange> ranges) { trusted_ = std::move(ranges); }
  const std::vector<IPRange>& trusted_proxies() const { return trusted_; }
  std::string ClientIP(const Context& c) const;

  // Every route in registration order, and the names of the global steps.
  std::vector<RouteInfo> Routes() const;
  std::vector<std::string> GlobalSteps() const;

  // The route that `method` and the decoded `path` reach: its pattern and parameters.
  struct Match {
    const RouteInfo* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };
  Match Lookup(std::string_view method, std::string_view path) const;

  // Unmatched requests may carry small bodies; larger ones close the connection.
  static constexpr uint64_t kUnmatchedBodyLimit = kSmallBodyLimit;

  std::optional<uint64_t> BodyLimit(std::string_view method, std::string_view path) const override;
  // True when one of the route's steps refuses these headers (Step::refuses_on_headers).
  bool RefusesOnHeaders(std::string_view method, std::string_view path,
                        const Headers& headers) const override;
  void Serve(Context& c) const override;
  void ServeBusy(Context& c) const override;
  void ServeEnded(Context& c) const override;

 private:
  // Serves `c` through the global chain and `steps` instead of its route.
  void ServeInstead(Context& c, const std::vector<Step>& steps) const;
  struct Node;
  struct Route;
  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;

  std::vector<Step> global_;
  std::vector<Step> no_route_;
  TargetLimits limits_;
  std::vector<Step> too_long_, too_many_;
  std::vector<Step> busy_;
  std::vector<Step> ended_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // per method
  std::vector<IPRange> trusted_;
};

}  // namespace tamrel::http

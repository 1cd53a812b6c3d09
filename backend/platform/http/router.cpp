/*
 * Stores routes as one tree of path segments per method and runs each request through a chain of
 * steps. Registration walks or grows the tree and hangs the route on its last node; Find walks the
 * same tree for serving, for lookups and for the questions put before a body is read. Serve checks
 * the target's bounds, then finds the route, redirects a trailing-slash variant or falls back to
 * the no-route steps. It hands the context pointers to the router's own step vectors, so these
 * must stay unchanged while a request runs.
 */
#include "platform/http/router.hpp"

#include <map>

namespace tamrel::http {

// Held through unique_ptr in routes_, so the raw pointers in the tree stay valid when that vector
// grows.
struct Router::Route {
  RouteInfo info;
  std::vector<Step> steps;
};

// One position in a path. `route` is the pattern that ends here, while `catch_all` takes whatever
// follows. There is a single parameter child, so patterns sharing this position must agree on the
// parameter's name.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  const Route* catch_all = nullptr;
  std::string catch_all_name;
  const Route* route = nullptr;
};

namespace {

// The segments of a path after its leading "/": "/" gives {""}, "/a/" gives {"a", ""}.
std::vector<std::string_view> Segments(std::string_view path) {
  // The results are views into `path`, which must outlive them and begin with "/"; Matcher::Match
  // also computes offsets from their addresses.
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  // An empty side adds no slash: "/api" with "" stays "/api", which is a different route from
  // "/api/".
  if (prefix.empty()) return std::string(path);
  if (path.empty()) return std::string(prefix);
  std::string out(prefix);
  if (out.back() == '/' && path.front() == '/') out.pop_back();
  if (out.back() != '/' && path.front() != '/') out.push_back('/');
  out += path;
  return out;
}

// Escapes a decoded path for a Location header: unreserved characters and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that the shift below gives an index from 0 to 15: 0xE6 becomes
  // "%E6". "?", "#" and "%" are escaped too, since in a decoded path they are plain characters.
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Group Group::Sub(std::string_view prefix, std::vector<Step> steps) const {
  // The steps are copied, so a later Use on the parent does not reach this group.
  std::vector<Step> all = steps_;
  for (auto& s : steps) all.push_back(std::move(s));
  return Group(router_, JoinPath(prefix_, prefix), std::move(all));
}

void Router::InsertBeforeOperation(const std::function<bool(const RouteInfo&)>& which, const Step& step) {
  for (auto& r : routes_) {
    if (!which(r->info)) continue;
    // Handle refuses an empty list, so there is a last step to insert before. With repeated calls
    // the latest step ends up nearest to the operation.
    r->steps.insert(r->steps.end() - 1, step);
  }
}

void Group::Handle(std::string_view method, std::string_view path, std::vector<Step> steps,
                   RouteOptions opts) const {
  std::vector<Step> all = steps_;
  for (auto& s : steps) all.push_back(std::move(s));
  router_->Handle(method, JoinPath(prefix_, path), std::move(all), opts);
}

Router::Router() = default;
Router::~Router() = default;

void Router::Use(Step step) { global_.push_back(std::move(step)); }

void Router::NoRoute(std::vector<Step> steps) { no_route_ = std::move(steps); }

void Router::LimitTargets(TargetLimits limits) {
  auto status = [](int code) { return [code](Context& c) { c.SetStatus(code); }; };
  // The handlers are copied out before `limits` is moved below; one left unset becomes a step that
  // only sets the status.
  too_long_ = {Step{"TargetTooLong", limits.too_long ? limits.too_long : status(414)}};
  too_many_ = {Step{"TooManyQueryParams", limits.too_many ? limits.too_many : status(400)}};
  limits_ = std::move(limits);
}

void Router::Handle(std::string_view method, std::string_view path, std::vector<Step> steps,
                    RouteOptions opts) {
  std::string where = std::string(method) + " " + std::string(path);
  if (method.empty()) throw Error("http: route without method: " + where);
  if (path.empty() || path.front() != '/') throw Error("http: route path must begin with '/': " + where);
  if (steps.empty()) throw Error("http: route without handler: " + where);

  auto route = std::make_unique<Route>();
  route->info.method = std::string(method);
  route->info.path = std::string(path);
  route->info.body_limit = opts.body_limit;
  if (method == "GET" || method == "HEAD") {
    // These never carry a meaningful body.
    if (!route->info.body_limit || *route->info.body_limit > kSmallBodyLimit) {
      route->info.body_limit = kSmallBodyLimit;
    }
  }
  // The names have to be taken before the steps are moved away on the next line.
  for (const auto& s : steps) route->info.steps.push_back(s.name);
  route->steps = std::move(steps);

  Node* node = nullptr;
  for (auto& t : trees_) {
    if (t.first == method) node = t.second.get();
  }
  if (node == nullptr) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    node = trees_.back().second.get();
  }
  auto segs = Segments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw Error("http: parameter without name: " + where);
      if (node->param == nullptr) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        // "/a/:id" followed by "/a/:name/x" is refused here, because both would use the same child
        // node under two names.
        throw Error("http: parameter :" + name + " conflicts with :" + node->param_name + ": " + where);
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) throw Error("http: catch-all must end the path: " + where);
      if (seg.size() == 1) throw Error("http: catch-all without name: " + where);
      if (node->catch_all != nullptr) throw Error("http: duplicate route: " + where);
      // The address stays good after the move into routes_, which transfers ownership but leaves
      // the object in place.
      node->catch_all = route.get();
      node->catch_all_name = std::string(seg.substr(1));
      routes_.push_back(std::move(route));
      return;
    } else {
      // A trailing slash gives an empty last segment, stored as the literal "". That keeps "/a"
      // and "/a/" apart as two routes.
      auto it = node->literal.find(seg);
      if (it == node->literal.end()) {
        it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  if (node->route != nullptr) throw Error("http: duplicate route: " + where);
  node->route = route.get();
  routes_.push_back(std::move(route));
}

namespace {

// Depth-first search with backtracking over one tree. It is a template because Router's Node and
// Route are private and cannot be named here; Find, a member, supplies them. `params` may be null
// when the caller wants only the route.
struct Matcher {
  std::string_view path;
  const std::vector<std::string_view>& segs;
  std::vector<std::pair<std::string, std::string>>* params;

  template <typename NodeT, typename RouteT>
  const RouteT* Match(const NodeT* node, size_t i) const {
    if (i == segs.size()) return node->route;
    std::string_view seg = segs[i];
    auto it = node->literal.find(seg);
    if (it != node->literal.end()) {
      if (const RouteT* r = Match<NodeT, RouteT>(it->second.get(), i + 1)) return r;
    }
    if (node->param != nullptr && !seg.empty()) {
      size_t mark = params != nullptr ? params->size() : 0;
      if (params != nullptr) params->emplace_back(node->param_name, std::string(seg));
      if (const RouteT* r = Match<NodeT, RouteT>(node->param.get(), i + 1)) return r;
      if (params != nullptr) params->resize(mark);
    }
    if (node->catch_all != nullptr) {
      size_t offset = static_cast<size_t>(seg.data() - path.data());
      if (params != nullptr) {
        // One byte before the segment is its slash: for "/files/a/b" the offset is 7, and the text
        // from 6 on is "/a/b".
        params->emplace_back(node->catch_all_name, std::string(path.substr(offset - 1)));
      }
      return node->catch_all;
    }
    return nullptr;
  }
};

}  // namespace

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  auto segs = Segments(path);
  auto in_tree = [&](std::string_view m) -> const Route* {
    const Node* root = nullptr;
    for (const auto& t : trees_) {
      if (t.first == m) root = t.second.get();
    }
    if (root == nullptr) return nullptr;
    if (params != nullptr) params->clear();
    Matcher matcher{path, segs, params};
    return matcher.Match<Node, Route>(root, 0);
  };
  const Route* r = in_tree(method);
  // HEAD is GET without the body (the transport leaves it out): a path without a HEAD
  // route of its own answers as its GET route would.
  if (r == nullptr && method == "HEAD") r = in_tree("GET");
  return r;
}

Router::Match Router::Lookup(std::string_view method, std::string_view path) const {
  Match m;
  const Route* r = Find(method, path, &m.params);
  if (r == nullptr) {
    m.params.clear();
    return m;
  }
  // Points into the router's own route, so the result must not outlive the router.
  m.route = &r->info;
  return m;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r->info);
  return out;
}

std::vector<std::string> Router::GlobalSteps() const {
  std::vector<std::string> out;
  for (const auto& s : global_) out.push_back(s.name);
  return out;
}

std::string Router::ClientIP(const Context& c) const {
  return ClientAddress(c.remote_ip(), c.headers(), trusted_);
}

std::optional<uint64_t> Router::BodyLimit(std::string_view method, std::string_view path) const {
  const Route* r = Find(method, path, nullptr);
  // A path that Serve would redirect for its trailing slash counts as unmatched here, because only
  // the exact path is looked up.
  if (r == nullptr) return kUnmatchedBodyLimit;
  return r->info.body_limit;
}

bool Router::RefusesOnHeaders(std::string_view method, std::string_view path,
                              const Headers& headers) const {
  const Route* r = Find(method, path, nullptr);
  if (r == nullptr) return false;
  // Global steps are not asked, only the route's own.
  for (const auto& s : r->steps) {
    if (s.refuses_on_headers && s.refuses_on_headers(headers)) return true;
  }
  return false;
}

void Router::Serve(Context& c) const {
  c.router_ = this;
  c.params_.clear();
  // Before anything reads the path or the query: neither is looked at beyond its bounds.
  const std::vector<Step>* refusal = nullptr;
  // A target exactly at the bound passes. The parameters are counted only when the length is
  // within its bound.
  if (limits_.max_target_bytes > 0 && c.target().size() > limits_.max_target_bytes) {
    refusal = &too_long_;
  } else if (limits_.max_query_params > 0 &&
             c.QueryParamCount() > limits_.max_query_params) {
    refusal = &too_many_;
  }
  if (refusal != nullptr) {
    c.route_.clear();
    c.chain_a_ = &global_;
    c.chain_b_ = refusal;
    // The largest size_t value; adding one wraps to 0, the start of the chain.
    c.index_ = static_cast<size_t>(-1);
    c.Next();
    return;
  }
  const Route* r = Find(c.method(), c.path(), &c.params_);
  if (r == nullptr) {
    c.params_.clear();
    const std::string& p = c.path();
    // A path that differs from a route only by a trailing slash is redirected to the
    // route's form, before any step runs. Paths beginning with "//" are never redirected,
    // since "//host" would name another site.
    if (c.method() != "CONNECT" && p.size() > 1 && p[0] == '/' && p[1] != '/') {
      // "/a/" is tried as "/a", and "/a" as "/a/". The root "/" is left out above, as its other
      // form would be empty.
      std::string alt = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
      if (Find(c.method(), alt, nullptr) != nullptr) {
        std::string location = EscapePath(alt);
        if (!c.raw_query().empty()) location += "?" + c.raw_query();
        // Clients may turn a redirected POST into a GET on 301; 307 makes them repeat the same
        // method and body.
        c.res_.status = c.method() == "GET" || c.method() == "HEAD" ? 301 : 307;
        c.res_.headers.Set("Location", location);
        c.written_ = true;
        return;
      }
    }
    c.route_.clear();
    c.chain_a_ = &global_;
    c.chain_b_ = &no_route_;
  } else {
    c.route_ = r->info.path;
    c.chain_a_ = &global_;
    c.chain_b_ = &r->steps;
  }
  c.index_ = static_cast<size_t>(-1);
  c.Next();
}

void Router::ServeBusy(Context& c) const {
  if (busy_.empty()) {
    // Without steps of its own the router leaves the answer to the base class, and the global
    // chain does not run.
    Handler::ServeBusy(c);
    return;
  }
  ServeInstead(c, busy_);
}

void Router::ServeEnded(Context& c) const {
  if (ended_.empty()) {
    Handler::ServeEnded(c);
    return;
  }
  ServeInstead(c, ended_);
}

void Router::ServeInstead(Context& c, const std::vector<Step>& steps) const {
  c.router_ = this;
  // No route is looked up here, so the global steps see an empty pattern and no parameters, as
  // they do for a refused target.
  c.params_.clear();
  c.route_.clear();
  c.chain_a_ = &global_;
  c.chain_b_ = &steps;
  c.index_ = static_cast<size_t>(-1);
  c.Next();
}

}  // namespace tamrel::http

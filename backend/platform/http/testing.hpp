/*
 * Builds a Request from a plain Call, runs the handler on a Context made from it and copies the
 * outcome into a Result, which stays valid after the Context is gone. Get is a shorthand for a
 * bodiless GET that goes through Do.
 */
#pragma once
// Driving a Handler in-process, without sockets: for tests of routers, middleware and
// handlers. The reply's streamed body is read out into `body`.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/context.hpp"

namespace tamrel::http::testing {

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_ip = "192.0.2.10";
  bool body_too_large = false;
};

struct Result {
  int status = 0;
  Headers headers;
  std::string body;
  std::string route;  // the matched pattern
};

inline Result Do(const Handler& h, const Call& call) {
  Request req;
  req.method = call.method;
  req.target = call.target;
  for (const auto& [k, v] : call.headers) req.headers.Add(k, v);
  req.remote_ip = call.remote_ip;
  req.remote_port = 40000;
  req.body = Body(call.body);
  req.body_too_large = call.body_too_large;
  // An empty body leaves the length unset, so the request looks like one sent without
  // Content-Length.
  if (!call.body.empty()) req.content_length = call.body.size();
  Context c(std::move(req));
  h.Serve(c);
  Result r;
  r.status = c.status();
  r.headers = c.response().headers;
  r.route = c.route();
  // A reply has either a stream or fixed bytes. The stream is drained while the Context that holds
  // it is still alive; a read of 0 bytes is its end.
  if (c.response().stream) {
    char buf[65536];
    for (;;) {
      size_t n = c.response().stream->Read(buf, sizeof buf);
      if (n == 0) break;
      r.body.append(buf, n);
    }
  } else {
    r.body = c.response().body;
  }
  return r;
}

inline Result Get(const Handler& h, std::string target,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  Call c;
  c.target = std::move(target);
  c.headers = std::move(headers);
  return Do(h, c);
}

}  // namespace tamrel::http::testing

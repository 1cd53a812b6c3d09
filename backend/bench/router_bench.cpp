// In-process cost of one request through the router: the system's router (global chain
// with access entry, trace id, security headers, CORS) against a bare route.
#include <benchmark/benchmark.h>

#include "internal/config/config.hpp"
#include "internal/handler/health.hpp"
#include "internal/handler/router.hpp"
#include "internal/logger/logger.hpp"
#include "platform/http/router.hpp"

namespace {

using namespace tamrel;

// Both benchmarks build the request and context inside the timed loop, so each figure includes
// that equal setup cost and the difference between them comes from the router.
void Serve(benchmark::State& state, const http::Router& r, const char* target) {
  for (auto _ : state) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    req.headers.Add("Host", "localhost");
    req.headers.Add("User-Agent", "bench");
    req.remote_ip = "127.0.0.1";
    http::Context c(std::move(req));
    r.Serve(c);
    benchmark::DoNotOptimize(c.response().body.data());
  }
}

void BM_SystemRouter(benchmark::State& state, const char* target) {
  // Log lines are still produced and handed over but written nowhere, which keeps output speed out
  // of the measurement.
  logger::SetSink([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  config::Config cfg;
  cfg.server.trusted_proxies = {"127.0.0.0/8", "::1/128"};
  auto r = handler::NewRouter(cfg, handler::RouterDeps{});
  Serve(state, *r, target);
  // Resetting here keeps this sink from staying set for the next benchmark.
  logger::SetSink(nullptr);
}

void BM_BareRoute(benchmark::State& state) {
  http::Router r;
  r.Handle("GET", "/health", {{"Health", handler::Health}});
  Serve(state, r, "/health");
}

BENCHMARK_CAPTURE(BM_SystemRouter, health, "/health");
BENCHMARK_CAPTURE(BM_SystemRouter, api_404, "/api/v1/nope");
BENCHMARK(BM_BareRoute);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// The request context, passed explicitly as the first argument of use-case operations
// and database calls, so that the statement logger and time-outs see the request.
// Background work makes its own with Ctx::Background().
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tamrel {

struct Ctx {
  std::string trace_id;             // empty outside a request
  uint64_t user_id = 0;             // 0 before the session gate
  std::optional<uint64_t> org_id;   // the current organisation, when resolved
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Set by the transport for a request. Long work calls Checkpoint() between its batches:
  // it throws when the request's client has gone (so abandoned work stops), and gives the
  // thread to requests that wait for one before it goes on.
  std::function<void()> checkpoint;

  static Ctx Background() { return Ctx{}; }
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline; }
  void Checkpoint() const {
    if (checkpoint) checkpoint();
  }
};

}  // namespace tamrel

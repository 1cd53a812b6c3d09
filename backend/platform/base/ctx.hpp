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
  // Set by the transport for a request. `heavy_turn(true)` waits for one of the few turns
  // of heavy work (a long statement that no checkpoint can break into, such as the one
  // that takes a long list's ids), in the request's turn among the others that wait, so
  // that such work never holds every thread; it throws when no turn came free by the
  // request's deadline. `heavy_turn(false)` gives the turn back. See HeavyTurn.
  std::function<void(bool)> heavy_turn;

  static Ctx Background() { return Ctx{}; }
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline; }
  void Checkpoint() const {
    if (checkpoint) checkpoint();
  }
};

// A turn of heavy work for the request of `ctx`, held for the object's life (nothing to
// wait for outside a request).
class HeavyTurn {
 public:
  explicit HeavyTurn(const Ctx& ctx) : ctx_(ctx) {
    if (!ctx_.heavy_turn) return;
    ctx_.heavy_turn(true);
    held_ = true;
  }
  ~HeavyTurn() {
    if (held_) ctx_.heavy_turn(false);
  }
  HeavyTurn(const HeavyTurn&) = delete;
  HeavyTurn& operator=(const HeavyTurn&) = delete;

 private:
  const Ctx& ctx_;
  bool held_ = false;
};

}  // namespace tamrel

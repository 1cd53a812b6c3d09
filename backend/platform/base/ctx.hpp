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
  // For a statement that may give up early (a cheap try before costlier work): one still
  // running then is interrupted where the store allows (SQLite) and fails with
  // sql::kErrBudgetSpent, an expected end that is not logged as a failure.
  std::chrono::steady_clock::time_point budget = std::chrono::steady_clock::time_point::max();
  // Set by the transport for a request. Long work calls Checkpoint() between its batches:
  // it throws when the request's client has gone (so abandoned work stops), and gives the
  // thread to requests that wait for one before it goes on.
  std::function<void()> checkpoint;
  // Set by the transport for a request: the turns of heavy work (long CPU work such as a
  // report generation, an import, an export or the statement that takes a long list's
  // ids), of which only a few run at a time, so that such work never holds every thread.
  // kTake waits for a turn in the request's turn among the others that wait (holding no
  // thread); it throws when none came free by the request's deadline. kGive gives it
  // back. kTakeLong is kTake for a long handler, which may wait longer for its turn (its
  // user waits for long work anyway). Turns nest: only the outermost take and give count.
  // kPause gives a held turn
  // back for a wait that uses no CPU (for the client to take more of a reply), kResume
  // takes it again (waiting as long as it must: the request is under way). See HeavyTurn.
  enum class Heavy { kTake, kTakeLong, kGive, kPause, kResume };
  std::function<void(Heavy)> heavy_turn;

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
  // `long_handler`: the turn of a whole long handler, which may wait longer for it.
  explicit HeavyTurn(const Ctx& ctx, bool long_handler = false) : ctx_(ctx) {
    if (!ctx_.heavy_turn) return;
    ctx_.heavy_turn(long_handler ? Ctx::Heavy::kTakeLong : Ctx::Heavy::kTake);
    held_ = true;
  }
  ~HeavyTurn() {
    if (held_) ctx_.heavy_turn(Ctx::Heavy::kGive);
  }
  HeavyTurn(const HeavyTurn&) = delete;
  HeavyTurn& operator=(const HeavyTurn&) = delete;

 private:
  const Ctx& ctx_;
  bool held_ = false;
};

// Gives the request's turn of heavy work (if it holds one) back for the object's life: a
// wait that uses no CPU.
class HeavyPause {
 public:
  explicit HeavyPause(const Ctx& ctx) : ctx_(ctx) {
    if (ctx_.heavy_turn) ctx_.heavy_turn(Ctx::Heavy::kPause);
  }
  ~HeavyPause() {
    if (ctx_.heavy_turn) ctx_.heavy_turn(Ctx::Heavy::kResume);
  }
  HeavyPause(const HeavyPause&) = delete;
  HeavyPause& operator=(const HeavyPause&) = delete;

 private:
  const Ctx& ctx_;
};

}  // namespace tamrel

#pragma once
// The owners of the codes that long transactions draw ahead and hold in code_locks
// (ucbase::CodeBlock, coderulecrud::CodeBlock). A reservation names its owner, one block
// of one process; the owner's own row says until when, on the database's clock, the
// block counts as running, and a thread of the block moves that time on while the block
// is in use. A block whose process ended without releasing its codes (killed, crashed,
// cut from the database) stops doing so: once its time has passed, every drawer counts
// its codes as free, and the next block drawn removes them. A block that still runs, in
// this process or another one on the same database, keeps them.
//
//   ReservationOwner owner(db);
//   db.Transaction(ctx, [&](sql::Tx& tx) {
//     CodeLock held{name, owner.Take(ctx, tx)};  // writes the owner's row in tx
//     orm::Create(ctx, tx, held);
//   });
//   ...
//   owner.End(ctx);  // removes its reservations and its row; also the destructor's
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/code_rule.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {

// How long an owner counts as running after it last moved its time on, and how often a
// running owner does so: a process held up for minutes (a database that answers slowly)
// keeps its codes, one that ended frees them within minutes.
inline constexpr std::chrono::seconds kReservationLapse{300};
inline constexpr std::chrono::seconds kReservationRenewal{30};

class ReservationOwner {
 public:
  explicit ReservationOwner(sql::DB& db,
                            std::chrono::steady_clock::duration renew_every = kReservationRenewal);
  ~ReservationOwner();  // End; a failure is only logged
  ReservationOwner(const ReservationOwner&) = delete;
  ReservationOwner& operator=(const ReservationOwner&) = delete;

  // The owner's name for the reservations written in `tx`, with the owner's row written
  // (or its time moved on) in that same transaction; from the first call on, the owner's
  // time is moved on every `renew_every` until End.
  const std::string& Take(const Ctx& ctx, sql::Executor& tx);
  // Moves the owner's time on now; false when its row is gone (it was taken for ended).
  bool Renew(const Ctx& ctx);
  // Stops moving the time on and removes the owner's reservations and row.
  void End(const Ctx& ctx);
  const std::string& name() const { return name_; }

 private:
  void RenewEvery(std::chrono::steady_clock::duration every);

  sql::DB& db_;
  const std::string name_;
  const std::chrono::steady_clock::duration renew_every_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread renewer_;
};

// Of the owners named (empty names included), those that count as running: an empty name
// (a numbering's own row, or a reservation made before reservations had owners), or an
// owner whose row is there and whose time has not passed. Reads through `ex`.
std::set<std::string, std::less<>> RunningOwners(const Ctx& ctx, sql::Executor& ex,
                                                 const std::set<std::string, std::less<>>& owners);
// The owners of `locks` that count as running.
std::set<std::string, std::less<>> RunningOwners(const Ctx& ctx, sql::Executor& ex,
                                                 const std::vector<model::CodeLock>& locks);

// Removes, in `tx`, the rows among `names` that owners which no longer run left: a block
// about to reserve these names takes their places (the reservations of ended blocks
// count as free before they are removed).
void TakeOverEnded(const Ctx& ctx, sql::Executor& tx, const std::vector<std::string>& names);

// Removes the reservations of owners that no longer run, and their rows. Runs outside any
// transaction of the caller's, with statements of its own on `db` (it never holds a lock
// beyond one statement); nothing on SQLite, where nothing is reserved.
void ReleaseEndedReservations(const Ctx& ctx, sql::DB& db);

}  // namespace tamrel::ucbase

/*
 * Ties code reservations to the block of work that drew them, through rows of one lock table. Take
 * writes a row under the owner's random name with a lapse time, a background thread keeps moving
 * that time ahead, and End stops the thread and deletes everything the owner holds. Others judge a
 * named owner by that row alone: missing or past its time means ended, and TakeOverEnded or
 * ReleaseEndedReservations then delete its reservations. The mutex guards the stop flag and the
 * thread handle, not the database work.
 */
#include "internal/usecase/ucbase/reservations.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/logger/logger.hpp"
#include "internal/model/code_rule.hpp"
#include "platform/crypto/random.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::ucbase {

namespace {

using Clock = std::chrono::steady_clock;

// Names asked about, or rows removed, per statement.
constexpr size_t kPerStatement = 500;

// The database's clock in whole seconds since 1970, as SQL: every process on one database
// compares times of the same clock.
std::string NowSeconds(sql::Dialect d) {
  switch (d.kind()) {
    case sql::Dialect::Kind::kMysql: return "UNIX_TIMESTAMP()";
    case sql::Dialect::Kind::kPostgres: return "CAST(EXTRACT(EPOCH FROM CURRENT_TIMESTAMP) AS BIGINT)";
    case sql::Dialect::Kind::kSqlite: return "CAST(strftime('%s', 'now') AS INTEGER)";
  }
  return "";
}

std::string Locks(sql::Dialect d) { return d.QuoteIdent(model::CodeLock::Schema().name()); }

// The owner's time from now on, as SQL.
std::string LapseFromNow(sql::Dialect d) {
  // The count is added to a time in seconds, so kReservationLapse has to be in seconds too.
  return fmt::format("{} + {}", NowSeconds(d), kReservationLapse.count());
}

// Calls `each` with consecutive copies of at most kPerStatement items: 1200 items give 500, 500
// and 200. An empty list gives no call, so no statement runs with an empty IN list.
template <typename F>
void InParts(const std::vector<std::string>& all, F&& each) {
  for (size_t from = 0; from < all.size(); from += kPerStatement) {
    each(std::vector<std::string>(
        all.begin() + static_cast<ptrdiff_t>(from),
        all.begin() + static_cast<ptrdiff_t>(std::min(all.size(), from + kPerStatement))));
  }
}

// Removes the reservations of `owners`, then their own rows. By name: on MariaDB a delete
// through the owner index would also lock the gaps between its entries, where drawers
// that run insert their reservations.
int64_t RemoveOwned(const Ctx& ctx, sql::DB& db, const std::vector<std::string>& owners) {
  std::vector<std::string> names;
  InParts(owners, [&](const std::vector<std::string>& part) {
    for (std::string& name :
         orm::From<model::CodeLock>(ctx, db).Where("owner IN ?", part).Pluck<std::string>("name")) {
      names.push_back(std::move(name));
    }
  });
  const std::set<std::string, std::less<>> own(owners.begin(), owners.end());
  // An owner's own row is the one whose name equals its owner. These rows go to the back, so over
  // several statements the reservations are deleted first: X-1, run:a, X-2 becomes X-1, X-2,
  // run:a.
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return !own.contains(n); });
  int64_t removed = 0;
  InParts(names, [&](const std::vector<std::string>& part) {
    removed += orm::From<model::CodeLock>(ctx, db).Where("name IN ?", part).Delete();
  });
  return removed;
}

}  // namespace

// The random part keeps owners in different processes apart without asking the database.
ReservationOwner::ReservationOwner(sql::DB& db, Clock::duration renew_every)
    : db_(db), name_("run:" + crypto::RandomHex(16)), renew_every_(renew_every) {}

ReservationOwner::~ReservationOwner() {
  const Ctx ctx = Ctx::Background();
  // An exception leaving a destructor would end the process, so a failed release is only logged;
  // rows left behind count as ended once their time has passed.
  try {
    End(ctx);
  } catch (const std::exception& e) {
    logger::L().Warn("releasing code reservations failed", {{"owner", name_}, logger::Err(e)});
  }
}

// Writes in the caller's transaction, so the owner's row commits or rolls back together with the
// caller's other writes there. The row carries name_ as both name and owner: RunningOwners finds
// it by the first, RemoveOwned by the second. A repeated call meets the existing row and just
// moves lapses_at ahead.
const std::string& ReservationOwner::Take(const Ctx& ctx, sql::Executor& tx) {
  const sql::Dialect d = tx.dialect();
  const std::string col = d.QuoteIdent("lapses_at");
  const std::string upsert = d.kind() == sql::Dialect::Kind::kMysql
                                 ? " ON DUPLICATE KEY UPDATE " + col + " = VALUES(" + col + ")"
                                 : " ON CONFLICT (" + d.QuoteIdent("name") + ") DO UPDATE SET " + col +
                                       " = EXCLUDED." + col;
  tx.Exec(ctx,
          "INSERT INTO " + Locks(d) + " (" + d.QuoteIdent("name") + ", " + d.QuoteIdent("owner") +
              ", " + col + ") VALUES (?, ?, " + LapseFromNow(d) + ")" + upsert,
          {name_, name_});
  std::lock_guard lock(mu_);
  // Checked under the lock, so repeated or concurrent calls start one thread at most, and none
  // once End has begun.
  if (!renewer_.joinable() && !stop_) {
    renewer_ = std::thread([this] { RenewEvery(renew_every_); });
  }
  return name_;
}

bool ReservationOwner::Renew(const Ctx& ctx) {
  const sql::Dialect d = db_.dialect();
  const std::string where = " WHERE " + d.QuoteIdent("name") + " = ?";
  // An update and not an upsert: a row that another process removed must stay gone and be reported
  // as false.
  if (db_.Exec(ctx,
               "UPDATE " + Locks(d) + " SET " + d.QuoteIdent("lapses_at") + " = " + LapseFromNow(d) + where,
               {name_})
          .rows_affected > 0) {
    return true;
  }
  // MySQL counts a row whose time was already that second's as unchanged.
  return db_.QueryRow(ctx, "SELECT 1 FROM " + Locks(d) + where, {name_}).has_value();
}

void ReservationOwner::RenewEvery(Clock::duration every) {
  bool told = false;
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate is tested before sleeping too, so a stop set while the lock was released for a
    // renewal is not missed.
    if (wake_.wait_for(lock, every, [&] { return stop_; })) return;
    // Released during the database call, so that Take and End need not wait for it to get the
    // lock.
    lock.unlock();
    Ctx ctx = Ctx::Background();
    // A short `every` does not shorten the deadline below kReservationRenewal.
    ctx.deadline = Clock::now() + std::max<Clock::duration>(every, kReservationRenewal);
    try {
      if (!Renew(ctx) && !told) {
        // Held up past its time: another drawer took this block for ended and freed its
        // codes, which a record created meanwhile may hold.
        logger::L().Warn("code reservations lapsed while their block still ran", {{"owner", name_}});
        told = true;
      }
    } catch (const std::exception& e) {
      logger::L().Warn("renewing code reservations failed", {{"owner", name_}, logger::Err(e)});
    }
    lock.lock();
  }
}

// Only the first call does the work; later ones, such as the destructor's after an explicit End,
// return at the stop flag.
void ReservationOwner::End(const Ctx& ctx) {
  std::thread renewer;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
    // The handle is moved out so that the join happens without the lock. The thread needs mu_ to
    // see the flag and return, and joining while holding it would deadlock.
    renewer = std::move(renewer_);
  }
  wake_.notify_all();
  if (!renewer.joinable()) return;  // never taken: nothing reserved
  // The thread must be finished before the rows go, or a last renewal could find its row missing
  // and report a lapse.
  renewer.join();
  RemoveOwned(ctx, db_, {name_});
}

// Returns the subset of `owners` still running. An empty owner has no row to look up and always
// counts as running, so its locks are never taken over here. A named one needs a row whose
// lapses_at is not before the database's current second: at time 100, 100 still runs and 99 has
// ended.
std::set<std::string, std::less<>> RunningOwners(const Ctx& ctx, sql::Executor& ex,
                                                 const std::set<std::string, std::less<>>& owners) {
  std::set<std::string, std::less<>> running;
  std::vector<std::string> named;
  for (const std::string& o : owners) {
    if (o.empty()) {
      running.insert(o);
    } else {
      named.push_back(o);
    }
  }
  const sql::Dialect d = ex.dialect();
  InParts(named, [&](const std::vector<std::string>& part) {
    for (const std::string& name :
         orm::From<model::CodeLock>(ctx, ex)
             .Where("name IN ? AND lapses_at >= " + NowSeconds(d), part)
             .Pluck<std::string>("name")) {
      running.insert(name);
    }
  });
  return running;
}

std::set<std::string, std::less<>> RunningOwners(const Ctx& ctx, sql::Executor& ex,
                                                 const std::vector<model::CodeLock>& locks) {
  std::set<std::string, std::less<>> owners;
  for (const model::CodeLock& l : locks) owners.insert(l.owner);
  return RunningOwners(ctx, ex, owners);
}

// Frees those of the given names whose owner has ended; names held by a running owner stay.
// Reading, judging and deleting all use the caller's transaction.
void TakeOverEnded(const Ctx& ctx, sql::Executor& tx, const std::vector<std::string>& names) {
  std::vector<model::CodeLock> found;
  InParts(names, [&](const std::vector<std::string>& part) {
    for (model::CodeLock& l : orm::From<model::CodeLock>(ctx, tx).Where("name IN ?", part).Find()) {
      found.push_back(std::move(l));
    }
  });
  if (found.empty()) return;
  const std::set<std::string, std::less<>> running = RunningOwners(ctx, tx, found);
  std::vector<std::string> ended;
  for (const model::CodeLock& l : found) {
    if (!running.contains(l.owner)) ended.push_back(l.name);
  }
  InParts(ended, [&](const std::vector<std::string>& part) {
    orm::From<model::CodeLock>(ctx, tx).Where("name IN ?", part).Delete();
  });
}

void ReleaseEndedReservations(const Ctx& ctx, sql::DB& db) {
  // On SQLite this sweep does nothing, and ended reservations are left to TakeOverEnded.
  if (db.dialect().kind() == sql::Dialect::Kind::kSqlite) return;
  std::set<std::string, std::less<>> owners;
  for (std::string& o : orm::From<model::CodeLock>(ctx, db)
                            .Where("owner <> ?", std::string())
                            .Distinct()
                            .Pluck<std::string>("owner")) {
    owners.insert(std::move(o));
  }
  const std::set<std::string, std::less<>> running = RunningOwners(ctx, db, owners);
  std::vector<std::string> ended;
  // set_difference needs both ranges sorted alike, which the two sets guarantee. Owners a, b, c
  // with b running leave a and c.
  std::set_difference(owners.begin(), owners.end(), running.begin(), running.end(),
                      std::back_inserter(ended));
  if (ended.empty()) return;
  const int64_t released = RemoveOwned(ctx, db, ended);
  logger::FromContext(ctx).Info("released the code reservations of ended blocks",
                                {{"owners", ended.size()}, {"rows", released}});
}

}  // namespace tamrel::ucbase

#pragma once
// What the statements that a use case runs read, for the tests of its reads: how many
// there are, and how many rows the largest returned.
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/sql/db.hpp"

namespace tamrel::database::testing {

// Runs `fn` with `hook` seeing every statement on `db`; the hook is removed however `fn`
// ends, so that a failed check leaves no hook behind for the next one.
template <typename F>
void WatchStatements(sql::DB& db, sql::StatementHook hook, F&& fn) {
  struct Unhook {
    sql::DB& db;
    ~Unhook() { db.SetStatementHook(nullptr); }
  } unhook{db};
  db.SetStatementHook(std::move(hook));
  std::forward<F>(fn)();
}

// Whether `text` is a SELECT statement that holds `part` (any SELECT when empty).
inline bool IsSelectHolding(std::string_view text, std::string_view part) {
  return text.starts_with("SELECT") && text.find(part) != std::string_view::npos;
}

// How many SELECT statements `fn` runs on `db` whose text holds `part` (any SELECT when
// empty) and not `unless` (when given): a fixed number of reads for a use case where one
// per row would grow.
template <typename F>
int SelectsRunBy(sql::DB& db, std::string_view part, F&& fn, std::string_view unless = {}) {
  int selects = 0;
  WatchStatements(
      db,
      [&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
        const std::string text = f.Sql();
        if (IsSelectHolding(text, part) &&
            (unless.empty() || text.find(unless) == std::string::npos)) {
          ++selects;
        }
      },
      std::forward<F>(fn));
  return selects;
}

// The most rows that any one SELECT statement of `fn` on `db` whose text holds `part`
// returned: a list read in batches of n rows gives at most n, a list read whole (or its
// ids plucked first) its length.
template <typename F>
int64_t LargestReadBy(sql::DB& db, std::string_view part, F&& fn) {
  int64_t largest = 0;
  WatchStatements(
      db,
      [&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
        if (f.Rows() > largest && IsSelectHolding(f.Sql(), part)) largest = f.Rows();
      },
      std::forward<F>(fn));
  return largest;
}

// Whether `text` inserts into the table `table` (its name quoted as any dialect quotes it).
inline bool IsInsertInto(std::string_view text, std::string_view table) {
  if (!text.starts_with("INSERT")) return false;
  for (char q : {'"', '`'}) {
    const std::string quoted = std::string(1, q) + std::string(table) + q;
    if (text.find(quoted) != std::string_view::npos) return true;
  }
  return false;
}

// Runs `fn` and, after its first insert into `table` on the calling thread, holds it
// there while `beside` runs on a thread of its own: whether `beside` ended while `fn` was
// in the middle of its inserts (false too when `fn` never inserted into the table). A
// `beside` that waits for `fn` to end would wait for ever: after `give_up` (no measure of
// speed, only the way out of that wait) `fn` goes on, and the answer is false. `beside`
// is waited for before the answer, and what it threw is thrown then.
template <typename F, typename B>
bool EndsBesideTheInserts(sql::DB& db, std::string_view table, std::chrono::milliseconds give_up,
                          F&& fn, B&& beside) {
  const std::thread::id self = std::this_thread::get_id();
  std::thread other;
  std::exception_ptr failed;
  bool started = false, in_time = false;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{other};
  WatchStatements(
      db,
      [&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
        if (started || std::this_thread::get_id() != self || !IsInsertInto(f.Sql(), table)) return;
        started = true;
        std::promise<void> done;
        std::future<void> ended = done.get_future();
        other = std::thread([&, done = std::move(done)]() mutable {
          try {
            beside();
          } catch (...) {
            failed = std::current_exception();
          }
          done.set_value();
        });
        in_time = ended.wait_for(give_up) == std::future_status::ready;
      },
      std::forward<F>(fn));
  if (other.joinable()) other.join();
  if (failed) std::rethrow_exception(failed);
  return in_time;
}

}  // namespace tamrel::database::testing

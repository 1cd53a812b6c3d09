#pragma once
// What the statements that a use case runs read, for the tests of its reads: how many
// there are, and how many rows the largest returned.
#include <cstdint>
#include <string>
#include <string_view>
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
// empty): a fixed number of reads for a use case where one per row would grow.
template <typename F>
int SelectsRunBy(sql::DB& db, std::string_view part, F&& fn) {
  int selects = 0;
  WatchStatements(
      db,
      [&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
        if (IsSelectHolding(f.Sql(), part)) ++selects;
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

}  // namespace tamrel::database::testing

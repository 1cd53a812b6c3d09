#pragma once
// What the statements of a piece of code read, for the tests of lists read in batches.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sql/db.hpp"

namespace tamrel::database::testing {

// The most rows that any one SELECT statement of `fn` on `db` whose text holds `part`
// returned: a list read in batches of n rows gives at most n, a list read whole (or its
// ids plucked first) its length.
template <typename F>
int64_t LargestReadBy(sql::DB& db, std::string_view part, F&& fn) {
  int64_t largest = 0;
  db.SetStatementHook([&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
    if (f.Rows() <= largest) return;
    const std::string text = f.Sql();
    if (text.rfind("SELECT", 0) == 0 && text.find(part) != std::string::npos) largest = f.Rows();
  });
  try {
    fn();
  } catch (...) {
    db.SetStatementHook(nullptr);
    throw;
  }
  db.SetStatementHook(nullptr);
  return largest;
}

}  // namespace tamrel::database::testing

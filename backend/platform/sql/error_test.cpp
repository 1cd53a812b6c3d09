/*
 * Pins down how IsUniqueViolation and IsBusy classify errors, using driver errors built by hand
 * instead of a live server. Many rows pair a misleading text with a code that says otherwise, to
 * show which of the two decides. The tables hold exception pointers: IsUniqueViolation has an
 * overload that takes them directly, while for IsBusy the test loop rethrows and catches each one.
 */
#include "platform/sql/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tamrel::sql {
namespace {

TEST(IsUniqueViolation, DecidesByServerCodeThenByText) {
  struct Case {
    const char* name;
    // A pointer keeps the thrown type. Stored by value as std::exception, a PgError or SqliteError
    // would be sliced and lose the kind and code that the check reads.
    std::exception_ptr err;
    bool want;
  } cases[] = {
      {"none", nullptr, false},
      {"pg unique", std::make_exception_ptr(PgError("ERROR: duplicate key value (SQLSTATE 23505)", "23505")), true},
      // A foreign-key violation is not a unique violation, even when its text says so.
      {"pg foreign key naming a unique index",
       std::make_exception_ptr(PgError("ERROR: violates foreign key; UNIQUE constraint failed idx", "23503")), false},
      {"mysql 1062", std::make_exception_ptr(MysqlError("Error 1062 (23000): Duplicate entry", 1062, "23000")), true},
      {"mysql 1586", std::make_exception_ptr(MysqlError("Error 1586 (23000): Duplicate entry", 1586, "23000")), true},
      {"mysql other", std::make_exception_ptr(MysqlError("Error 1048: must be unique", 1048, "23000")), false},
      {"sqlite unique", std::make_exception_ptr(SqliteError("UNIQUE constraint failed: users.username", 2067)), true},
      {"sqlite primary key", std::make_exception_ptr(SqliteError("UNIQUE constraint failed: t.id", 1555)), true},
      {"sqlite not null", std::make_exception_ptr(SqliteError("NOT NULL constraint failed: t.a", 1299)), false},
      {"plain text", std::make_exception_ptr(std::runtime_error("column code must be unique")), true},
      {"other", std::make_exception_ptr(std::runtime_error("disk full")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUniqueViolation(c.err), c.want) << c.name;
}

// Covers the walk along the chain of causes, where the outer errors are not of a driver type and
// only a kind further down can decide.
TEST(IsUniqueViolation, SeesThroughWrapping) {
  // Wrapping keeps only the tamrel::Error part of the cause; the kind carries the code.
  PgError pg("ERROR: duplicate key value violates unique constraint \"uk\" (SQLSTATE 23505)", "23505");
  EXPECT_TRUE(IsUniqueViolation(Error::Wrap("create user", Error::Wrap("insert", pg))));
  // The text contains "must be unique", but 23503 gives the kind kErrServer, which ends the walk
  // with false before any text is searched.
  PgError fk("ERROR: must be unique (SQLSTATE 23503)", "23503");
  EXPECT_FALSE(IsUniqueViolation(Error::Wrap("create user", fk)));
  // Code 2067 replaces the kind set by the DbError base with kErrUniqueViolation, so this too is
  // settled by kind once wrapped.
  SqliteError lite("UNIQUE constraint failed: t.code", 2067);
  EXPECT_TRUE(IsUniqueViolation(Error::Wrap("save", lite)));
}

// What a read may run again for: a lock held elsewhere that goes by itself. A lock wait
// that already ran out, and every other failure, is not.
TEST(IsBusy, OnlyLocksHeldElsewhereForAMoment) {
  // The extended SQLite codes reduce to their low byte: 261, 517 and 773 are 256, 512 and 768 plus
  // 5, and 262 is 256 plus 6. Code 2067 leaves 19, so it is not busy. The "client side" row
  // carries the text of a busy database in a bare DbError and is still false, because IsBusy never
  // looks at the text.
  struct Case {
    const char* name;
    std::exception_ptr err;
    bool want;
  } cases[] = {
      {"sqlite busy", std::make_exception_ptr(SqliteError("database is locked", 5)), true},
      {"sqlite busy recovery", std::make_exception_ptr(SqliteError("database is locked", 261)), true},
      {"sqlite busy snapshot", std::make_exception_ptr(SqliteError("database is locked", 517)), true},
      {"sqlite busy timeout", std::make_exception_ptr(SqliteError("database is locked", 773)), true},
      {"sqlite locked", std::make_exception_ptr(SqliteError("database table is locked", 6)), true},
      {"sqlite locked shared cache", std::make_exception_ptr(SqliteError("database table is locked: t", 262)), true},
      {"sqlite generic", std::make_exception_ptr(SqliteError("no such table: t", 1)), false},
      {"sqlite unique", std::make_exception_ptr(SqliteError("UNIQUE constraint failed: t.a", 2067)), false},
      {"sqlite io", std::make_exception_ptr(SqliteError("disk I/O error", 10)), false},
      {"pg serialization", std::make_exception_ptr(PgError("ERROR: could not serialize access", "40001")), true},
      {"pg deadlock", std::make_exception_ptr(PgError("ERROR: deadlock detected", "40P01")), true},
      {"pg lock timeout", std::make_exception_ptr(PgError("ERROR: canceling statement due to lock timeout", "55P03")), false},
      {"pg statement timeout", std::make_exception_ptr(PgError("ERROR: canceling statement", "57014")), false},
      {"pg unique", std::make_exception_ptr(PgError("ERROR: duplicate key value", "23505")), false},
      {"mysql deadlock", std::make_exception_ptr(MysqlError("Error 1213 (40001): Deadlock found", 1213, "40001")), true},
      {"mysql lock wait timeout",
       std::make_exception_ptr(MysqlError("Error 1205 (HY000): Lock wait timeout exceeded", 1205, "HY000")), false},
      {"client side", std::make_exception_ptr(DbError("database is locked")), false},
      {"connection lost", std::make_exception_ptr(ConnLostError("server closed the connection", false)), false},
  };
  for (const auto& c : cases) {
    // IsBusy takes a reference, not a pointer, so each error is rethrown. Catching by reference
    // preserves the derived type that its dynamic_casts depend on.
    try {
      std::rethrow_exception(c.err);
    } catch (const std::exception& e) {
      EXPECT_EQ(IsBusy(e), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tamrel::sql

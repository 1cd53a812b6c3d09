// The same behaviour, checked on every back end: SQLite always, PostgreSQL (with
// prepared statements and with the simple protocol) and MariaDB/MySQL when
// TAMREL_TEST_PG_DSN / TAMREL_TEST_MYSQL_DSN name a server (scripts/db-servers starts
// them).
#include "platform/sql/db.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <sched.h>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/base/cores.hpp"
#include "platform/sql/introspect.hpp"
#include "platform/sql/mysql_dsn.hpp"
#include "platform/sql/one_worker_for_tests.hpp"
#include "platform/testing/server_lock.hpp"

namespace tamrel::sql {
namespace {

using namespace std::chrono;

const Ctx kCtx = Ctx::Background();

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& backend = GetParam();
    if (backend == "sqlite") {
      db_ = DB::Open("sqlite", ":memory:");
    } else if (backend == "postgres" || backend == "kingbase") {
      std::string dsn = Env("TAMREL_TEST_PG_DSN");
      if (dsn.empty()) GTEST_SKIP() << "TAMREL_TEST_PG_DSN not set";
      lock_ = std::make_unique<tamrel::testing::ServerLock>(dsn);
      open_other_ = [backend, dsn] { return DB::Open(backend, dsn); };
    } else {
      std::string dsn = Env("TAMREL_TEST_MYSQL_DSN");
      if (dsn.empty()) GTEST_SKIP() << "TAMREL_TEST_MYSQL_DSN not set";
      lock_ = std::make_unique<tamrel::testing::ServerLock>(dsn);
      open_other_ = [dsn] { return DB::Open("mysql", NormalizeMySQLDSN(dsn)); };
    }
    if (open_other_) db_ = open_other_();
    db_->SetPoolOptions({.max_open = 4, .max_idle = 2});
    for (const char* t : {"t_items", "t_types", "t_batch", "t_codes"}) Exec(std::string("DROP TABLE IF EXISTS ") + t);
    Exec(Ddl("CREATE TABLE t_items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
             "qty BIGINT NOT NULL DEFAULT 0, code VARCHAR(64) UNIQUE)",
             "CREATE TABLE t_items (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255) NOT NULL, "
             "qty BIGINT NOT NULL DEFAULT 0, code VARCHAR(64) UNIQUE)",
             "CREATE TABLE t_items (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL, "
             "qty BIGINT NOT NULL DEFAULT 0, code VARCHAR(64) UNIQUE)"));
  }

  Dialect::Kind kind() const { return db_->dialect().kind(); }

  std::string Ddl(std::string sqlite, std::string mysql, std::string pg) const {
    switch (kind()) {
      case Dialect::Kind::kSqlite: return sqlite;
      case Dialect::Kind::kMysql: return mysql;
      case Dialect::Kind::kPostgres: return pg;
    }
    return "";
  }

  ExecResult Exec(std::string_view sql, const Args& args = {}) { return db_->Exec(kCtx, sql, args); }
  int64_t Count(Executor& ex, std::string_view where = "1=1", const Args& args = {}) {
    return ex.QueryRow(kCtx, "SELECT COUNT(*) FROM t_items WHERE " + std::string(where), args)->Int64(0);
  }
  std::vector<std::string> Names(Executor& ex) {
    std::vector<std::string> out;
    for (const Row& r : ex.Query(kCtx, "SELECT name FROM t_items ORDER BY id")) out.push_back(r.Text("name"));
    return out;
  }

  std::unique_ptr<tamrel::testing::ServerLock> lock_;  // released after db_ closes
  std::unique_ptr<DB> db_;
  // Opens another handle on the same server database (not for SQLite's memory database).
  std::function<std::unique_ptr<DB>()> open_other_;
};

TEST_P(DbTest, CrudWithPlaceholdersAndLists) {
  int64_t a = db_->Insert(kCtx, "INSERT INTO t_items (name, qty) VALUES (?, ?)", {"a", 1});
  int64_t b = db_->Insert(kCtx, "INSERT INTO t_items (name, qty) VALUES (?, ?)", {"b", 2});
  int64_t c = db_->Insert(kCtx, "INSERT INTO t_items (name, qty) VALUES (?, ?)", {"c", 3});
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);

  auto row = db_->QueryRow(kCtx, "SELECT id, name, qty, code FROM t_items WHERE id = ?", {b});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<uint64_t>("id"), static_cast<uint64_t>(b));
  EXPECT_EQ(row->Text("name"), "b");
  EXPECT_EQ(row->Int64("qty"), 2);
  EXPECT_TRUE(row->IsNull("code"));
  EXPECT_FALSE(db_->QueryRow(kCtx, "SELECT id FROM t_items WHERE id = ?", {c + 100}));

  std::vector<int64_t> ids{a, c};
  EXPECT_EQ(Exec("UPDATE t_items SET qty = qty + ? WHERE id IN ?", {10, ids}).rows_affected, 2);
  EXPECT_EQ(Exec("UPDATE t_items SET qty = ? WHERE id IN (?)", {0, std::vector<int64_t>{}}).rows_affected, 0);
  EXPECT_EQ(Count(*db_, "qty > ?", {10}), 2);
  EXPECT_EQ(Count(*db_, "name IN ? AND qty >= ?", {std::vector<std::string>{"a", "b", "zz"}, 2}), 2);
  EXPECT_EQ(Exec("DELETE FROM t_items WHERE name = ?", {"b"}).rows_affected, 1);
  EXPECT_EQ(Exec("DELETE FROM t_items WHERE name = ?", {"b"}).rows_affected, 0);
  EXPECT_EQ(Names(*db_), (std::vector<std::string>{"a", "c"}));
  // A query reports the rows it returned.
  EXPECT_EQ(Exec("SELECT id FROM t_items").rows_affected, 2);
}

// A list longer than a back end binds in one statement (SQLite 32,766 variables,
// PostgreSQL and MySQL 65,535) works as a short one, in every statement kind and next
// to other arguments.
TEST_P(DbTest, LongListsWork) {
  const std::string odd = "q\"b\\s\n\t中'x";
  for (const std::string& name : {std::string("a"), std::string("b"), odd}) {
    Exec("INSERT INTO t_items (name, qty) VALUES (?, 1)", {name});
  }
  std::vector<std::string> names(70000);
  for (size_t i = 0; i < names.size(); ++i) names[i] = "n" + std::to_string(i);
  names[40000] = "b";
  names[69999] = odd;
  EXPECT_EQ(Count(*db_, "qty = ? AND name IN ?", {1, names}), 2);
  EXPECT_EQ(Count(*db_, "name NOT IN (?) AND qty = ?", {names, 1}), 1);
  std::vector<int64_t> ids(70000, 0);
  ids.back() = 1;
  EXPECT_EQ(
      Exec("UPDATE t_items SET qty = ? WHERE id IN ? AND name <> ?", {5, ids, "zz"}).rows_affected,
      1);
  EXPECT_EQ(Count(*db_, "qty = ?", {5}), 1);
  std::vector<uint64_t> unsigned_ids(40000, 3);
  EXPECT_EQ(Exec("DELETE FROM t_items WHERE id IN ?", {unsigned_ids}).rows_affected, 1);
  EXPECT_EQ(Names(*db_), (std::vector<std::string>{"a", "b"}));

  // Every statement kind gives with 40,000 values what it gives with only the values that
  // can match: the same rows, the same changes. On MySQL `code` compares by its bytes and
  // `name` by the default collation, so "a" and "A" are two codes but one name there; a
  // long text and one of 249 characters (four bytes each) must come through whole.
  Exec(Ddl("CREATE TABLE t_codes (id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL, qty BIGINT NOT NULL)",
           "CREATE TABLE t_codes (id BIGINT UNSIGNED PRIMARY KEY, code VARCHAR(400) COLLATE utf8mb4_bin NOT NULL, "
           "name VARCHAR(400) NOT NULL, qty BIGINT NOT NULL)",
           "CREATE TABLE t_codes (id BIGINT PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL, qty BIGINT NOT NULL)"));
  std::string emoji;
  for (int i = 0; i < 249; ++i) emoji += "🚀";
  const std::string long_text(300, 'L');
  const std::vector<std::string> stored{"a", "A", "b", "B", emoji, long_text, "x y", odd};
  for (size_t i = 0; i < stored.size(); ++i) {
    Exec("INSERT INTO t_codes (id, code, name, qty) VALUES (?, ?, ?, ?)",
         {static_cast<int64_t>(i + 1), stored[i], stored[i], static_cast<int64_t>(i % 3)});
  }
  const std::vector<std::string> text_needles{"a", "A", "B", emoji, long_text, odd};
  const std::vector<int64_t> id_needles{2, 3, 5, 8};
  auto long_texts = [](const std::vector<std::string>& needles) {
    std::vector<std::string> out(40000);
    for (size_t i = 0; i < out.size(); ++i) out[i] = "filler-" + std::to_string(i);
    for (size_t i = 0; i < needles.size(); ++i) out[i * 7919 % out.size()] = needles[i];
    return out;
  };
  auto long_ids = [](const std::vector<int64_t>& needles) {
    std::vector<int64_t> out(40000);
    for (size_t i = 0; i < out.size(); ++i) out[i] = 1000000 + static_cast<int64_t>(i);
    for (size_t i = 0; i < needles.size(); ++i) out[i * 7919 % out.size()] = needles[i];
    return out;
  };
  // The ids a query returns, or the count a statement changed and the table after it
  // (undone).
  auto effect = [&](const std::string& sql, const Args& args) {
    std::vector<std::string> out;
    Tx tx = db_->Begin(kCtx);
    if (sql.starts_with("SELECT")) {
      for (const Row& r : tx.Query(kCtx, sql, args)) out.push_back(std::to_string(r.Int64(0)));
    } else {
      out.push_back("changed " + std::to_string(tx.Exec(kCtx, sql, args).rows_affected));
      for (const Row& r : tx.Query(kCtx, "SELECT id, code, qty FROM t_codes ORDER BY id")) {
        out.push_back(fmt::format("{}|{}|{}", r.Int64(0), r.Text(1), r.Int64(2)));
      }
    }
    tx.Rollback(kCtx);
    return out;
  };
  // Each statement has the list and at most one more argument, 1, at the other place.
  struct Case {
    const char* sql;
    bool texts;  // else ids
    bool list_first;
  } cases[] = {
      {"SELECT id FROM t_codes WHERE code IN ? ORDER BY id", true, true},
      {"SELECT id FROM t_codes WHERE name IN ? ORDER BY id", true, true},
      {"SELECT id FROM t_codes WHERE qty >= ? AND code NOT IN ? ORDER BY id", true, false},
      {"SELECT id FROM t_codes WHERE id IN ? OR qty = ? ORDER BY id", false, true},
      {"SELECT c.id FROM t_codes c WHERE EXISTS (SELECT 1 FROM t_codes d WHERE d.qty = c.qty AND d.id IN ?) "
       "ORDER BY c.id",
       false, true},
      {"UPDATE t_codes SET qty = ? WHERE name IN ?", true, false},
      {"UPDATE t_codes SET qty = qty + ? WHERE id NOT IN (?)", false, false},
      {"DELETE FROM t_codes WHERE id IN ?", false, true},
      {"DELETE FROM t_codes WHERE code IN ? AND qty < ?", true, true},
      {"DELETE FROM t_codes WHERE name NOT IN ?", true, true},
      {"DELETE FROM t_codes WHERE id IN ? AND qty < (SELECT MAX(qty) FROM t_codes)", false, true},
  };
  for (const Case& c : cases) {
    const std::string sql = c.sql;
    const bool two = std::count(sql.begin(), sql.end(), '?') == 2;
    auto args_with = [&](Arg list) {
      Args out;
      if (two && !c.list_first) out.emplace_back(1);
      out.push_back(std::move(list));
      if (two && c.list_first) out.emplace_back(1);
      return out;
    };
    const Arg short_list = c.texts ? Arg(text_needles) : Arg(id_needles);
    const Arg long_list = c.texts ? Arg(long_texts(text_needles)) : Arg(long_ids(id_needles));
    const auto want = effect(sql, args_with(short_list));
    EXPECT_FALSE(want.empty()) << sql;
    EXPECT_EQ(effect(sql, args_with(long_list)), want) << sql;
  }
}

TEST_P(DbTest, ValuesRoundTrip) {
  // SQLite would turn a decimal text into a 15-digit REAL in a NUMERIC column, so its
  // decimals live in TEXT columns.
  Exec(Ddl("CREATE TABLE t_types (id INTEGER PRIMARY KEY, i64 BIGINT, u64 BIGINT, dbl DOUBLE, flag BOOLEAN, "
           "txt TEXT, bin BLOB, at DATETIME, day DATE, amount TEXT)",
           "CREATE TABLE t_types (id BIGINT PRIMARY KEY, i64 BIGINT, u64 BIGINT UNSIGNED, dbl DOUBLE, "
           "flag BOOLEAN, txt LONGTEXT, bin LONGBLOB, at DATETIME(6), day DATE, amount DECIMAL(30,4))",
           "CREATE TABLE t_types (id BIGINT PRIMARY KEY, i64 BIGINT, u64 NUMERIC(20), dbl DOUBLE PRECISION, "
           "flag BOOLEAN, txt TEXT, bin BYTEA, at TIMESTAMPTZ, day DATE, amount NUMERIC(30,4))"));
  const std::string text = "衡川数台 ✓ 🚀 'single' \"double\" \\back ? $1 %s";
  std::string bytes("\x00\x01\xff\x00\x7f" "PNG\r\n\x00", 12);
  const Time at = time_point_cast<Time::duration>(sys_days(year(2025) / 3 / 1) + hours(1) + minutes(30) +
                                                  seconds(5) + microseconds(42001));
  const Date day = year(2024) / 2 / 29;
  const uint64_t big = kind() == Dialect::Kind::kSqlite ? uint64_t{INT64_MAX} : UINT64_MAX;
  const char* sql =
      "INSERT INTO t_types (id, i64, u64, dbl, flag, txt, bin, at, day, amount) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  Exec(sql, {1, INT64_MIN, big, 0.1, true, text, Blob{bytes}, at, day, "12345678901234567890.1234"});
  Exec(sql, {2, INT64_MAX, uint64_t{0}, -1e300, false, "", Blob{""}, nullptr, nullptr, "-0.5000"});
  Exec(sql, {3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});

  Rows rows = db_->Query(kCtx, "SELECT * FROM t_types ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  const Row& r1 = rows[0];
  EXPECT_EQ(r1.Int64("i64"), INT64_MIN);
  EXPECT_EQ(r1.Uint64("u64"), big);
  EXPECT_DOUBLE_EQ(r1.Double("dbl"), 0.1);
  EXPECT_TRUE(r1.Bool("flag"));
  EXPECT_EQ(r1.Text("txt"), text);
  EXPECT_EQ(r1.Get<Blob>("bin").bytes, bytes);
  EXPECT_EQ(r1.Get<Time>("at"), at);
  EXPECT_EQ(r1.Get<Date>("day"), day);
  EXPECT_EQ(r1.Text("amount"), "12345678901234567890.1234");

  const Row& r2 = rows[1];
  EXPECT_EQ(r2.Int64("i64"), INT64_MAX);
  EXPECT_EQ(r2.Uint64("u64"), 0u);
  EXPECT_DOUBLE_EQ(r2.Double("dbl"), -1e300);
  EXPECT_FALSE(r2.Bool("flag"));
  EXPECT_FALSE(r2.IsNull("txt"));
  EXPECT_EQ(r2.Text("txt"), "");
  EXPECT_FALSE(r2.IsNull("bin"));
  EXPECT_EQ(r2.Get<Blob>("bin").bytes, "");
  EXPECT_TRUE(r2.IsNull("at"));
  EXPECT_DOUBLE_EQ(r2.Double("amount"), -0.5);
  EXPECT_EQ(r2.Text("amount"), "-0.5000");

  for (size_t c = 1; c < rows.columns().size(); ++c) EXPECT_TRUE(rows[2].IsNull(c)) << rows.columns()[c];
  EXPECT_EQ(rows[2].Get<std::optional<Time>>("at"), std::nullopt);

  // Values compared in SQL, not only read back.
  EXPECT_EQ(db_->QueryRow(kCtx, "SELECT id FROM t_types WHERE at = ? AND i64 = ? AND bin = ?",
                          {at, INT64_MIN, Blob{bytes}})
                ->Int64(0),
            1);
  EXPECT_EQ(db_->QueryRow(kCtx, "SELECT COUNT(*) FROM t_types WHERE at < ?", {at + seconds(1)})->Int64(0), 1);
}

// A stored time text or cell beyond the years a Time holds is never wrapped round into
// another year: the zero time of year 1 reads as the zero time, the year 9999 is refused.
TEST_P(DbTest, TimesBeyondTheRangeOfTimeAreNeverWrapped) {
  Exec("DROP TABLE IF EXISTS t_far");
  Exec(Ddl("CREATE TABLE t_far (id INTEGER PRIMARY KEY, at DATETIME)",
           "CREATE TABLE t_far (id BIGINT PRIMARY KEY, at DATETIME(6))",
           "CREATE TABLE t_far (id BIGINT PRIMARY KEY, at TIMESTAMPTZ)"));
  const bool pg = kind() == Dialect::Kind::kPostgres;
  Exec(pg ? "INSERT INTO t_far (id, at) VALUES (1, '0001-01-01 00:00:00+00'), (2, '9999-12-31 "
            "23:59:59+00'), "
            "(3, '1754-08-30 22:43:41.128654+00')"
          : "INSERT INTO t_far (id, at) VALUES (1, '0001-01-01 00:00:00'), (2, '9999-12-31 "
            "23:59:59'), "
            "(3, '1754-08-30 22:43:41.128654')");
  EXPECT_EQ(db_->QueryRow(kCtx, "SELECT at FROM t_far WHERE id = ?", {1})->Get<Time>(0), kZeroTime);
  EXPECT_THROW(db_->QueryRow(kCtx, "SELECT at FROM t_far WHERE id = ?", {2})->Get<Time>(0), Error);
  const Time t = db_->QueryRow(kCtx, "SELECT at FROM t_far WHERE id = ?", {3})->Get<Time>(0);
  EXPECT_EQ(Date(floor<days>(t)).year(), year(1754));
}

TEST_P(DbTest, TransactionsCommitAndRollBack) {
  {
    Tx tx = db_->Begin(kCtx);
    tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"kept"});
    tx.Commit(kCtx);
    EXPECT_FALSE(tx.active());
    try {
      tx.Exec(kCtx, "SELECT 1");
      FAIL() << "statement on an ended transaction";
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrTxDone));
    }
    EXPECT_THROW(tx.Commit(kCtx), Error);
  }
  {
    Tx tx = db_->Begin(kCtx);
    tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"dropped"});
    EXPECT_EQ(Count(tx), 2);
    tx.Rollback(kCtx);
  }
  {
    Tx tx = db_->Begin(kCtx);
    tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"left in scope"});
  }  // not ended: rolled back
  EXPECT_THROW(db_->Transaction(kCtx,
                                [&](Tx& tx) {
                                  tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"thrown"});
                                  throw Error("stop");
                                }),
               Error);
  int64_t id = db_->Transaction(kCtx, [&](Tx& tx) {
    auto row = tx.QueryRow(kCtx, "SELECT id FROM t_items WHERE name = ?" + std::string(tx.dialect().ForUpdate()),
                           {"kept"});
    tx.Exec(kCtx, "UPDATE t_items SET qty = 5 WHERE id = ?", {row->Int64(0)});
    return row->Int64(0);
  });
  EXPECT_EQ(Names(*db_), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(db_->QueryRow(kCtx, "SELECT qty FROM t_items WHERE id = ?", {id})->Int64(0), 5);
  EXPECT_EQ(db_->Stats().in_use, 0);
}

TEST_P(DbTest, StatementOnTheHandleInsideATransaction) {
  Tx tx = db_->Begin(kCtx);
  tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"uncommitted"});
  if (kind() == Dialect::Kind::kSqlite) {
    // The transaction holds the one connection: refused instead of waiting forever.
    EXPECT_THROW(db_->Exec(kCtx, "SELECT 1"), Error);
  } else {
    EXPECT_EQ(Count(*db_), 0);  // another connection does not see it
  }
  tx.Commit(kCtx);
  EXPECT_EQ(Count(*db_), 1);
}

TEST_P(DbTest, Savepoints) {
  db_->Transaction(kCtx, [&](Tx& tx) {
    tx.Exec(kCtx, "INSERT INTO t_items (name, code) VALUES (?, ?)", {"a", "A"});
    tx.Savepoint(kCtx, "sp1");
    tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"b"});
    // A failed statement after a savepoint does not lose the work before it.
    EXPECT_THROW(tx.Exec(kCtx, "INSERT INTO t_items (name, code) VALUES (?, ?)", {"dup", "A"}), DbError);
    tx.RollbackTo(kCtx, "sp1");
    tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"c"});
    tx.Release(kCtx, "sp1");
  });
  EXPECT_EQ(Names(*db_), (std::vector<std::string>{"a", "c"}));
  Tx tx = db_->Begin(kCtx);
  EXPECT_THROW(tx.Savepoint(kCtx, "x; DROP TABLE t_items"), Error);
}

TEST_P(DbTest, UniqueViolationComesFromTheDriver) {
  Exec("INSERT INTO t_items (name, code) VALUES (?, ?)", {"a", "X-1"});
  try {
    Exec("INSERT INTO t_items (name, code) VALUES (?, ?)", {"b", "X-1"});
    FAIL() << "duplicate accepted";
  } catch (const DbError& e) {
    EXPECT_TRUE(IsUniqueViolation(e)) << e.what();
    EXPECT_TRUE(IsUniqueViolation(Error::Wrap("create item", e))) << e.what();
  }
  try {
    Exec("INSERT INTO t_items (name, code) VALUES (?, ?)", {nullptr, "X-2"});
    FAIL() << "NULL accepted in a NOT NULL column";
  } catch (const DbError& e) {
    EXPECT_FALSE(IsUniqueViolation(e)) << e.what();
  }
  EXPECT_EQ(Count(*db_), 1);
}

TEST_P(DbTest, LastInsertIdAndRowsAffected) {
  ExecResult r = Exec("INSERT INTO t_items (name) VALUES (?)" + db_->dialect().Returning("id"), {"a"});
  EXPECT_EQ(r.rows_affected, 1);
  EXPECT_GT(r.last_insert_id, 0);
  int64_t next = db_->Insert(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"b"});
  EXPECT_EQ(next, r.last_insert_id + 1);
  EXPECT_EQ(Exec("UPDATE t_items SET qty = 7").rows_affected, 2);
  EXPECT_EQ(Exec("UPDATE t_items SET qty = 8 WHERE name = ?", {"none"}).rows_affected, 0);
  EXPECT_EQ(Exec("UPDATE t_items SET qty = 8 WHERE name = ?", {"none"}).last_insert_id, 0);
}

TEST_P(DbTest, BatchInsertUsesOneStatementPer200Rows) {
  std::vector<std::string> statements;
  std::mutex mu;
  db_->SetStatementHook([&](const Ctx&, steady_clock::time_point, const StatementFetch& f, const Error*) {
    std::lock_guard lock(mu);
    statements.push_back(f.Sql());
  });
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 450; ++i) rows.push_back({fmt::format("n{}", i), i});
  BatchResult r = db_->Transaction(kCtx, [&](Tx& tx) {
    return tx.InsertBatch(kCtx, "t_items", {"name", "qty"}, rows, {.id_column = "id"});
  });
  EXPECT_EQ(statements.size(), 3u);
  EXPECT_EQ(r.rows_affected, 450);
  ASSERT_EQ(r.ids.size(), 450u);
  Rows got = db_->Query(kCtx, "SELECT id, qty FROM t_items ORDER BY id");
  ASSERT_EQ(got.size(), 450u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].Int64("id"), r.ids[i]) << i;
    ASSERT_EQ(got[i].Int64("qty"), static_cast<int64_t>(i));
  }
  EXPECT_THROW(db_->InsertBatch(kCtx, "t_items", {"name", "qty"}, {{"only one value"}}), Error);
}

TEST_P(DbTest, StatementHookSeesTextRowsAndErrors) {
  struct Seen {
    std::string sql;
    int64_t rows;
    std::string error;
    bool traced;
  };
  std::vector<Seen> seen;
  db_->SetStatementHook([&](const Ctx& ctx, steady_clock::time_point begin, const StatementFetch& f,
                            const Error* err) {
    EXPECT_LE(begin, steady_clock::now());
    seen.push_back({f.Sql(), f.Rows(), err != nullptr ? err->what() : "", ctx.trace_id == "t-1"});
  });
  Ctx ctx;
  ctx.trace_id = "t-1";
  db_->Exec(ctx, "INSERT INTO t_items (name, qty) VALUES (?, ?)", {"O'Neil", 3});
  EXPECT_THROW(db_->Exec(ctx, "INSERT INTO t_missing (x) VALUES (?)", {1}), DbError);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sql, "INSERT INTO t_items (name, qty) VALUES ('O''Neil', 3)");
  EXPECT_EQ(seen[0].rows, 1);
  EXPECT_EQ(seen[0].error, "");
  EXPECT_TRUE(seen[0].traced);
  EXPECT_EQ(seen[1].rows, -1);
  EXPECT_NE(seen[1].error.find("t_missing"), std::string::npos) << seen[1].error;
  // A hook that throws does not fail the statement.
  db_->SetStatementHook([](const Ctx&, steady_clock::time_point, const StatementFetch&, const Error*) {
    throw std::runtime_error("logger broke");
  });
  EXPECT_EQ(db_->Exec(kCtx, "UPDATE t_items SET qty = 4").rows_affected, 1);
}

TEST_P(DbTest, RefusesSeveralStatementsAndExpiredContexts) {
  EXPECT_THROW(Exec("INSERT INTO t_items (name) VALUES ('a'); DELETE FROM t_items"), DbError);
  EXPECT_THROW(Exec("INSERT INTO t_items (name) VALUES (?); DELETE FROM t_items", {"a"}), DbError);
  EXPECT_EQ(Count(*db_), 0);
  Ctx late;
  late.deadline = steady_clock::now() - milliseconds(1);
  try {
    db_->Exec(late, "INSERT INTO t_items (name) VALUES (?)", {"late"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrDeadline));
  }
  EXPECT_EQ(Count(*db_), 0);
}

TEST_P(DbTest, Introspection) {
  Exec("CREATE INDEX idx_items_qty ON t_items (qty, name)");
  Exec("CREATE UNIQUE INDEX uk_items_name ON t_items (name)");
  auto tables = ListTables(kCtx, *db_);
  EXPECT_NE(std::find(tables.begin(), tables.end(), "t_items"), tables.end());
  EXPECT_TRUE(HasTable(kCtx, *db_, "t_items"));
  EXPECT_FALSE(HasTable(kCtx, *db_, "t_nope"));

  auto cols = ListColumns(kCtx, *db_, "t_items");
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0].name, "id");
  EXPECT_TRUE(cols[0].primary_key);
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_EQ(cols[1].name, "name");
  EXPECT_FALSE(cols[1].nullable);
  EXPECT_FALSE(cols[1].primary_key);
  EXPECT_EQ(cols[2].default_value.value_or("?"), "0");
  EXPECT_TRUE(cols[3].nullable);
  EXPECT_FALSE(cols[3].default_value.has_value());
  EXPECT_NE(cols[3].type.find("64"), std::string::npos) << cols[3].type;
  EXPECT_TRUE(HasColumn(kCtx, *db_, "t_items", "qty"));
  EXPECT_FALSE(HasColumn(kCtx, *db_, "t_items", "qtyx"));
  EXPECT_TRUE(ListColumns(kCtx, *db_, "t_nope").empty());

  auto idx = ListIndexes(kCtx, *db_, "t_items");
  auto find = [&](std::string_view name) -> const IndexInfo* {
    for (const auto& i : idx) {
      if (i.name == name) return &i;
    }
    return nullptr;
  };
  const IndexInfo* qty = find("idx_items_qty");
  ASSERT_NE(qty, nullptr);
  EXPECT_FALSE(qty->unique);
  EXPECT_EQ(qty->columns, (std::vector<std::string>{"qty", "name"}));
  const IndexInfo* uk = find("uk_items_name");
  ASSERT_NE(uk, nullptr);
  EXPECT_TRUE(uk->unique);
  EXPECT_FALSE(uk->primary);
  EXPECT_TRUE(HasIndex(kCtx, *db_, "t_items", "uk_items_name"));
  EXPECT_FALSE(HasIndex(kCtx, *db_, "t_items", "uk_none"));
  // Inside a transaction the schema is asked through it.
  db_->Transaction(kCtx, [&](Tx& tx) { EXPECT_TRUE(HasColumn(kCtx, tx, "t_items", "code")); });
}

TEST_P(DbTest, ConcurrentCallersShareThePool) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 15; ++i) {
          db_->Transaction(kCtx, [&](Tx& tx) {
            int64_t id = tx.Insert(kCtx, "INSERT INTO t_items (name, qty) VALUES (?, ?)", {fmt::format("t{}", t), i});
            tx.Exec(kCtx, "UPDATE t_items SET qty = qty + 1 WHERE id = ?", {id});
          });
          db_->Exec(kCtx, "SELECT COUNT(*) FROM t_items WHERE name = ?", {fmt::format("t{}", t)});
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(*db_), 120);
  PoolStats s = db_->Stats();
  EXPECT_LE(s.open, kind() == Dialect::Kind::kSqlite ? 1 : 4);
  EXPECT_EQ(s.in_use, 0);
}

// The server ends the sessions of the pool's idle connections and stays up (it was
// restarted, an administrator or a time-out ended them): the next statement of every
// kind succeeds on a new connection. A transaction whose session ends fails, and nothing
// of it stays.
TEST_P(DbTest, SessionsThatTheServerEndedAreReplaced) {
  if (kind() == Dialect::Kind::kSqlite) GTEST_SKIP() << "no server";
  const bool pg = kind() == Dialect::Kind::kPostgres;
  std::unique_ptr<DB> admin = open_other_();
  db_->SetPoolOptions({.max_open = 4, .max_idle = 4});
  auto session = [&](Executor& ex) {
    return ex.QueryRow(kCtx, pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()")->Int64(0);
  };
  // Four connections left idle in the pool, by their session ids.
  auto idle_sessions = [&] {
    std::vector<Tx> txs;
    std::vector<int64_t> ids;
    for (int i = 0; i < 4; ++i) {
      txs.push_back(db_->Begin(kCtx));
      ids.push_back(session(txs.back()));
    }
    for (Tx& tx : txs) tx.Commit(kCtx);
    EXPECT_EQ(db_->Stats().idle, 4);
    return ids;
  };
  // Ends the sessions and waits until the server lists none of them.
  auto end_sessions = [&](const std::vector<int64_t>& ids) {
    for (int64_t id : ids) {
      admin->Exec(kCtx, pg ? fmt::format("SELECT pg_terminate_backend({})", id) : fmt::format("KILL {}", id));
    }
    const std::string listed = pg ? "SELECT COUNT(*) FROM pg_stat_activity WHERE pid IN ?"
                                  : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN ?";
    for (int i = 0; admin->QueryRow(kCtx, listed, {ids})->Int64(0) > 0; ++i) {
      ASSERT_LT(i, 3000) << "the server still lists the ended sessions";
      std::this_thread::sleep_for(milliseconds(10));
    }
  };

  int64_t rows = 0;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"read", [&] { EXPECT_EQ(Count(*db_), rows); }},
      {"write", [&] { rows += Exec("INSERT INTO t_items (name) VALUES ('w')").rows_affected; }},
      {"insert",
       [&] {
         EXPECT_GT(db_->Insert(kCtx, "INSERT INTO t_items (name) VALUES (?)", {"i"}), 0);
         ++rows;
       }},
      {"batch", [&] { rows += db_->InsertBatch(kCtx, "t_items", {"name"}, {{Value("b1")}, {Value("b2")}}).rows_affected; }},
      {"transaction",
       [&] {
         db_->Transaction(kCtx, [&](Tx& tx) { tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES ('t')"); });
         ++rows;
       }},
  };
  for (const Step& step : steps) {
    const std::vector<int64_t> ended = idle_sessions();
    end_sessions(ended);
    try {
      step.run();
    } catch (const std::exception& e) {
      ADD_FAILURE() << step.what << ": " << e.what();
    }
  }
  EXPECT_EQ(Count(*db_), 5);

  {
    Tx tx = db_->Begin(kCtx);
    tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES ('lost')");
    end_sessions({session(tx)});
    EXPECT_THROW(tx.Exec(kCtx, "INSERT INTO t_items (name) VALUES ('lost')"), DbError);
    EXPECT_THROW(tx.Commit(kCtx), DbError);
  }
  EXPECT_EQ(Count(*db_, "name = ?", {"lost"}), 0);
  EXPECT_EQ(db_->Stats().in_use, 0);
}

// The server ends a session while its statement runs (an administrator, a pooler or a
// fail-over cuts it): a read on the handle runs again on a new connection, as often as
// its session is cut, and answers; a write and a transaction's read fail as they were
// cut, and nothing runs them again. The statements wait on a lock that another
// connection holds, so that each is cut while it runs.
TEST_P(DbTest, ReadsCutMidStatementRunAgainOnANewConnection) {
  if (kind() == Dialect::Kind::kSqlite) GTEST_SKIP() << "no server";
  const bool pg = kind() == Dialect::Kind::kPostgres;
  std::unique_ptr<DB> admin = open_other_();
  Exec("INSERT INTO t_items (name) VALUES ('a'), ('b')");
  std::mutex mu;
  std::vector<std::string> tried;  // the statements of db_ that reached a server, by outcome
  db_->SetStatementHook([&](const Ctx&, steady_clock::time_point, const StatementFetch& f, const Error* err) {
    std::lock_guard lock(mu);
    tried.push_back((err == nullptr ? "ok: " : "failed: ") + f.Sql());
  });
  // Holds the table's lock until the returned transaction ends: reads of the table wait.
  auto lock_table = [&] {
    Tx tx = admin->Begin(kCtx);
    tx.Exec(kCtx, pg ? "LOCK TABLE t_items IN ACCESS EXCLUSIVE MODE" : "LOCK TABLES t_items WRITE");
    return tx;
  };
  auto unlock_table = [&](Tx& tx) {
    if (!pg) tx.Exec(kCtx, "UNLOCK TABLES");
    tx.Commit(kCtx);
  };
  // Waits until a session of db_ runs `stmt` (it waits for the lock), other than those
  // already cut, and ends it; gives its id.
  std::vector<int64_t> cut;
  auto cut_session_running = [&](const std::string& stmt) {
    const std::string running =
        pg ? "SELECT pid FROM pg_stat_activity WHERE query = ? AND pid <> pg_backend_pid() AND pid NOT IN ?"
           : "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = ? AND ID <> CONNECTION_ID() AND ID NOT IN ?";
    std::vector<int64_t> not_these = cut;
    not_these.push_back(-1);
    std::optional<Row> row;
    for (int i = 0; !(row = admin->QueryRow(kCtx, running, {stmt, not_these})); ++i) {
      if (i == 6000) {
        ADD_FAILURE() << "no session runs " << stmt;
        return;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    const int64_t id = row->Int64(0);
    admin->Exec(kCtx, pg ? fmt::format("SELECT pg_terminate_backend({})", id) : fmt::format("KILL {}", id));
    cut.push_back(id);
  };
  Ctx ctx;  // a deadline far off: the budget of the tries is not what is tested
  ctx.deadline = steady_clock::now() + minutes(10);

  const std::string read = "SELECT COUNT(*) FROM t_items WHERE name <> 'x'";
  {
    Tx lock = lock_table();
    std::optional<int64_t> got;
    std::thread reader([&] {
      try {
        got = db_->QueryRow(ctx, read)->Int64(0);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "read: " << e.what();
      }
    });
    cut_session_running(read);
    cut_session_running(read);  // its second try is cut too
    unlock_table(lock);
    reader.join();
    EXPECT_EQ(got, 2);
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"failed: " + read, "failed: " + read, "ok: " + read}));

  const std::string write = "UPDATE t_items SET qty = qty + 1 WHERE name <> 'x'";
  const std::string tx_read = "SELECT COUNT(*) FROM t_items WHERE name <> 'y'";
  tried.clear();
  for (const std::string* stmt : {&write, &tx_read}) {
    Tx lock = lock_table();
    std::thread runner([&] {
      try {
        if (stmt == &write) {
          db_->Exec(ctx, write);
        } else {
          db_->Transaction(ctx, [&](Tx& tx) { tx.QueryRow(ctx, tx_read); });
        }
        ADD_FAILURE() << *stmt << ": no error";
      } catch (const DbError&) {
      }
    });
    cut_session_running(*stmt);
    unlock_table(lock);
    runner.join();
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"failed: " + write, "failed: " + tx_read}));
  db_->SetStatementHook(nullptr);
  EXPECT_EQ(Count(*db_, "qty = 0"), 2);
  EXPECT_EQ(db_->Stats().in_use, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, DbTest, ::testing::Values("sqlite", "postgres", "kingbase", "mysql"),
                         [](const auto& info) { return info.param; });

// ---- What only one back end has.

TEST(Sqlite, FileDatabaseKeepsOneConnectionAndHonoursDeadlines) {
  char tmpl[] = "/tmp/sqlite_db_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/x.db";
  {
    auto db = DB::Open("sqlite", path);
    db->SetPoolOptions({.max_open = 50, .max_idle = 50});
    EXPECT_EQ(db->pool_options().max_open, 1);
    db->Exec(kCtx, "CREATE TABLE t (a TEXT)");
    db->Exec(kCtx, "INSERT INTO t VALUES (?)", {std::string("nul\0inside", 10)});
    EXPECT_EQ(db->QueryRow(kCtx, "SELECT a FROM t")->Text(0), std::string("nul\0inside", 10));
    Ctx ctx;
    ctx.deadline = steady_clock::now() + milliseconds(50);
    auto start = steady_clock::now();
    try {
      db->Query(ctx, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT COUNT(*) FROM c");
      FAIL() << "endless query finished";
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrDeadline)) << e.what();
    }
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_EQ(db->QueryRow(kCtx, "SELECT COUNT(*) FROM t")->Int64(0), 1);  // still usable
  }
  auto again = DB::Open("sqlite", path);
  EXPECT_EQ(again->QueryRow(kCtx, "SELECT COUNT(*) FROM t")->Int64(0), 1);
  std::filesystem::remove_all(tmpl);
}

// Two handles on one file stand for two processes (the server and a command-line tool):
// their writing transactions queue for the file's write lock instead of failing with
// SQLITE_BUSY, and no counter update is lost while readers run beside them.
TEST(Sqlite, WritersQueueAndReadersSeeCommittedWrites) {
  char tmpl[] = "/tmp/sqlite_wal_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/x.db";
  auto a = DB::Open("sqlite", path);
  auto b = DB::Open("sqlite", path);
  EXPECT_EQ(a->QueryRow(kCtx, "PRAGMA journal_mode")->Text(0), "wal");
  a->Exec(kCtx, "CREATE TABLE counter (id INTEGER PRIMARY KEY, n BIGINT NOT NULL)");
  a->Exec(kCtx, "CREATE TABLE codes (code TEXT NOT NULL UNIQUE)");
  a->Exec(kCtx, "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, batch BIGINT, k BIGINT)");
  a->Exec(kCtx, "INSERT INTO counter (id, n) VALUES (1, 0)");

  constexpr int kThreads = 8, kRounds = 40, kBatch = 50;
  std::atomic<int> numbered{0}, imported{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DB& db = t % 2 == 0 ? *a : *b;
      DB& other = t % 2 == 0 ? *b : *a;
      try {
        for (int i = 0; i < kRounds; ++i) {
          if (i % 4 == 3) {
            // An import: many rows in one transaction, seen whole or not at all.
            int64_t batch = t * 1000 + i;
            std::vector<std::vector<Value>> rows;
            for (int k = 0; k < kBatch; ++k) rows.push_back({batch, k});
            db.Transaction(kCtx, [&](Tx& tx) { tx.InsertBatch(kCtx, "items", {"batch", "k"}, rows); });
            ++imported;
            int64_t n = other.QueryRow(kCtx, "SELECT COUNT(*) FROM items WHERE batch = ?", {batch})->Int64(0);
            EXPECT_EQ(n, kBatch);
            continue;
          }
          // Code numbering: read the counter, write it back one higher, use the number.
          int64_t got = db.Transaction(kCtx, [&](Tx& tx) {
            int64_t n = tx.QueryRow(kCtx, "SELECT n FROM counter WHERE id = 1")->Int64(0) + 1;
            tx.Exec(kCtx, "UPDATE counter SET n = ? WHERE id = 1", {n});
            tx.Exec(kCtx, "INSERT INTO codes (code) VALUES (?)", {fmt::format("C{:05}", n)});
            return n;
          });
          ++numbered;
          // Read connections of both handles see the committed number at once.
          EXPECT_GE(db.QueryRow(kCtx, "SELECT n FROM counter WHERE id = 1")->Int64(0), got);
          EXPECT_TRUE(other.QueryRow(kCtx, "SELECT 1 FROM codes WHERE code = ?", {fmt::format("C{:05}", got)}));
          int64_t items = db.QueryRow(kCtx, "SELECT COUNT(*) FROM items")->Int64(0);
          EXPECT_EQ(items % kBatch, 0) << "an import seen half done";
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a->QueryRow(kCtx, "SELECT n FROM counter WHERE id = 1")->Int64(0), numbered.load());
  EXPECT_EQ(b->QueryRow(kCtx, "SELECT COUNT(DISTINCT code) FROM codes")->Int64(0), numbered.load());
  EXPECT_EQ(a->QueryRow(kCtx, "SELECT COUNT(*) FROM items")->Int64(0), imported.load() * kBatch);
  EXPECT_EQ(a->Stats().open, 1);  // one writing connection per handle
  EXPECT_GT(a->ReaderStats().open, 0);
  a.reset();
  b.reset();
  std::filesystem::remove_all(tmpl);
}

TEST(Sqlite, HandleRefusesStatementsInsideItsOwnTransaction) {
  char tmpl[] = "/tmp/sqlite_tx_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    auto db = DB::Open("sqlite", std::string(tmpl) + "/x.db");
    db->Exec(kCtx, "CREATE TABLE t (a BIGINT)");
    db->Transaction(kCtx, [&](Tx& tx) {
      tx.Exec(kCtx, "INSERT INTO t VALUES (1)");
      // A read on a read connection would not see the row above; a write would wait for
      // the connection this transaction holds.
      EXPECT_THROW(db->QueryRow(kCtx, "SELECT COUNT(*) FROM t"), Error);
      EXPECT_THROW(db->Exec(kCtx, "INSERT INTO t VALUES (2)"), Error);
    });
    EXPECT_EQ(db->QueryRow(kCtx, "SELECT COUNT(*) FROM t")->Int64(0), 1);
    // A query that writes goes to the writing connection.
    EXPECT_EQ(db->Query(kCtx, "WITH x(v) AS (VALUES (5)) INSERT INTO t SELECT v FROM x").size(), 0u);
    EXPECT_EQ(db->QueryRow(kCtx, "SELECT SUM(a) FROM t")->Int64(0), 6);
  }
  std::filesystem::remove_all(tmpl);
}

// A burst of parallel reads on a SQLite file opens one read connection each; once they
// have been idle for the idle time only the kept ones are left open, and reads go on
// as before.
TEST(Sqlite, ReadConnectionsOfABurstCloseWhenIdle) {
  char tmpl[] = "/tmp/sqlite_idle_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    auto db = DB::Open("sqlite", std::string(tmpl) + "/x.db");
    db->Exec(kCtx, "CREATE TABLE t (n BIGINT)");
    db->Exec(kCtx, "INSERT INTO t VALUES (?)", {1});
    db->SetReadConnections(32, 2, milliseconds(30));
    // The hook runs while the statement's connection is still lent: holding every
    // reader there until all have run makes them open at the same time.
    constexpr int kReaders = 12;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    db->SetStatementHook([&](const Ctx&, steady_clock::time_point, const StatementFetch&, const Error*) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, seconds(5), [&] { return arrived >= kReaders; });
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&] { EXPECT_EQ(db->QueryRow(kCtx, "SELECT n FROM t")->Int64(0), 1); });
    }
    for (auto& t : threads) t.join();
    db->SetStatementHook(nullptr);
    EXPECT_EQ(db->ReaderStats().open, kReaders);
    auto end = steady_clock::now() + seconds(2);
    while (db->ReaderStats().open > 2 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
    PoolStats s = db->ReaderStats();
    EXPECT_EQ(s.open, 2);
    EXPECT_EQ(s.idle_closed, kReaders - 2);
    EXPECT_EQ(db->QueryRow(kCtx, "SELECT COUNT(*) FROM t")->Int64(0), 1);
    EXPECT_EQ(db->ReaderStats().open, 2);
  }
  std::filesystem::remove_all(tmpl);
}

// A write on the handle that waits for the writing connection, held by a transaction,
// gives its fiber's thread back meanwhile (it holds no read connection while it waits).
TEST(Sqlite, AWriteThatWaitsForTheWriterGivesItsThreadBack) {
  char tmpl[] = "/tmp/sqlite_fiber_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    auto db = DB::Open("sqlite", std::string(tmpl) + "/x.db");
    db->Exec(kCtx, "CREATE TABLE t (n BIGINT)");
    std::mutex mu;
    std::condition_variable cv;
    bool began = false, commit = false;
    std::thread writer([&] {
      Tx tx = db->Begin(kCtx);
      tx.Exec(kCtx, "INSERT INTO t VALUES (1)");
      std::unique_lock lock(mu);
      began = true;
      cv.notify_all();
      cv.wait_for(lock, seconds(10), [&] { return commit; });  // a bound for a broken build only
      lock.unlock();
      tx.Commit(kCtx);
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return began; });
    }
    std::vector<std::string> log;
    OneWorker worker;
    worker.Start([&] {
      db->Exec(kCtx, "INSERT INTO t VALUES (2)");
      log.push_back("written");
    });
    worker.Start([&] { log.push_back("other ran"); });
    worker.Run();
    EXPECT_EQ(log, (std::vector<std::string>{"other ran"}));
    {
      std::lock_guard lock(mu);
      commit = true;
      cv.notify_all();
    }
    writer.join();
    ASSERT_TRUE(worker.AwaitPost());
    worker.Run();
    EXPECT_EQ(log, (std::vector<std::string>{"other ran", "written"}));
    EXPECT_EQ(db->QueryRow(kCtx, "SELECT SUM(n) FROM t")->Int64(0), 3);
  }
  std::filesystem::remove_all(tmpl);
}

TEST(Sqlite, FirstRowOfEachTableReportsItsId) {
  // Both first rows get rowid 1: the second insert must still report it.
  auto db = DB::Open("sqlite", ":memory:");
  db->Exec(kCtx, "CREATE TABLE a (id integer PRIMARY KEY AUTOINCREMENT, v text)");
  db->Exec(kCtx, "CREATE TABLE b (id integer PRIMARY KEY AUTOINCREMENT, v text)");
  EXPECT_EQ(db->Insert(kCtx, "INSERT INTO a (v) VALUES (?)", {"x"}), 1);
  EXPECT_EQ(db->Insert(kCtx, "insert into b (v) values (?)", {"y"}), 1);
  EXPECT_EQ(db->Exec(kCtx, "UPDATE b SET v = ?", {"z"}).last_insert_id, 0);
}

TEST(Open, RefusesUnknownDrivers) {
  try {
    DB::Open("SQLite", ":memory:");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unsupported database driver: \"SQLite\"");
  }
  EXPECT_THROW(DB::Open("mysql", "no slash here"), Error);
}

// ---- Statements whose connection the server dropped unnoticed (no word, no close seen
// before the statement went out), with a driver whose connections the test kills.

struct FakeServer {
  int opened = 0;
  std::set<int> dropped;  // connections (by number, from 1) the server no longer has
  bool drop_all = false;   // every connection is dropped
  bool unsent = false;     // whether a dropped connection's failure says the statement never left
  std::vector<std::string> ran;  // "<connection>: <statement>" of what reached the server
};

class DroppableConn : public Conn {
 public:
  DroppableConn(FakeServer& s, int number) : s_(s), number_(number) {}
  ExecResult Run(const Bound& st, Rows*, Deadline) override {
    Reach(st.sql);
    return {};
  }
  void Command(std::string_view sql) override { Reach(std::string(sql)); }
  bool Broken() const override { return broken_; }

 private:
  void Reach(const std::string& sql) {
    if (s_.drop_all || s_.dropped.contains(number_)) {
      broken_ = true;
      throw ConnLostError("lost", s_.unsent);
    }
    s_.ran.push_back(fmt::format("{}: {}", number_, sql));
  }
  FakeServer& s_;
  int number_;
  bool broken_ = false;
};

class DroppableDriver : public Driver {
 public:
  explicit DroppableDriver(FakeServer& s) : s_(s) {}
  Dialect dialect() const override { return Dialect::Postgres(); }
  std::unique_ptr<Conn> Connect() override { return std::make_unique<DroppableConn>(s_, ++s_.opened); }

 private:
  FakeServer& s_;
};

TEST(DroppedConnection, OnlyWhatCannotRunTwiceRunsAgainOnANewConnection) {
  struct Case {
    const char* sql;
    bool unsent;
    std::vector<std::string> ran;  // empty: the statement fails
  };
  const Case cases[] = {
      {"SELECT name FROM t", false, {"3: SELECT name FROM t"}},
      {" /* list */ -- the first page\n (select name FROM t)", false, {"3:  /* list */ -- the first page\n (select name FROM t)"}},
      {"SHOW server_version", false, {"3: SHOW server_version"}},
      {"UPDATE t SET a = 1", false, {}},
      {"INSERT INTO t VALUES (1)", false, {}},
      {"WITH d AS (DELETE FROM t RETURNING id) SELECT id FROM d", false, {}},
      {"SELECTED", false, {}},
      // The statement never reached the server: a write too runs again.
      {"UPDATE t SET a = 1", true, {"3: UPDATE t SET a = 1"}},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.unsent = c.unsent;
    DB db(std::make_unique<DroppableDriver>(server));
    db.SetPoolOptions({.max_open = 2, .max_idle = 2});
    {
      Tx a = db.Begin(kCtx), b = db.Begin(kCtx);  // connections 1 and 2, then idle
    }
    server.ran.clear();
    server.dropped = {1, 2};
    // The retry takes a new connection, not the other idle one that went with the first.
    try {
      db.Exec(kCtx, c.sql);
      EXPECT_EQ(server.ran, c.ran) << c.sql;
    } catch (const ConnLostError&) {
      EXPECT_TRUE(c.ran.empty()) << c.sql;
      EXPECT_TRUE(server.ran.empty()) << c.sql;
    }
    EXPECT_EQ(db.Stats().in_use, 0);
    EXPECT_LE(db.Stats().open, 2);
  }
}

TEST(DroppedConnection, ATransactionBeginsAgainButNeverRunsAgain) {
  FakeServer server;
  DB db(std::make_unique<DroppableDriver>(server));
  db.SetPoolOptions({.max_open = 2, .max_idle = 2});
  db.Exec(kCtx, "SELECT 1");  // connection 1, idle
  server.dropped = {1};
  server.ran.clear();
  // Nothing ran in a transaction that did not begin: it begins on a new connection.
  db.Transaction(kCtx, [&](Tx& tx) { tx.Exec(kCtx, "UPDATE t SET a = 1"); });
  EXPECT_EQ(server.ran, (std::vector<std::string>{"2: BEGIN", "2: UPDATE t SET a = 1", "2: COMMIT"}));

  // Once it ran a statement, the transaction is gone with its connection, reads as well.
  server.ran.clear();
  EXPECT_THROW(db.Transaction(kCtx,
                              [&](Tx& tx) {
                                tx.Exec(kCtx, "UPDATE t SET a = 2");
                                server.dropped.insert(2);
                                tx.Query(kCtx, "SELECT a FROM t");
                              }),
               ConnLostError);
  EXPECT_EQ(server.ran, (std::vector<std::string>{"2: BEGIN", "2: UPDATE t SET a = 2"}));

  // A read runs again as long as its new connections are lost too, each time on a new
  // one, and the lost ones are closed.
  server.ran.clear();
  server.dropped = {1, 2, 3, 4};
  EXPECT_EQ(db.Query(kCtx, "SELECT a FROM t").size(), 0u);
  EXPECT_EQ(server.opened, 5);
  EXPECT_EQ(server.ran, (std::vector<std::string>{"5: SELECT a FROM t"}));
  EXPECT_EQ(db.Stats().open, 1);

  // A server that cuts every session: the read fails once its deadline comes, with the
  // lost connection's error rather than the deadline's.
  server.ran.clear();
  server.drop_all = true;
  Ctx soon;
  soon.deadline = steady_clock::now() + milliseconds(300);
  try {
    db.Query(soon, "SELECT a FROM t");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(dynamic_cast<const ConnLostError*>(&e), nullptr) << e.what();
  }
  EXPECT_GT(server.opened, 6);
  EXPECT_TRUE(server.ran.empty());
  EXPECT_EQ(db.Stats().in_use, 0);
  EXPECT_EQ(db.Stats().open, 0);
}

// ---- Reads that the store turns away for a lock held elsewhere.

// A driver whose statements fail with `error` while `failures` lasts. With read
// connections it stands for SQLite on a file (reads on the read pool), without for a
// server.
struct BusyStore {
  std::exception_ptr error;
  int failures = 0;
  std::exception_ptr then;  // thrown once after them, when set
  std::vector<std::string> ran;  // every try, failed or not
};

class BusyConn : public Conn {
 public:
  explicit BusyConn(BusyStore& s) : s_(s) {}
  ExecResult Run(const Bound& st, Rows* rows, Deadline) override {
    s_.ran.push_back(st.sql);
    if (s_.failures > 0) {
      --s_.failures;
      std::rethrow_exception(s_.error);
    }
    if (s_.then) std::rethrow_exception(std::exchange(s_.then, nullptr));
    if (rows != nullptr) {
      *rows = Rows(Columns{"n"});
      rows->Add({Value(int64_t{7})});
    }
    return {};
  }
  void Command(std::string_view) override {}
  bool ReadOnly(const std::string& sql) override { return sql.starts_with("SELECT"); }
  bool Broken() const override { return false; }

 private:
  BusyStore& s_;
};

class BusyDriver : public Driver {
 public:
  BusyDriver(BusyStore& s, bool readers) : s_(s), readers_(readers) {}
  Dialect dialect() const override { return readers_ ? Dialect::Sqlite() : Dialect::Postgres(); }
  std::unique_ptr<Conn> Connect() override { return std::make_unique<BusyConn>(s_); }
  bool SingleConnection() const override { return readers_; }
  bool ReadConnections() const override { return readers_; }

 private:
  BusyStore& s_;
  bool readers_;
};

TEST(BusyStore, AReadRunsAgainUntilTheLockIsGoneAndNothingElseDoes) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool readers;
    bool again;  // whether a read runs again after it
  };
  const Case cases[] = {
      {"sqlite busy", std::make_exception_ptr(SqliteError("database is locked", 5)), true, true},
      {"sqlite busy recovery", std::make_exception_ptr(SqliteError("database is locked", 261)), true, true},
      {"sqlite locked", std::make_exception_ptr(SqliteError("database table is locked", 6)), true, true},
      {"sqlite shared cache locked", std::make_exception_ptr(SqliteError("database table is locked: t", 262)), true, true},
      {"sqlite other", std::make_exception_ptr(SqliteError("no such table: t", 1)), true, false},
      {"pg serialization", std::make_exception_ptr(PgError("ERROR: canceling statement due to conflict with recovery", "40001")), false, true},
      {"pg deadlock", std::make_exception_ptr(PgError("ERROR: deadlock detected", "40P01")), false, true},
      {"pg lock timeout", std::make_exception_ptr(PgError("ERROR: canceling statement due to lock timeout", "55P03")), false, false},
      {"mysql deadlock", std::make_exception_ptr(MysqlError("Error 1213 (40001): Deadlock found", 1213, "40001")), false, true},
      {"mysql lock wait timeout", std::make_exception_ptr(MysqlError("Error 1205 (HY000): Lock wait timeout", 1205, "HY000")), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusyStore store;
    DB db(std::make_unique<BusyDriver>(store, c.readers));
    store.error = c.error;

    store.failures = 3;
    if (c.again) {
      auto row = db.QueryRow(kCtx, "SELECT n FROM t");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Int64(0), 7);
      EXPECT_EQ(store.ran.size(), 4u);
    } else {
      EXPECT_THROW(db.QueryRow(kCtx, "SELECT n FROM t"), DbError);
      EXPECT_EQ(store.ran.size(), 1u);
    }

    // A read whose deadline comes while the store is busy fails with the store's error,
    // also when its last try meets the deadline (the statement interrupted at it).
    if (c.again) {
      store.ran.clear();
      store.failures = 1;
      store.then = std::make_exception_ptr(Error(kErrDeadline));
      Ctx ctx;
      ctx.deadline = steady_clock::now() + hours(1);
      try {
        db.QueryRow(ctx, "SELECT n FROM t");
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_FALSE(errors::Is(e, kErrDeadline)) << e.what();
        EXPECT_TRUE(IsBusy(e)) << e.what();
      }
      EXPECT_EQ(store.ran.size(), 2u);
    }

    // A write fails as it did, and so does a read of a transaction (whose caller decides
    // about the whole).
    store.ran.clear();
    store.failures = 1;
    EXPECT_THROW(db.Exec(kCtx, "UPDATE t SET n = 1"), DbError);
    store.failures = 1;
    {
      Tx tx = db.Begin(kCtx);
      EXPECT_THROW(tx.Query(kCtx, "SELECT n FROM t"), DbError);
    }
    EXPECT_EQ(store.ran, (std::vector<std::string>{"UPDATE t SET n = 1", "SELECT n FROM t"}));
    EXPECT_EQ(db.Stats().in_use, 0);
    EXPECT_EQ(db.ReaderStats().in_use, 0);
  }
}

// The real thing: in SQLite's shared-cache mode a read of a table that a transaction is
// writing fails at once with SQLITE_LOCKED (no busy timeout waits for it). A read that
// meets the lock gets its rows once the writer commits; one whose deadline comes first
// fails with the store's own error, as it did before it ran again.
TEST(BusyStore, ASqliteReadThatMeetsALockGetsItsRowsOnceTheLockIsGone) {
  char tmpl[] = "/tmp/sqlite_locked_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    auto db = DB::Open("sqlite", std::string("file:") + tmpl + "/x.db?cache=shared");
    db->Exec(kCtx, "CREATE TABLE t (n BIGINT)");
    db->Exec(kCtx, "INSERT INTO t VALUES (1)");
    std::mutex mu;
    std::condition_variable cv;
    int busy = 0;
    db->SetStatementHook([&](const Ctx&, steady_clock::time_point, const StatementFetch&, const Error* err) {
      if (err == nullptr || !IsBusy(*err)) return;
      std::lock_guard lock(mu);
      ++busy;
      cv.notify_all();
    });
    auto met_the_lock = [&] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, seconds(10), [&] { return busy > 0; });  // a bound for a broken build only
      return busy;
    };

    {
      Tx tx = db->Begin(kCtx);
      tx.Exec(kCtx, "INSERT INTO t VALUES (2)");
      std::optional<int64_t> got;
      std::thread reader([&] {
        try {
          got = db->QueryRow(kCtx, "SELECT SUM(n) FROM t")->Int64(0);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
      EXPECT_GT(met_the_lock(), 0);
      tx.Commit(kCtx);
      reader.join();
      EXPECT_EQ(got, 3);
    }

    busy = 0;
    {
      Tx tx = db->Begin(kCtx);
      tx.Exec(kCtx, "INSERT INTO t VALUES (4)");
      std::thread reader([&] {
        Ctx ctx;
        ctx.deadline = steady_clock::now() + milliseconds(300);
        try {
          db->QueryRow(ctx, "SELECT SUM(n) FROM t");
          ADD_FAILURE() << "read a table while it was being written";
        } catch (const Error& e) {
          auto* lite = dynamic_cast<const SqliteError*>(&e);
          ASSERT_NE(lite, nullptr) << e.what();
          EXPECT_EQ(lite->code(), 262) << e.what();
          EXPECT_TRUE(IsDatabaseError(e));
          EXPECT_FALSE(errors::Is(e, kErrDeadline));
        }
      });
      reader.join();  // the lock stays until the read gave up
      tx.Commit(kCtx);
    }
    EXPECT_GT(busy, 1);  // it did try again before its deadline
    db->SetStatementHook(nullptr);
    EXPECT_EQ(db->QueryRow(kCtx, "SELECT SUM(n) FROM t")->Int64(0), 7);
  }
  std::filesystem::remove_all(tmpl);
}

// Reads on a SQLite file take at most two read connections a core, however many run at
// once; the others wait for one.
// The cores are those the process may run on (taskset, a cpuset), not the machine's.
TEST(Cores, AreThoseOfTheAffinityMask) {
  int on_one = 0, reads_on_one = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    on_one = UsableCores();
    reads_on_one = DB::DefaultReadConnections();
  }).join();
  EXPECT_EQ(on_one, 1);
  EXPECT_EQ(reads_on_one, 2);
}

TEST(Sqlite, ReadConnectionsAreTwoACore) {
  char tmpl[] = "/tmp/sqlite_cores_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    auto db = DB::Open("sqlite", std::string(tmpl) + "/x.db");
    db->Exec(kCtx, "CREATE TABLE t (n BIGINT)");
    const int limit = DB::DefaultReadConnections();
    EXPECT_EQ(limit, 2 * UsableCores());
    // Each read holds its connection in the hook until as many as the limit hold one and
    // the others wait for one (the bound is for a broken build only).
    constexpr int kMore = 8;
    std::mutex mu;
    int arrived = 0, most_open = 0;
    db->SetStatementHook([&](const Ctx&, steady_clock::time_point, const StatementFetch&, const Error*) {
      std::unique_lock lock(mu);
      ++arrived;
      most_open = std::max(most_open, db->ReaderStats().open);
      for (auto end = steady_clock::now() + seconds(10); steady_clock::now() < end;) {
        if (arrived > limit || (arrived == limit && db->ReaderStats().waits == kMore)) break;
        lock.unlock();
        std::this_thread::sleep_for(milliseconds(1));
        lock.lock();
      }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < limit + kMore; ++i) {
      threads.emplace_back([&] { EXPECT_EQ(db->Query(kCtx, "SELECT n FROM t").size(), 0u); });
    }
    for (auto& t : threads) t.join();
    db->SetStatementHook(nullptr);
    EXPECT_EQ(arrived, limit + kMore);
    EXPECT_EQ(most_open, limit);
    EXPECT_EQ(db->ReaderStats().waits, kMore);
  }
  std::filesystem::remove_all(tmpl);
}

TEST(Postgres, KingbaseReportsPostgresAndUnknownWordsBecomeSessionSettings) {
  std::string dsn = Env("TAMREL_TEST_PG_DSN");
  if (dsn.empty()) GTEST_SKIP() << "TAMREL_TEST_PG_DSN not set";
  auto kb = DB::Open("kingbase", dsn + " TimeZone=Asia/Shanghai application_name=tamrel_test",
                     {.simple_protocol = false});
  EXPECT_EQ(kb->dialect().Name(), "postgres");
  // Kingbase never keeps prepared statements on the server; PostgreSQL does unless told.
  const char* prepared = "SELECT COUNT(*) FROM pg_prepared_statements WHERE 1 = ?";
  EXPECT_EQ(kb->QueryRow(kCtx, prepared, {1})->Int64(0), 0);
  auto simple = DB::Open("postgres", dsn, {.simple_protocol = true});
  EXPECT_EQ(simple->QueryRow(kCtx, prepared, {1})->Int64(0), 0);
  auto named = DB::Open("postgres", dsn);
  EXPECT_EQ(named->QueryRow(kCtx, prepared, {1})->Int64(0), 1);
  EXPECT_EQ(kb->QueryRow(kCtx, "SHOW TimeZone")->Text(0), "Asia/Shanghai");
  EXPECT_EQ(kb->QueryRow(kCtx, "SHOW application_name")->Text(0), "tamrel_test");
  // Text cannot carry a zero byte on PostgreSQL: refused, never cut short.
  EXPECT_THROW(kb->Exec(kCtx, "SELECT ?", {std::string("a\0b", 3)}), DbError);
  EXPECT_THROW(DB::Open("postgres", dsn + " port=1"), DbError);

  // A kept prepared statement whose result shape changed with the schema is prepared again.
  auto pg = DB::Open("postgres", dsn);
  pg->Exec(kCtx, "DROP TABLE IF EXISTS t_plan");
  pg->Exec(kCtx, "CREATE TABLE t_plan (id BIGINT)");
  pg->Exec(kCtx, "INSERT INTO t_plan VALUES (?)", {1});
  EXPECT_EQ(pg->Query(kCtx, "SELECT * FROM t_plan WHERE id = ?", {1}).columns().size(), 1u);
  pg->Exec(kCtx, "ALTER TABLE t_plan ADD COLUMN extra TEXT DEFAULT 'x'");
  Rows rows = pg->Query(kCtx, "SELECT * FROM t_plan WHERE id = ?", {1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text("extra"), "x");
  pg->Exec(kCtx, "DROP TABLE t_plan");
}

TEST(Mysql, DefaultCollationFallsBackOnMariaDBAndSystemVariablesApply) {
  std::string dsn = Env("TAMREL_TEST_MYSQL_DSN");
  if (dsn.empty()) GTEST_SKIP() << "TAMREL_TEST_MYSQL_DSN not set";
  std::string bare = dsn.substr(0, dsn.find('?'));
  // Without charset the normalised DSN asks for utf8mb4_0900_ai_ci, which MariaDB lacks.
  auto db = DB::Open("mysql", NormalizeMySQLDSN(bare + "?sql_mode=%27ANSI_QUOTES%27"));
  EXPECT_EQ(db->QueryRow(kCtx, "SELECT @@character_set_connection")->Text(0), "utf8mb4");
  EXPECT_NE(db->QueryRow(kCtx, "SELECT @@sql_mode")->Text(0).find("ANSI_QUOTES"), std::string::npos);
  EXPECT_THROW(DB::Open("mysql", bare + "?sql_mode=x%27%3B%20DROP"), DbError);
  // Times are wall-clock times in the DSN's zone.
  auto utc = DB::Open("mysql", bare + "?loc=UTC&charset=utf8mb4");
  Time t = time_point_cast<Time::duration>(sys_days(year(2025) / 1 / 2) + hours(3));
  EXPECT_EQ(utc->QueryRow(kCtx, "SELECT CAST(? AS CHAR)", {t})->Text(0), "2025-01-02 03:00:00");
  auto sh = DB::Open("mysql", bare + "?loc=Asia%2FShanghai&charset=utf8mb4");
  EXPECT_EQ(sh->QueryRow(kCtx, "SELECT CAST(? AS CHAR)", {t})->Text(0), "2025-01-02 11:00:00");
  EXPECT_EQ(sh->QueryRow(kCtx, "SELECT CAST('2025-01-02 11:00:00' AS DATETIME)")->Get<Time>(0), t);
}

// A result read to its end must not stay with the cached statement: on every pooled
// connection that would keep the last list of ids or page of records for good.
TEST(Mysql, AResultReadWholeIsFreedWithItsStatement) {
  std::string dsn = Env("TAMREL_TEST_MYSQL_DSN");
  if (dsn.empty()) GTEST_SKIP() << "TAMREL_TEST_MYSQL_DSN not set";
  auto db = DB::Open("mysql", NormalizeMySQLDSN(dsn));
  const std::string sql =
      "WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < 999) "
      "SELECT a.n * 1000 + b.n AS n, REPEAT('x', 40) AS pad FROM seq a CROSS JOIN seq b "
      "WHERE a.n * 1000 + b.n < ?";
  // The statement is prepared and cached by a small run first, so that what is left
  // afterwards is only what the large one kept.
  EXPECT_EQ(db->Query(kCtx, sql, {2}).size(), 2u);
  const size_t before = mallinfo2().uordblks;
  {
    Rows rows = db->Query(kCtx, sql, {100000});
    ASSERT_EQ(rows.size(), 100000u);
  }
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + (1u << 20)) << "kept " << (after - before) << " bytes";
}

}  // namespace
}  // namespace tamrel::sql

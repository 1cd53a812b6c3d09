/*
 * Checks, on SQLite, MySQL and PostgreSQL, the helpers that tell a bulk insert which ids its rows
 * get. Before each test a fixture opens the back end named by the test parameter and creates an
 * empty table; the two server back ends are skipped when their environment variable gives no DSN.
 * Each helper is tested in full on the one back end that supports it, and the others must give its
 * "cannot tell" answer: 0, an empty list or false.
 */
#include "platform/sql/bulk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sql/mysql_dsn.hpp"
#include "platform/testing/server_lock.hpp"

namespace tamrel::sql {
namespace {

const Ctx kCtx = Ctx::Background();

class BulkTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& backend = GetParam();
    // An unset variable reads as empty, so both cases skip the test; building a std::string from
    // the null pointer would be undefined.
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v != nullptr ? v : "");
    };
    if (backend == "sqlite") {
      db_ = DB::Open("sqlite", ":memory:");
    } else if (backend == "postgres") {
      const std::string dsn = env("TAMREL_TEST_PG_DSN");
      if (dsn.empty()) GTEST_SKIP() << "TAMREL_TEST_PG_DSN not set";
      lock_ = std::make_unique<tamrel::testing::ServerLock>(dsn);
      db_ = DB::Open("postgres", dsn);
    } else {
      const std::string dsn = env("TAMREL_TEST_MYSQL_DSN");
      if (dsn.empty()) GTEST_SKIP() << "TAMREL_TEST_MYSQL_DSN not set";
      lock_ = std::make_unique<tamrel::testing::ServerLock>(dsn);
      db_ = DB::Open("mysql", NormalizeMySQLDSN(dsn));
    }
    // A run that ended before TearDown may have left the table on a server, and the plain CREATE
    // below would then fail.
    db_->Exec(kCtx, "DROP TABLE IF EXISTS t_bulk_rows");
    // Indexed by the numeric value of Dialect::Kind, so the order here must follow that enum:
    // SQLite, MySQL, PostgreSQL.
    const char* ddl[] = {
        "CREATE TABLE t_bulk_rows (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL "
        "DEFAULT '')",
        "CREATE TABLE t_bulk_rows (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, body TEXT NOT "
        "NULL)",
        "CREATE TABLE t_bulk_rows (id BIGSERIAL PRIMARY KEY, body TEXT NOT NULL DEFAULT '')"};
    db_->Exec(kCtx, ddl[static_cast<int>(db_->dialect().kind())]);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when db_ is still null.
    if (db_) db_->Exec(kCtx, "DROP TABLE IF EXISTS t_bulk_rows");
  }

  Dialect::Kind kind() const { return db_->dialect().kind(); }

  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const Row& r : db_->Query(kCtx, "SELECT body FROM t_bulk_rows ORDER BY id"))
      out.push_back(r.Text(0));
    return out;
  }

  std::unique_ptr<tamrel::testing::ServerLock> lock_;  // released after db_ closes
  std::unique_ptr<DB> db_;
};

// The guess names the id the next insert gets, and follows rows inserted meanwhile.
TEST_P(BulkTest, NextAutoIncrementNamesTheNextId) {
  if (kind() != Dialect::Kind::kMysql) {
    EXPECT_EQ(NextAutoIncrement(kCtx, *db_, "t_bulk_rows"), 0u);
    return;
  }
  EXPECT_EQ(NextAutoIncrement(kCtx, *db_, "t_no_such_table"), 0u);
  // Each round adds two rows, so with a step of 1 on the new table the guesses run 1, 3, 5 and the
  // last check sees 7.
  for (int round = 0; round < 3; ++round) {
    const uint64_t next = NextAutoIncrement(kCtx, *db_, "t_bulk_rows");
    const int64_t id = db_->Transaction(kCtx, [&](Tx& tx) {
      EXPECT_EQ(NextAutoIncrement(kCtx, tx, "t_bulk_rows"), next);
      return tx.Insert(kCtx, "INSERT INTO t_bulk_rows (body) VALUES (?), (?)", {"a", "b"});
    });
    // For a multi-row INSERT MySQL reports the id of the first row, hence `next` and not `next +
    // 1`.
    EXPECT_EQ(static_cast<uint64_t>(id), next) << round;
    EXPECT_EQ(NextAutoIncrement(kCtx, *db_, "t_bulk_rows"), next + 2) << round;
  }
}

// Reserved ids are the table's own: rows inserted with them and rows numbered by the
// table afterwards never meet, also after a transaction that reserved ids rolled back.
TEST_P(BulkTest, ReservedIdsAreNeverHandedOutAgain) {
  if (kind() != Dialect::Kind::kPostgres) {
    EXPECT_TRUE(ReserveIds(kCtx, *db_, "t_bulk_rows", "id", 5).empty());
    return;
  }
  EXPECT_TRUE(ReserveIds(kCtx, *db_, "t_bulk_rows", "id", 0).empty());
  std::vector<int64_t> dropped;
  {
    Tx tx = db_->Begin(kCtx);
    dropped = ReserveIds(kCtx, tx, "t_bulk_rows", "id", 3);
    // A PostgreSQL sequence does not go back on rollback, so these three ids stay used up and the
    // next reservation must start above them.
    tx.Rollback(kCtx);
  }
  std::vector<int64_t> ids = db_->Transaction(kCtx, [&](Tx& tx) {
    std::vector<int64_t> got = ReserveIds(kCtx, tx, "t_bulk_rows", "id", 450);
    for (int64_t id : got)
      tx.Exec(kCtx, "INSERT INTO t_bulk_rows (id, body) VALUES (?, ?)", {id, "given"});
    return got;
  });
  // Stops here on a wrong size, since front() and back() below are undefined on an empty vector.
  ASSERT_EQ(ids.size(), 450u);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_GT(ids.front(), dropped.back());
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  // Inserting explicit ids does not advance the sequence; this id lies above them only because
  // reserving did.
  const int64_t next = db_->Insert(kCtx, "INSERT INTO t_bulk_rows (body) VALUES (?)", {"numbered"});
  EXPECT_GT(next, ids.back());
}

TEST_P(BulkTest, ConsecutiveInsertIdsFollowsTheServerSettings) {
  if (kind() != Dialect::Kind::kMysql) {
    EXPECT_FALSE(ConsecutiveInsertIds(kCtx, *db_));
    return;
  }
  // One transaction keeps all statements on one connection; SET SESSION on the handle could reach
  // a different pooled session than the check after it.
  db_->Transaction(kCtx, [&](Tx& tx) {
    const bool plain = ConsecutiveInsertIds(kCtx, tx);
    const int64_t mode = tx.QueryRow(kCtx, "SELECT @@innodb_autoinc_lock_mode")->Int64(0);
    // In lock mode 2 concurrent inserts may interleave their ids, so a statement's rows need not
    // be consecutive.
    EXPECT_EQ(plain, mode != 2);
    tx.Exec(kCtx, "SET SESSION auto_increment_increment = 2");
    EXPECT_FALSE(ConsecutiveInsertIds(kCtx, tx));
    // The setting outlives the commit, and the connection goes back to the pool with it.
    tx.Exec(kCtx, "SET SESSION auto_increment_increment = 1");
  });
}

// The parameter is also the test name's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, BulkTest, ::testing::Values("sqlite", "mysql", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tamrel::sql

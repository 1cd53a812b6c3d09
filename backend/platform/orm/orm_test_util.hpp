#pragma once
// Databases for the data-layer tests: SQLite in memory always, PostgreSQL and MariaDB
// when TAMREL_TEST_PG_DSN / TAMREL_TEST_MYSQL_DSN name a server (those tests are
// skipped otherwise).
//
// Test programs run in parallel against the same server databases, so a test holds an
// exclusive lock on the server (a lock file named after the DSN) while it runs, and
// drops only the tables it names.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/orm/migrate.hpp"
#include "platform/sql/db.hpp"
#include "platform/testing/server_lock.hpp"

namespace tamrel::orm::testing {

struct Backend {
  std::string driver;
  std::string env;  // the variable naming the DSN; empty for SQLite
};

inline std::vector<Backend> Backends() {
  return {{"sqlite", ""}, {"postgres", "TAMREL_TEST_PG_DSN"}, {"mysql", "TAMREL_TEST_MYSQL_DSN"}};
}

inline std::string BackendName(const Backend& b) { return b.driver; }

using ServerLock = tamrel::testing::ServerLock;

inline void DropTables(sql::DB& db, const std::vector<std::string>& tables) {
  Ctx ctx;
  for (const auto& t : tables) {
    db.Exec(ctx, "DROP TABLE IF EXISTS " + db.dialect().QuoteIdent(t));
  }
}

// A database for one test; false when its server is not configured.
struct TestDatabase {
  std::unique_ptr<ServerLock> lock;
  std::unique_ptr<sql::DB> db;
  explicit operator bool() const { return db != nullptr; }
  sql::DB& operator*() const { return *db; }
  sql::DB* operator->() const { return db.get(); }
};

// Opens the backend with `tables` dropped.
inline TestDatabase OpenEmpty(const Backend& b, const std::vector<std::string>& tables) {
  TestDatabase out;
  if (b.env.empty()) {
    out.db = sql::DB::Open("sqlite", ":memory:");
    return out;
  }
  const char* dsn = std::getenv(b.env.c_str());
  if (dsn == nullptr || *dsn == '\0') return out;
  out.lock = std::make_unique<ServerLock>(dsn);
  out.db = sql::DB::Open(b.driver, dsn);
  DropTables(*out.db, tables);
  return out;
}

}  // namespace tamrel::orm::testing

#pragma once
// Databases for the mapper's tests: SQLite in memory always, PostgreSQL and MariaDB when
// TAMREL_TEST_PG_DSN / TAMREL_TEST_MYSQL_DSN name a server (those tests are skipped
// otherwise). Server databases are emptied before use.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/orm/migrate.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::orm::testing {

struct Backend {
  std::string driver;
  std::string env;  // the variable naming the DSN; empty for SQLite
};

inline std::vector<Backend> Backends() {
  return {{"sqlite", ""}, {"postgres", "TAMREL_TEST_PG_DSN"}, {"mysql", "TAMREL_TEST_MYSQL_DSN"}};
}

inline std::string BackendName(const Backend& b) { return b.driver; }

// Drops every table of the database behind `db`.
inline void DropAllTables(sql::DB& db) {
  Ctx ctx;
  if (db.dialect().kind() == kMysql) db.Exec(ctx, "SET FOREIGN_KEY_CHECKS = 0");
  for (const auto& t : ListTables(ctx, db)) {
    db.Exec(ctx, "DROP TABLE " + db.dialect().QuoteIdent(t) +
                     (db.dialect().kind() == kPostgres ? " CASCADE" : ""));
  }
}

// Opens the backend, or gives null when its DSN is not set.
inline std::unique_ptr<sql::DB> OpenEmpty(const Backend& b) {
  if (b.env.empty()) return sql::DB::Open("sqlite", ":memory:");
  const char* dsn = std::getenv(b.env.c_str());
  if (dsn == nullptr || *dsn == '\0') return nullptr;
  auto db = sql::DB::Open(b.driver, dsn);
  DropAllTables(*db);
  return db;
}

}  // namespace tamrel::orm::testing

#pragma once
// The benches that run on SQLite and, when their DSNs are set, on the PostgreSQL and
// MariaDB servers of scripts/db-servers: the servers' databases are emptied first and
// the scale data's attachment files go to a folder of the run.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/logger/logger.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::bench {

// The attachment files of the scale data, one folder for the run.
inline std::string UploadDir(const char* tag) {
  return (std::filesystem::temp_directory_path() /
          ("tamrel-bench-" + std::string(tag) + "-uploads-" + std::to_string(getpid())))
      .string();
}

// Drops every table of the server's database, so that the scale data starts from nothing.
inline void DropEverything(sql::DB& db) {
  const Ctx ctx = Ctx::Background();
  if (db.dialect().kind() == sql::Dialect::Kind::kPostgres) {
    db.Exec(ctx, "DROP SCHEMA public CASCADE");
    db.Exec(ctx, "CREATE SCHEMA public");
    return;
  }
  const sql::Rows tables = db.Query(
      ctx, "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()");
  db.Transaction(ctx, [&](sql::Tx& tx) {
    tx.Exec(ctx, "SET FOREIGN_KEY_CHECKS = 0");
    for (const sql::Row& t : tables) {
      tx.Exec(ctx, "DROP TABLE IF EXISTS " + db.dialect().QuoteIdent(t.Get<std::string>(0)));
    }
    tx.Exec(ctx, "SET FOREIGN_KEY_CHECKS = 1");
  });
}

// `make(name, driver, dsn)` for SQLite at `sqlite_path` and for each server whose DSN is
// set (the others are skipped with a line on standard error), in that order.
template <typename Backend, typename Make>
std::vector<std::unique_ptr<Backend>> OpenBackends(const std::string& sqlite_path, Make make) {
  std::vector<std::unique_ptr<Backend>> backends;
  backends.push_back(make("sqlite", "sqlite", sqlite_path));
  for (const auto& [name, driver, env] : {std::tuple{"postgres", "postgres", "TAMREL_TEST_PG_DSN"},
                                          std::tuple{"mariadb", "mysql", "TAMREL_TEST_MYSQL_DSN"}}) {
    const char* dsn = std::getenv(env);
    if (dsn == nullptr || *dsn == '\0') {
      std::cerr << fmt::format("{}: {} not set, skipped\n", name, env);
      continue;
    }
    backends.push_back(make(name, driver, dsn));
  }
  return backends;
}

}  // namespace tamrel::bench

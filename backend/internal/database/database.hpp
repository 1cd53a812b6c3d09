#pragma once
// The one database handle of the process and the small dialect facts other parts need.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::database {

// Opens the handle for `cfg.database` with the statement logger installed (slow
// statements over 200 ms) and the pool settings applied; SQLite keeps one connection.
std::unique_ptr<sql::DB> Connect(const config::Config& cfg);

// The file the SQLite back end reads and writes; throws for in-memory DSNs and "file:"
// URIs without a path.
std::string SQLitePath(const config::Config& cfg);

// The DSN that the SQLite driver opens: relative paths join the configuration folder.
std::string resolveSQLiteDSN(const config::Config& cfg);

// Pool limits: each setting above zero replaces the pool's own.
void configurePool(sql::DB& db, const config::DatabaseConfig& c);

// "sqlite", "mysql" or "postgres" (Kingbase reports "postgres").
std::string_view Dialect(const sql::Executor& db);

bool IsUniqueViolation(const std::exception& e);

}  // namespace tamrel::database

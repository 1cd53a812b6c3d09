/*
 * Turns the configured driver and DSN into an open handle. Connect picks the DSN form and options
 * for the driver, opens the handle, then installs the statement hook and applies the pool settings
 * before the caller gets it. The remaining functions pass straight through to the sql layer.
 */
#include "internal/database/database.hpp"

#include <fmt/format.h>

#include "internal/database/statement_logger.hpp"
#include "platform/sql/mysql_dsn.hpp"
#include "platform/sql/sqlite_dsn.hpp"

namespace tamrel::database {

std::string resolveSQLiteDSN(const config::Config& cfg) {
  return sql::ResolveSQLiteDSN(cfg.database.dsn, cfg.config_dir);
}

std::string SQLitePath(const config::Config& cfg) {
  return sql::SQLitePath(cfg.database.dsn, cfg.config_dir);
}

void configurePool(sql::DB& db, const config::DatabaseConfig& c) {
  // Starting from the pool's current options means a zero or negative setting leaves what Open
  // chose.
  sql::PoolOptions o = db.pool_options();
  if (c.max_open_conns > 0) o.max_open = c.max_open_conns;
  if (c.max_idle_conns > 0) o.max_idle = c.max_idle_conns;
  if (c.conn_max_lifetime.count() > 0) o.conn_max_lifetime = c.conn_max_lifetime;
  db.SetPoolOptions(o);
}

std::unique_ptr<sql::DB> Connect(const config::Config& cfg) {
  const auto& c = cfg.database;
  std::string dsn;
  sql::OpenOptions opts;
  if (c.driver == "sqlite") {
    dsn = resolveSQLiteDSN(cfg);
  } else if (c.driver == "mysql") {
    dsn = sql::NormalizeMySQLDSN(c.dsn);
  } else if (c.driver == "postgres") {
    dsn = c.dsn;
    opts.simple_protocol = c.simple_protocol;
  } else if (c.driver == "kingbase") {
    dsn = c.dsn;
    // For this driver the configured simple_protocol value is not consulted.
    opts.simple_protocol = true;
  } else {
    // Quoting makes an empty or padded driver name visible in the message.
    throw Error(fmt::format("unsupported database driver: {}", sql::Quote(c.driver)));
  }
  auto db = sql::DB::Open(c.driver, dsn, opts);
  db->SetStatementHook(NewStatementLogger(std::chrono::milliseconds(200)).Hook());
  configurePool(*db, c);
  return db;
}

std::string_view Dialect(const sql::Executor& db) { return db.dialect().Name(); }

bool IsUniqueViolation(const std::exception& e) { return sql::IsUniqueViolation(e); }

}  // namespace tamrel::database

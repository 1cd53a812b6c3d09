#pragma once
// The interface between the handle and a client library: a Driver opens connections,
// a Conn runs statements. A Conn is used by one thread at a time (the pool sees to it).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sql/dialect.hpp"
#include "platform/sql/rows.hpp"

namespace tamrel::sql {

struct ExecResult {
  // Rows changed by an INSERT, UPDATE or DELETE (on MySQL: rows whose values changed,
  // unless the DSN sets clientFoundRows); rows returned by a query.
  int64_t rows_affected = 0;
  // The id given to the row inserted by this statement (the first row of a multi-row
  // INSERT on MySQL, the last on SQLite; on PostgreSQL the first value an
  // "INSERT ... RETURNING id" returned); 0 when the statement inserted nothing.
  int64_t last_insert_id = 0;
};

using Deadline = std::chrono::steady_clock::time_point;

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement (one only: a text holding several is refused). When the
  // statement yields rows and `rows` is not null, they are stored there. Throws
  // DbError (or a subclass) on failure.
  virtual ExecResult Run(const Bound& st, Rows* rows, Deadline deadline) = 0;
  // Runs a fixed statement without arguments or rows (BEGIN, COMMIT, ROLLBACK).
  virtual void Command(std::string_view sql) = 0;
  virtual void Begin() { Command("BEGIN"); }
  // True when `sql` (as bound) only reads, so that a read connection may run it. Only
  // the connections of a driver with read connections are asked.
  virtual bool ReadOnly(const std::string& sql) { return false; }
  // True once the connection can no longer be trusted (lost, out of sync); the pool
  // then closes it instead of keeping it.
  virtual bool Broken() const = 0;
  // Looks, without waiting and without a round trip, whether the server has closed the
  // connection while it sat idle (its last words or the end of the stream have arrived);
  // if so, the connection is Broken() afterwards. The pool asks before it lends an idle
  // connection, so that no statement is sent on one already known dead.
  virtual void CheckIdle() {}
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Dialect dialect() const = 0;
  // Opens a new connection; throws DbError when the server cannot be reached.
  virtual std::unique_ptr<Conn> Connect() = 0;
  // True for back ends that must have exactly one connection for writing (SQLite).
  virtual bool SingleConnection() const { return false; }
  // True when the back end also offers read connections that run beside the one
  // writing connection (SQLite on a file in WAL mode); they are opened by ConnectReader.
  virtual bool ReadConnections() const { return false; }
  virtual std::unique_ptr<Conn> ConnectReader() { return Connect(); }
};

// SQLite: the DSN is a file path, ":memory:" or a "file:" URI, passed to sqlite3 as is.
// A file database is opened in WAL mode with one writing connection, through which every
// write and every transaction (BEGIN IMMEDIATE) goes, and read connections for the
// statements that only read; an in-memory database keeps one connection for everything.
std::unique_ptr<Driver> NewSqliteDriver(std::string dsn);
// PostgreSQL through libpq: a "postgres://" URI or "key=value" words. Named prepared
// statements are kept per connection unless `simple_protocol`, which sends every
// statement unnamed (with its values still bound, never written into the text), for
// servers and proxies that do not keep prepared statements.
std::unique_ptr<Driver> NewPostgresDriver(std::string dsn, bool simple_protocol);
// MySQL or MariaDB through libmariadb, with a DSN as ParseMySQLDSN reads it. Throws on a
// DSN that does not parse.
std::unique_ptr<Driver> NewMysqlDriver(std::string dsn);

}  // namespace tamrel::sql

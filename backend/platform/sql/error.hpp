#pragma once
// Errors of the drivers. A failure reported by a database server is thrown as one of
// PgError, MysqlError or SqliteError, all DbError; failures of the client side (no
// connection, a lost connection, a bad argument) are DbError or plain tamrel::Error.
#include <string>

#include "platform/base/error.hpp"

namespace tamrel::sql {

// A statement was started after the deadline of its Ctx, or waited for a connection
// past it.
inline const ErrorKind kErrDeadline{"context deadline exceeded"};
// A statement ran past its Ctx::budget.
inline const ErrorKind kErrBudgetSpent{"statement budget spent"};
// The transaction was already committed or rolled back.
inline const ErrorKind kErrTxDone{"sql: transaction has already been committed or rolled back"};
// The database handle was closed.
inline const ErrorKind kErrClosed{"sql: database is closed"};
// The kinds of the server errors below. Kinds survive Error::Wrap, which keeps only the
// tamrel::Error part of a cause, so IsUniqueViolation still decides on a wrapped error.
inline const ErrorKind kErrUniqueViolation{"unique violation"};
inline const ErrorKind kErrServer{"database server error"};
// Any other failure of a database call: a client library's own error or a failed SQLite
// call that is not a unique violation.
inline const ErrorKind kErrDatabase{"database error"};

class DbError : public Error {
 public:
  explicit DbError(std::string message) : Error(kErrDatabase, std::move(message)) {}
  DbError(const ErrorKind& kind, std::string message) : Error(kind, std::move(message)) {}
};

// The connection to the server was lost (closed or killed by the server, reset, timed
// out) while a statement or command ran; the connection is Broken() afterwards.
// `unsent` when the failure came before the statement reached the server (the
// connection was known dead, the send failed, the statement was never prepared), so that
// it cannot have run; otherwise the server may have run it.
class ConnLostError : public DbError {
 public:
  ConnLostError(std::string message, bool unsent) : DbError(std::move(message)), unsent_(unsent) {}
  bool unsent() const { return unsent_; }

 private:
  bool unsent_;
};

// An error response of a PostgreSQL (or Kingbase) server.
class PgError : public DbError {
 public:
  PgError(std::string message, std::string sqlstate, std::string detail = {})
      : DbError(sqlstate == "23505" ? kErrUniqueViolation : kErrServer, std::move(message)),
        sqlstate_(std::move(sqlstate)),
        detail_(std::move(detail)) {}
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string sqlstate_;
  std::string detail_;
};

// An error packet of a MySQL or MariaDB server (error numbers below 2000; the client
// library's own numbers are DbError).
class MysqlError : public DbError {
 public:
  MysqlError(std::string message, unsigned number, std::string sqlstate)
      : DbError(number == 1062 || number == 1586 ? kErrUniqueViolation : kErrServer,
                std::move(message)),
        number_(number),
        sqlstate_(std::move(sqlstate)) {}
  unsigned number() const { return number_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  unsigned number_;
  std::string sqlstate_;
};

// A failed SQLite call; `code` is the extended result code (2067 for a unique index,
// 1555 for a primary key).
class SqliteError : public DbError {
 public:
  SqliteError(std::string message, int code) : DbError(std::move(message)), code_(code) {
    if (code == 2067 || code == 1555) kind_ = &kErrUniqueViolation;
  }
  int code() const { return code_; }

 private:
  int code_;
};

// True when the error is a violation of a unique index or primary key: SQLSTATE 23505
// from PostgreSQL, error 1062 or 1586 from MySQL, and otherwise (SQLite and anything
// else) a text that says "unique constraint failed" or "must be unique", in any case.
bool IsUniqueViolation(const std::exception& e);
// True when `e` is, or wraps, an error of a database call (any of the kinds above but
// kErrTxDone and kErrClosed): its text is the database's, not one for a user.
bool IsDatabaseError(const std::exception& e);
bool IsUniqueViolation(const std::exception_ptr& e);
// True when the store turned the statement away for a lock held elsewhere, gone by
// itself a moment later, so that a read may run again: SQLite's SQLITE_BUSY and
// SQLITE_LOCKED with their extended codes; PostgreSQL's serialization failure and
// deadlock (SQLSTATE 40001, 40P01: how a standby cancels a read that conflicts with its
// recovery); MySQL's deadlock (1213). A lock wait that ran out (MySQL 1205, PostgreSQL
// 55P03) is not among them: running again would wait as long once more.
bool IsBusy(const std::exception& e);

}  // namespace tamrel::sql

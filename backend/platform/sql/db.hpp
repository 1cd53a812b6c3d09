#pragma once
// The database handle: statements with "?" placeholders and bound arguments, a
// connection pool, transactions and a statement hook.
//
//   auto db = sql::DB::Open("sqlite", "./data/tamrel.db");
//   db->Exec(ctx, "UPDATE users SET status = ? WHERE id IN ?", {"disabled", ids});
//   db->Transaction(ctx, [&](sql::Tx& tx) {
//     auto row = tx.QueryRow(ctx, "SELECT counter FROM code_rules WHERE id = ?" +
//                                     std::string(tx.dialect().ForUpdate()), {id});
//     ...
//   });
//
// Code that runs inside a transaction issues every statement through the Tx: on SQLite
// the transaction holds the one writing connection, and a statement on the handle would
// wait for it forever or read around the transaction (the handle refuses both with an
// error instead).
//
// SQLite on a file: statements on the handle that only read run on a pool of read
// connections; every other statement and every transaction runs on the one writing
// connection. Reads see every write committed before them, so a read after a write of
// the same request sees it.
//
// A read on the handle that the store turns away for a lock held elsewhere (IsBusy) runs
// again after a short pause, holding no connection meanwhile, until its Ctx deadline
// (kBusyRetryBudget after its first failure when it has none); past that it fails with
// the store's error. So does a statement on the handle whose connection was lost (the
// server restarted, or ended its session, also while it ran), when running it again
// cannot run it twice: a read, or a write that never reached the server. It runs again on
// a new connection, at once the first time, after the growing pause when that one is lost
// too; the dead connections are closed. A write that may have reached the server, and
// every statement of a transaction, never runs again by itself (a transaction is gone
// with its connection).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/sql/dialect.hpp"
#include "platform/sql/driver.hpp"
#include "platform/sql/error.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/rows.hpp"
#include "platform/sql/value.hpp"

namespace tamrel::sql {

// What a statement hook may ask of the statement that just ran. Producing the text
// costs a formatting pass, so a hook that does not log should not call Sql().
class StatementFetch {
 public:
  StatementFetch(Dialect d, std::string_view sql, const Args& args, int64_t rows)
      : dialect_(d), sql_(sql), args_(args), rows_(rows) {}
  // The statement with its arguments written in (see Render).
  std::string Sql() const { return Render(dialect_, sql_, args_); }
  // Rows affected or returned; -1 when the statement failed.
  int64_t Rows() const { return rows_; }
  std::pair<std::string, int64_t> operator()() const { return {Sql(), rows_}; }

 private:
  Dialect dialect_;
  std::string_view sql_;
  const Args& args_;
  int64_t rows_;
};

// Called after every statement that the handle or a transaction runs (not after BEGIN,
// COMMIT and ROLLBACK), on the thread that ran it, with the statement's Ctx, its start
// time, the fetch function and its error (null on success). Exceptions it throws are
// ignored.
using StatementHook = std::function<void(const Ctx& ctx, std::chrono::steady_clock::time_point begin,
                                         const StatementFetch& fetch, const Error* err)>;

struct BatchOptions {
  size_t batch_size = 200;  // rows per INSERT statement
  // When set, the ids given to the inserted rows are reported, in row order. On MySQL
  // and SQLite they are derived from the driver's last insert id, which assumes that
  // one multi-row INSERT numbers its rows consecutively (auto-increment step 1).
  std::string id_column;
};

struct BatchResult {
  int64_t rows_affected = 0;
  std::vector<int64_t> ids;
};

// What the handle and a transaction have in common.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;

  ExecResult Exec(const Ctx& ctx, std::string_view sql, const Args& args = {});
  Rows Query(const Ctx& ctx, std::string_view sql, const Args& args = {});
  // The first row, or nullopt when the query returns none.
  std::optional<Row> QueryRow(const Ctx& ctx, std::string_view sql, const Args& args = {});
  // Runs an INSERT and gives the id of the new row; on PostgreSQL the statement gets
  // " RETURNING <id_column>".
  int64_t Insert(const Ctx& ctx, std::string_view sql, const Args& args = {},
                 std::string_view id_column = "id");
  // Inserts `rows` (one value per column each) with one multi-row INSERT per
  // `batch_size` rows. Outside a transaction every batch commits on its own.
  BatchResult InsertBatch(const Ctx& ctx, std::string_view table, const std::vector<std::string>& columns,
                          const std::vector<std::vector<Value>>& rows, const BatchOptions& opts = {});

 protected:
  virtual ExecResult Run(const Ctx& ctx, std::string_view sql, const Args& args, Rows* rows) = 0;
  // Binds, runs on `conn` and calls the hook.
  static ExecResult RunOn(Conn& conn, Dialect d, const StatementHook* hook, const Ctx& ctx,
                          std::string_view sql, const Args& args, Rows* rows);
  // The same on the connection that `pick(bound)` gives (it keeps any lease it takes).
  static ExecResult RunOn(const std::function<Conn&(const Bound&)>& pick, Dialect d,
                          const StatementHook* hook, const Ctx& ctx, std::string_view sql,
                          const Args& args, Rows* rows);
};

class DB;

class Tx : public Executor {
 public:
  Tx(Tx&& o) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  // Rolls back when neither Commit nor Rollback ran (an exception left the scope).
  ~Tx() override;

  Dialect dialect() const override;
  bool active() const { return static_cast<bool>(lease_); }

  // Both end the transaction and give the connection back, also when they fail.
  // Throw kErrTxDone when it has already ended.
  void Commit(const Ctx& ctx);
  void Rollback(const Ctx& ctx);

  // Savepoints inside the transaction; the name must be a plain identifier.
  void Savepoint(const Ctx& ctx, std::string_view name);
  void RollbackTo(const Ctx& ctx, std::string_view name);
  void Release(const Ctx& ctx, std::string_view name);

 protected:
  ExecResult Run(const Ctx& ctx, std::string_view sql, const Args& args, Rows* rows) override;

 private:
  friend class DB;
  Tx(const DB* db, Pool::Lease lease) : db_(db), lease_(std::move(lease)) {}
  void End(const char* command);

  const DB* db_;
  Pool::Lease lease_;
};

struct OpenOptions {
  bool simple_protocol = false;  // PostgreSQL only; always on for "kingbase"
};

class DB : public Executor {
 public:
  // Opens a handle for the driver "sqlite", "mysql", "postgres" or "kingbase" (compared
  // exactly) and checks that a connection can be made. Anything else: "unsupported
  // database driver: %q".
  static std::unique_ptr<DB> Open(std::string_view driver, std::string dsn, const OpenOptions& opts = {});
  explicit DB(std::unique_ptr<Driver> driver);
  ~DB() override;

  Dialect dialect() const override { return dialect_; }

  // SQLite keeps exactly one writing connection whatever `o` says.
  void SetPoolOptions(const PoolOptions& o) { pool_.SetOptions(o); }
  PoolOptions pool_options() const { return pool_.options(); }
  PoolStats Stats() const { return pool_.Stats(); }
  // SQLite on a file: the most read connections open at one time (opened on demand),
  // DefaultReadConnections() unless set. Of those left idle after a burst, `keep_idle`
  // stay open and the others are closed after `idle_time` unused (each one holds a page
  // cache and its prepared statements). Ignored by the other back ends.
  static constexpr int kReadersKeptIdle = 4;
  static constexpr std::chrono::nanoseconds kReaderIdleTime = std::chrono::seconds(5);
  void SetReadConnections(int n, int keep_idle = kReadersKeptIdle,
                          std::chrono::nanoseconds idle_time = kReaderIdleTime);
  // The read pool's figures; all zero without one.
  PoolStats ReaderStats() const;
  // Two read connections a core the process may run on: a read is work on the CPU, and more of them at once
  // only take turns on the cores while each holds its connection's memory. A reader that
  // finds none free blocks its thread (it does not give it back to its fiber's runner), so
  // a server gives its handler threads as many (SetReadConnections).
  static int DefaultReadConnections();
  // How long a statement without a deadline may go on trying again (see the top).
  static constexpr std::chrono::seconds kBusyRetryBudget{10};

  // Set once, before the handle is shared between threads.
  void SetStatementHook(StatementHook hook) { hook_ = std::move(hook); }

  // Opens a connection if none is idle and runs a trivial statement.
  void Ping(const Ctx& ctx);

  Tx Begin(const Ctx& ctx);
  // Runs `fn(tx)` in a transaction: commits when it returns (unless it ended the
  // transaction itself), rolls back and rethrows when it throws. Retrying the whole
  // transaction is the caller's business.
  template <typename F>
  auto Transaction(const Ctx& ctx, F&& fn) -> std::invoke_result_t<F, Tx&> {
    using R = std::invoke_result_t<F, Tx&>;
    Tx tx = Begin(ctx);
    if constexpr (std::is_void_v<R>) {
      fn(tx);
      if (tx.active()) tx.Commit(ctx);
    } else {
      R r = fn(tx);
      if (tx.active()) tx.Commit(ctx);
      return r;
    }
  }

  // Closes every connection, the read connections of SQLite included (a file that is
  // moved or replaced afterwards must not stay mapped by a forgotten reader).
  void Close() {
    pool_.Close();
    if (readers_) readers_->Close();
  }

 protected:
  ExecResult Run(const Ctx& ctx, std::string_view sql, const Args& args, Rows* rows) override;

 private:
  friend class Tx;
  // Whether a statement that failed may run again, and why.
  enum class Again { kNo, kBusy, kLost };
  // One try of a statement on the handle, on a new connection when `fresh`; `again` tells
  // afterwards (when it threw) whether the failure lets it run again.
  ExecResult RunOnce(const Ctx& ctx, std::string_view sql, const Args& args, Rows* rows, bool fresh,
                     Again& again);
  std::unique_ptr<Driver> driver_;
  Dialect dialect_;
  Pool pool_;
  std::unique_ptr<Pool> readers_;  // null unless the driver has read connections
  StatementHook hook_;
};

}  // namespace tamrel::sql

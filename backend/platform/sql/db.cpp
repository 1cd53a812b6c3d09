#include "platform/sql/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <thread>

#include "platform/base/cores.hpp"

namespace tamrel::sql {
namespace {

void CheckSavepointName(std::string_view name) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) throw Error(fmt::format("sql: invalid savepoint name {}", Quote(name)));
}

// True when the statement only reads (its first word is SELECT or SHOW, after blanks,
// comments and opening parentheses), so that running it once more changes nothing. A
// SELECT that draws from a sequence draws again, which a sequence's gaps allow. Anything
// else, a WITH too (it may hold a data-changing part), counts as a write.
bool OnlyReads(std::string_view sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) {
      ++i;
    }
    if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) return false;
      i += 2;
    } else {
      break;
    }
  }
  size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(i, end - i));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "SELECT" || word == "SHOW";
}

// Whether a statement that failed on `conn` with `e` may run again on another
// connection: only when the connection was found dead, and then a read, or a write
// whose failure came before it reached the server.
bool MayRunAgain(const Conn& conn, const Error& e, std::string_view sql) {
  if (!conn.Broken()) return false;
  const auto* lost = dynamic_cast<const ConnLostError*>(&e);
  return (lost != nullptr && lost->unsent()) || OnlyReads(sql);
}

// The pauses between the tries of a read that the store turned away as busy, or of a
// statement whose new connection was lost too: short at first (most locks are held for
// a statement), doubling up to the longest.
constexpr std::chrono::milliseconds kFirstBusyPause{1};
constexpr std::chrono::milliseconds kLongestBusyPause{50};

}  // namespace

ExecResult Executor::RunOn(Conn& conn, Dialect d, const StatementHook* hook, const Ctx& ctx,
                           std::string_view sql, const Args& args, Rows* rows) {
  return RunOn([&](const Bound&) -> Conn& { return conn; }, d, hook, ctx, sql, args, rows);
}

ExecResult Executor::RunOn(const std::function<Conn&(const Bound&)>& pick, Dialect d,
                           const StatementHook* hook, const Ctx& ctx, std::string_view sql,
                           const Args& args, Rows* rows) {
  auto begin = std::chrono::steady_clock::now();
  auto report = [&](int64_t n, const Error* err) {
    if (hook == nullptr || !*hook) return;
    try {
      (*hook)(ctx, begin, StatementFetch(d, sql, args, n), err);
    } catch (...) {
      // A failing hook must not turn a statement that ran into a failure.
    }
  };
  // Before the deadline, a budget that ran out ends the statement as spent.
  const bool budgeted = ctx.budget < ctx.deadline;
  try {
    if (ctx.Expired()) throw Error(kErrDeadline);
    if (budgeted && std::chrono::steady_clock::now() >= ctx.budget) throw Error(kErrBudgetSpent);
    Bound b = Bind(d, sql, args);
    ExecResult r = pick(b).Run(b, rows, budgeted ? ctx.budget : ctx.deadline);
    report(r.rows_affected, nullptr);
    return r;
  } catch (const Error& e) {
    if (budgeted && errors::Is(e, kErrDeadline) && !ctx.Expired()) {
      const Error spent(kErrBudgetSpent);
      report(-1, &spent);
      throw spent;
    }
    report(-1, &e);
    throw;
  }
}

ExecResult Executor::Exec(const Ctx& ctx, std::string_view sql, const Args& args) {
  return Run(ctx, sql, args, nullptr);
}

Rows Executor::Query(const Ctx& ctx, std::string_view sql, const Args& args) {
  Rows rows;
  Run(ctx, sql, args, &rows);
  return rows;
}

std::optional<Row> Executor::QueryRow(const Ctx& ctx, std::string_view sql, const Args& args) {
  Rows rows = Query(ctx, sql, args);
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

int64_t Executor::Insert(const Ctx& ctx, std::string_view sql, const Args& args,
                         std::string_view id_column) {
  Dialect d = dialect();
  if (d.kind() != Dialect::Kind::kPostgres) return Exec(ctx, sql, args).last_insert_id;
  std::string text(sql);
  text += d.Returning(id_column);
  Rows rows;
  Run(ctx, text, args, &rows);
  if (rows.empty()) return 0;
  return rows[0].Int64(0);
}

BatchResult Executor::InsertBatch(const Ctx& ctx, std::string_view table,
                                  const std::vector<std::string>& columns,
                                  const std::vector<std::vector<Value>>& rows, const BatchOptions& opts) {
  BatchResult out;
  if (rows.empty()) return out;
  if (columns.empty()) throw Error("sql: batch insert without columns");
  for (const auto& r : rows) {
    if (r.size() != columns.size()) {
      throw Error(fmt::format("sql: batch insert row has {} values for {} columns", r.size(),
                              columns.size()));
    }
  }
  Dialect d = dialect();
  // Stay well below the smallest bound-parameter limit of the back ends (32766).
  size_t per = std::max<size_t>(1, opts.batch_size);
  per = std::min(per, std::max<size_t>(1, 30000 / columns.size()));

  std::string head = "INSERT INTO " + d.QuoteIdent(table) + " (";
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) head += ", ";
    head += d.QuoteIdent(columns[c]);
  }
  head += ") VALUES ";
  std::string tuple = "(";
  for (size_t c = 0; c < columns.size(); ++c) tuple += c == 0 ? "?" : ", ?";
  tuple += ")";

  const bool want_ids = !opts.id_column.empty();
  for (size_t start = 0; start < rows.size(); start += per) {
    size_t n = std::min(per, rows.size() - start);
    std::string sql = head;
    Args args;
    args.reserve(n * columns.size());
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) sql += ", ";
      sql += tuple;
      for (const Value& v : rows[start + i]) args.emplace_back(v);
    }
    if (want_ids && d.kind() == Dialect::Kind::kPostgres) {
      sql += d.Returning(opts.id_column);
      Rows got;
      ExecResult r = Run(ctx, sql, args, &got);
      out.rows_affected += r.rows_affected;
      for (const Row& row : got) out.ids.push_back(row.Int64(0));
      continue;
    }
    ExecResult r = Run(ctx, sql, args, nullptr);
    out.rows_affected += r.rows_affected;
    if (want_ids) {
      // MySQL reports the first id of the statement, SQLite the last.
      int64_t first = d.kind() == Dialect::Kind::kMysql
                          ? r.last_insert_id
                          : r.last_insert_id - static_cast<int64_t>(n) + 1;
      for (size_t i = 0; i < n; ++i) out.ids.push_back(first + static_cast<int64_t>(i));
    }
  }
  return out;
}

// ---- Tx

Tx::~Tx() {
  if (!lease_) return;
  try {
    lease_.conn().Command("ROLLBACK");
  } catch (...) {
    // The connection reports itself broken when the rollback could not be sent.
  }
  lease_.Release();
}

Dialect Tx::dialect() const { return db_->dialect_; }

void Tx::End(const char* command) {
  if (!lease_) throw Error(kErrTxDone);
  Pool::Lease lease = std::move(lease_);
  try {
    lease.conn().Command(command);
  } catch (...) {
    // A failed COMMIT leaves the transaction rolled back or in doubt; make sure the
    // connection goes back to the pool with no transaction open.
    try {
      lease.conn().Command("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

void Tx::Commit(const Ctx& ctx) { End("COMMIT"); }
void Tx::Rollback(const Ctx& ctx) { End("ROLLBACK"); }

void Tx::Savepoint(const Ctx& ctx, std::string_view name) {
  CheckSavepointName(name);
  Exec(ctx, "SAVEPOINT " + std::string(name));
}

void Tx::RollbackTo(const Ctx& ctx, std::string_view name) {
  CheckSavepointName(name);
  Exec(ctx, "ROLLBACK TO SAVEPOINT " + std::string(name));
}

void Tx::Release(const Ctx& ctx, std::string_view name) {
  CheckSavepointName(name);
  Exec(ctx, "RELEASE SAVEPOINT " + std::string(name));
}

ExecResult Tx::Run(const Ctx& ctx, std::string_view sql, const Args& args, Rows* rows) {
  if (!lease_) throw Error(kErrTxDone);
  return RunOn(lease_.conn(), db_->dialect_, &db_->hook_, ctx, sql, args, rows);
}

// ---- DB

std::unique_ptr<DB> DB::Open(std::string_view driver, std::string dsn, const OpenOptions& opts) {
  std::unique_ptr<Driver> d;
  if (driver == "sqlite") {
    d = NewSqliteDriver(std::move(dsn));
  } else if (driver == "mysql") {
    d = NewMysqlDriver(std::move(dsn));
  } else if (driver == "postgres") {
    d = NewPostgresDriver(std::move(dsn), opts.simple_protocol);
  } else if (driver == "kingbase") {
    d = NewPostgresDriver(std::move(dsn), true);
  } else {
    throw Error(fmt::format("unsupported database driver: {}", Quote(driver)));
  }
  auto db = std::make_unique<DB>(std::move(d));
  db->Ping(Ctx::Background());
  return db;
}

DB::DB(std::unique_ptr<Driver> driver)
    : driver_(std::move(driver)), dialect_(driver_->dialect()), pool_(*driver_) {
  if (driver_->ReadConnections()) {
    readers_ = std::make_unique<Pool>(*driver_, Pool::Role::kReaders);
    SetReadConnections(DefaultReadConnections());
  }
}

DB::~DB() {
  if (readers_) readers_->Close();
  pool_.Close();
}

void DB::SetReadConnections(int n, int keep_idle, std::chrono::nanoseconds idle_time) {
  if (!readers_) return;
  n = std::max(n, 1);
  // A reader that finds none free blocks its thread: were it to give the thread back, the
  // runner would start request after request, each then waiting here first come first
  // served, and a crowd of long reads would stand in front of every other user's short one
  // however fairly the runner takes turns. With a connection for each of the runner's
  // threads such a wait is rare and short.
  readers_->SetOptions({.max_open = n,
                        .max_idle = n,
                        .max_idle_time = idle_time,
                        .keep_idle = keep_idle,
                        .suspend_waiters = false});
}

PoolStats DB::ReaderStats() const { return readers_ ? readers_->Stats() : PoolStats{}; }

int DB::DefaultReadConnections() { return 2 * UsableCores(); }

void DB::Ping(const Ctx& ctx) {
  Rows rows;
  {
    Pool::Lease lease = pool_.Acquire(ctx);
    lease.conn().Run(Bound{"SELECT 1", {}}, &rows, ctx.deadline);
  }
  if (readers_) {
    Pool::Lease lease = readers_->Acquire(ctx);
    lease.conn().Run(Bound{"SELECT 1", {}}, &rows, ctx.deadline);
  }
}

Tx DB::Begin(const Ctx& ctx) {
  if (ctx.Expired()) throw Error(kErrDeadline);
  Pool::Lease lease = pool_.Acquire(ctx);
  try {
    lease.conn().Begin();
  } catch (const Error&) {
    // Nothing has run in a transaction that did not begin: on a connection found dead,
    // it begins once more on a new one.
    if (!lease.conn().Broken()) throw;
    lease.Release();  // the pool closes a broken connection
    lease = pool_.Acquire(ctx, /*fresh=*/true);
    lease.conn().Begin();
  }
  return Tx(this, std::move(lease));
}

ExecResult DB::Run(const Ctx& ctx, std::string_view sql, const Args& args, Rows* rows) {
  if (ctx.Expired()) throw Error(kErrDeadline);
  // A read here would not see the writes of the transaction this thread holds open.
  if (readers_ && pool_.HeldByThisThread()) {
    throw Error(
        "sql: a statement on the handle inside a transaction must go through the transaction");
  }
  using Clock = std::chrono::steady_clock;
  // Without a deadline, the tries go on for kBusyRetryBudget from the first failure: the
  // budget bounds the waiting between tries, not how long the statement itself ran.
  std::optional<Clock::time_point> give_up;
  if (ctx.deadline != Clock::time_point::max()) give_up = ctx.deadline;
  auto pause = kFirstBusyPause;
  // What fails a statement that ran out of time while it was tried again is the failure
  // that made it run again (the store busy, the connection lost), as when it did not run
  // again, not the deadline that a late try may meet.
  std::exception_ptr last;
  bool fresh = false;
  for (;;) {
    Again again = Again::kNo;
    try {
      return RunOnce(ctx, sql, args, rows, fresh, again);
    } catch (const Error& e) {
      if (last && errors::Is(e, kErrDeadline)) std::rethrow_exception(last);
      if (again == Again::kNo) throw;
      if (!give_up) give_up = Clock::now() + kBusyRetryBudget;
      // A connection just lost is replaced at once (the server may have dropped every
      // idle one with it); a busy store, or a server that keeps cutting the sessions,
      // gets a pause that grows.
      const bool at_once = again == Again::kLost && !fresh;
      if (!at_once && Clock::now() + pause >= *give_up) throw;
      last = std::current_exception();
      fresh = again == Again::kLost;
      if (rows != nullptr) *rows = Rows();
      if (at_once) continue;
    }
    (readers_ ? *readers_ : pool_).Pause(Clock::now() + pause);
    if (Clock::now() >= *give_up) std::rethrow_exception(last);
    pause = std::min(pause * 2, kLongestBusyPause);
  }
}

ExecResult DB::RunOnce(const Ctx& ctx, std::string_view sql, const Args& args, Rows* rows, bool fresh,
                       Again& again) {
  if (!readers_) {
    // The lease ends before the caller pauses or tries again; the pool closes a connection
    // found dead instead of keeping it.
    Pool::Lease lease = pool_.Acquire(ctx, fresh);
    try {
      return RunOn(lease.conn(), dialect_, &hook_, ctx, sql, args, rows);
    } catch (const Error& e) {
      if (MayRunAgain(lease.conn(), e, sql)) {
        again = Again::kLost;
      } else if (IsBusy(e) && OnlyReads(sql)) {
        again = Again::kBusy;
      }
      throw;
    }
  }
  bool read = OnlyReads(sql);
  Pool::Lease lease;
  auto pick = [&](const Bound& b) -> Conn& {
    lease = readers_->Acquire(ctx);
    read = lease.conn().ReadOnly(b.sql);
    if (read) return lease.conn();
    // A write waits for the writing connection holding no read connection (which would
    // also keep its thread from being given back meanwhile).
    lease.Release();
    lease = pool_.Acquire(ctx);
    return lease.conn();
  };
  try {
    return RunOn(pick, dialect_, &hook_, ctx, sql, args, rows);
  } catch (const Error& e) {
    if (read && IsBusy(e)) again = Again::kBusy;
    throw;
  }
}

}  // namespace tamrel::sql

// SQLite through the sqlite3 C library. A file database runs in WAL mode: one writing
// connection takes every write and every transaction, one after another, while read
// connections run the statements that only read beside it (a reader never waits for the
// writer, nor the writer for readers). An in-memory database is private to its
// connection, so it keeps exactly one for everything.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/base/outside_wait.hpp"
#include "platform/sql/driver.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::sql {
namespace {

constexpr size_t kStmtCacheSize = 128;

// True when the statement's first word (after blanks and opening brackets) begins with
// one of `words`, given in capitals; case is ignored.
bool StartsWith(std::string_view sql, std::initializer_list<std::string_view> words) {
  size_t i = sql.find_first_not_of(" \t\r\n(");
  if (i == std::string_view::npos) return false;
  auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char ch = sql[i + k];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      if (ch != word[k]) return false;
    }
    return true;
  };
  for (std::string_view w : words) {
    if (starts(w)) return true;
  }
  return false;
}

bool IsInsert(std::string_view sql) { return StartsWith(sql, {"INSERT", "REPLACE"}); }

// Writers queue for the write lock this long (another process, such as a command-line
// tool, may hold it; within the process the one writing connection already queues them).
constexpr int kBusyTimeoutMs = 5000;

// The settings of every connection, writing or reading. WAL lets readers run beside the
// writer; synchronous=NORMAL syncs at checkpoints instead of at every commit: a committed
// transaction survives a crash of the process, but the last ones before a power loss or
// an operating-system crash may be lost (the file itself stays sound).
constexpr const char* kPragmas[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"};

// Memory statistics take a process-wide lock on every allocation, which serialises the
// read connections; they must be turned off before the library initialises.
void ConfigureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

class SqliteConn : public Conn {
 public:
  explicit SqliteConn(const std::string& dsn) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(dsn.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw SqliteError(fmt::format("open sqlite database: {}", msg), rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process (a command-line tool) may hold the file for a moment.
    sqlite3_busy_handler(db_, &SqliteConn::Busy, nullptr);
    sqlite3_progress_handler(db_, 1000, &SqliteConn::Progress, this);
    for (const char* p : kPragmas) {
      try {
        Command(p);
      } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
      }
    }
  }

  ~SqliteConn() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st.stmt);
    sqlite3_close_v2(db_);
  }

  ExecResult Run(const Bound& st, Rows* rows, Deadline deadline) override {
    sqlite3_stmt* stmt = Prepare(st.sql);
    struct Reset {
      sqlite3_stmt* s;
      SqliteConn* c;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        c->deadline_ = Deadline::max();
      }
    } reset{stmt, this};
    int nparams = sqlite3_bind_parameter_count(stmt);
    if (nparams != static_cast<int>(st.values.size())) {
      throw DbError(fmt::format("sql: statement takes {} arguments, {} given", nparams, st.values.size()));
    }
    for (int i = 0; i < nparams; ++i) Bind(stmt, i + 1, st.values[i]);

    deadline_ = deadline;
    int64_t before_total = sqlite3_total_changes64(db_);
    int64_t before_rowid = sqlite3_last_insert_rowid(db_);
    int ncols = sqlite3_column_count(stmt);
    if (rows != nullptr && ncols > 0) {
      Columns cols;
      for (int c = 0; c < ncols; ++c) cols.emplace_back(sqlite3_column_name(stmt, c));
      *rows = Rows(std::move(cols));
    }
    int64_t returned = 0;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) Fail(rc);
      ++returned;
      if (rows == nullptr || ncols == 0) continue;
      std::vector<Value> cells;
      cells.reserve(ncols);
      for (int c = 0; c < ncols; ++c) cells.push_back(Cell(stmt, c));
      rows->Add(std::move(cells));
    }
    ExecResult r;
    if (ncols > 0) {
      r.rows_affected = returned;
    } else if (sqlite3_total_changes64(db_) != before_total) {
      // changes() keeps the count of the last INSERT, UPDATE or DELETE, also across
      // statements that change nothing (DDL); the total tells whether this one did.
      r.rows_affected = sqlite3_changes64(db_);
    }
    // The rowid of an INSERT may equal the previous one of another table (the first row
    // of each table is 1), so a changed rowid alone does not tell that this statement
    // inserted; an INSERT that changed rows always did.
    int64_t rowid = sqlite3_last_insert_rowid(db_);
    bool inserted = r.rows_affected > 0 && IsInsert(st.sql);
    if (rowid != before_rowid || inserted) r.last_insert_id = rowid;
    return r;
  }

  void Command(std::string_view sql) override {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw SqliteError(msg, sqlite3_extended_errcode(db_));
    }
  }

  // WAL: a reading connection sees every transaction committed before its statement
  // began, so a read that follows a write of the same request sees it.
  void Begin() override { Command("BEGIN IMMEDIATE"); }

  bool ReadOnly(const std::string& sql) override {
    // Only queries qualify; PRAGMA and transaction statements, which sqlite3 calls
    // read-only too, change the connection and stay on the writer.
    if (!StartsWith(sql, {"SELECT", "WITH", "VALUES"})) return false;
    return sqlite3_stmt_readonly(Prepare(sql)) != 0;
  }

  bool Broken() const override { return false; }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    std::list<std::string>::iterator lru;
  };

  // What sqlite3_busy_timeout does, pausing as it does, except that the pauses wait
  // outside the process's work (OutsideWait): a thread that waits for another process's
  // lock leaves the CPU to the others.
  static int Busy(void*, int count) {
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int kSteps = static_cast<int>(sizeof kDelays / sizeof kDelays[0]);
    auto delay_of = [](int i) { return kDelays[std::min(i, kSteps - 1)]; };
    int delay = delay_of(count);
    int prior = 0;
    for (int i = 0; i < count; ++i) prior += delay_of(i);
    if (prior + delay > kBusyTimeoutMs) {
      delay = kBusyTimeoutMs - prior;
      if (delay <= 0) return 0;
    }
    OutsideWait wait;
    sqlite3_sleep(delay);
    return 1;
  }

  static int Progress(void* self) {
    auto* c = static_cast<SqliteConn*>(self);
    return c->deadline_ != Deadline::max() && std::chrono::steady_clock::now() >= c->deadline_;
  }

  [[noreturn]] void Fail(int rc) {
    int code = sqlite3_extended_errcode(db_);
    if (rc == SQLITE_INTERRUPT && deadline_ != Deadline::max() &&
        std::chrono::steady_clock::now() >= deadline_) {
      throw Error(kErrDeadline);
    }
    throw SqliteError(sqlite3_errmsg(db_), code);
  }

  sqlite3_stmt* Prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, &tail);
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
    if (stmt == nullptr) throw DbError("sql: empty statement");
    // Only one statement per call, as on the other back ends: the rest would be
    // silently ignored otherwise.
    if (tail != nullptr && *tail != '\0') {
      sqlite3_stmt* next = nullptr;
      rc = sqlite3_prepare_v2(db_, tail, -1, &next, nullptr);
      sqlite3_finalize(next);
      if (rc != SQLITE_OK || next != nullptr) {
        sqlite3_finalize(stmt);
        throw DbError("sql: several statements in one call are not supported");
      }
    }
    if (cache_.size() >= kStmtCacheSize) {
      auto old = cache_.find(lru_.back());
      sqlite3_finalize(old->second.stmt);
      cache_.erase(old);
      lru_.pop_back();
    }
    lru_.push_front(sql);
    cache_.emplace(sql, Cached{stmt, lru_.begin()});
    return stmt;
  }

  void Bind(sqlite3_stmt* stmt, int i, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::kNull: rc = sqlite3_bind_null(stmt, i); break;
      case Value::Type::kInt: rc = sqlite3_bind_int64(stmt, i, v.int_value()); break;
      case Value::Type::kUint:
        if (v.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          throw DbError(fmt::format("sql: {} does not fit SQLite's 64-bit signed integer", v.uint_value()));
        }
        rc = sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(v.uint_value()));
        break;
      case Value::Type::kDouble: rc = sqlite3_bind_double(stmt, i, v.double_value()); break;
      case Value::Type::kBool: rc = sqlite3_bind_int(stmt, i, v.bool_value() ? 1 : 0); break;
      case Value::Type::kText:
        // A null pointer would bind NULL; an empty text must stay an empty text.
        rc = sqlite3_bind_text64(stmt, i, v.text().empty() ? "" : v.text().data(), v.text().size(),
                                 SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Value::Type::kBlob:
        if (v.blob().bytes.empty()) {
          rc = sqlite3_bind_zeroblob(stmt, i, 0);
        } else {
          rc = sqlite3_bind_blob64(stmt, i, v.blob().bytes.data(), v.blob().bytes.size(), SQLITE_STATIC);
        }
        break;
      case Value::Type::kTime: {
        // Text in the local zone, the form the SQLite date functions and earlier files
        // read; fractions of a second are kept to the microsecond. Batches bind one
        // time stamp thousands of times: the last text is kept per thread.
        thread_local Time last_time{};
        thread_local std::string last_text;
        if (last_text.empty() || v.time() != last_time) {
          last_text = FormatTime(v.time(), LocalOffset(v.time()));
          last_time = v.time();
        }
        const std::string& t = last_text;
        rc = sqlite3_bind_text64(stmt, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Value::Type::kDate: {
        std::string d = FormatDate(v.date());
        rc = sqlite3_bind_text64(stmt, i, d.data(), d.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
  }

  static Value Cell(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
      case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, c));
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        return Value(std::string(p, sqlite3_column_bytes(stmt, c)));
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
        int n = sqlite3_column_bytes(stmt, c);
        return Value(Blob{p != nullptr ? std::string(p, n) : std::string()});
      }
      default: return Value();
    }
  }

  sqlite3* db_ = nullptr;
  Deadline deadline_ = Deadline::max();
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;
};

class SqliteDriver : public Driver {
 public:
  explicit SqliteDriver(std::string dsn)
      : dsn_(std::move(dsn)),
        // Each connection to an in-memory database (or the temporary one of an empty
        // name) has a database of its own.
        file_(!dsn_.empty() && dsn_.find(":memory:") == std::string::npos &&
              dsn_.find("mode=memory") == std::string::npos) {
    ConfigureLibrary();
  }
  Dialect dialect() const override { return Dialect::Sqlite(); }
  std::unique_ptr<Conn> Connect() override { return std::make_unique<SqliteConn>(dsn_); }
  bool SingleConnection() const override { return true; }
  bool ReadConnections() const override { return file_; }

 private:
  std::string dsn_;
  bool file_;
};

}  // namespace

std::unique_ptr<Driver> NewSqliteDriver(std::string dsn) { return std::make_unique<SqliteDriver>(std::move(dsn)); }

}  // namespace tamrel::sql

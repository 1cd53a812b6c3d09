// MySQL and MariaDB through libmariadb. Statements with arguments run as server-side
// prepared statements (kept per connection); statements without arguments go through
// the text protocol, because not every statement can be prepared.
#include <fmt/format.h>
#include <mysql.h>

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/base/outside_wait.hpp"
#include "platform/sql/driver.hpp"
#include "platform/sql/error.hpp"
#include "platform/sql/mysql_dsn.hpp"
#include "platform/sql/zone.hpp"

namespace tamrel::sql {
namespace {

// The limit holds for each connection separately; beyond it Prepare closes the statement that has
// gone unused the longest.
constexpr size_t kStmtCacheSize = 256;
// The number of the "binary" character set. BLOB and TEXT columns arrive under the same type
// codes, and this number is what tells them apart.
constexpr unsigned kBinaryCharset = 63;
// Open lets this one error pass when it sets the collation.
constexpr unsigned kErUnknownCollation = 1273;
// Errors after which the server has closed the connection: the server shuts down, the
// connection was killed (MariaDB), it was idle past wait_timeout (MySQL 8); the client
// library's own: the server is gone (the send failed) or was lost while it was read.
constexpr unsigned kErServerShutdown = 1053, kErConnectionKilled = 1927, kErIdleTimeout = 4031;
constexpr unsigned kCrServerGone = 2006, kCrServerLost = 2013, kCrServerLostExtended = 2055;

// Throw uses this to choose ConnLostError, so a number added here also changes the type of
// exception that callers get.
bool ConnectionLost(unsigned no) {
  switch (no) {
    case kErServerShutdown:
    case kErConnectionKilled:
    case kErIdleTimeout:
    case kCrServerGone:
    case kCrServerLost:
    case kCrServerLostExtended: return true;
    default: return false;
  }
}

using LocalMicros = std::chrono::sys_time<std::chrono::microseconds>;

// glibc raises its mmap and trim thresholds to the size of the largest block freed so far
// (up to 32 MiB), and never shrinks the heap of a worker thread's arena below its top
// chunk, not even in malloc_trim. The stored results of this library (a list's ids are
// one block of megabytes) would then keep every worker's heap at its high-water mark
// after the reads are over: fixed thresholds let the heaps shrink again. Set once, when
// the first connection to a MySQL server is made.
constexpr int kMallocThreshold = 1 << 20;

// Runs before the first mysql_init, from the MyConn constructor. Connections may be made on
// several threads at once and mysql_library_init must not run twice in parallel, hence call_once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
#if defined(__GLIBC__)
    // With this value a block of 1 MiB or more gets its own mapping, as long as glibc can make
    // one, and goes back to the system when it is freed. Setting either option also stops glibc
    // from adjusting both thresholds by itself.
    mallopt(M_MMAP_THRESHOLD, kMallocThreshold);
    mallopt(M_TRIM_THRESHOLD, kMallocThreshold);
#endif
  });
}

// Guards names that are pasted into SQL text, where no argument can be bound: the character set,
// the collation and the system variables. An empty name is refused.
bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A system-variable value from the DSN as it may stand in a SET statement: a quoted
// literal without inner quotes or backslashes, or a plain word or number.
bool IsSafeSetValue(std::string_view v) {
  // The list 'ANSI_QUOTES,NO_ZERO_DATE' passes in its quotes, while the same words without quotes
  // fail on the comma below. The size test keeps a lone quote from counting as both the opening
  // and the closing one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return v.substr(1, v.size() - 2).find_first_of("'\\") == std::string_view::npos;
  }
  if (v.empty()) return false;
  for (char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-' || c == '+' || c == ':')) {
      return false;
    }
  }
  return true;
}

// Rounds up, since the library's timeouts are whole seconds: 1500 ms gives 2 and 1 ms gives 1.
// Rounding down would turn a timeout below one second into 0. Open calls this for positive
// durations only.
unsigned Seconds(std::chrono::nanoseconds d) {
  return static_cast<unsigned>((d.count() + 999999999) / 1000000000);
}

// Only string-like types are asked for their character set. Numbers, DECIMAL and times carry the
// binary one too, though they are not blobs, so the default must stay false.
bool IsBinaryField(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return f.charsetnr == kBinaryCharset;
    default: return false;
  }
}

// How a column is fetched and which Value it becomes. TextCell and RunPrepared both go by it, so
// that a column reads as the same type with either protocol.
enum class CellKind { kInt, kDouble, kDate, kDateTime, kText, kBlob };

CellKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return CellKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return CellKind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return CellKind::kDate;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return CellKind::kDateTime;
    // DECIMAL and TIME end up here as text, so a DECIMAL keeps its exact digits instead of passing
    // through a double.
    default: return IsBinaryField(f) ? CellKind::kBlob : CellKind::kText;
  }
}

// The zero date "0000-00-00" reads as the zero time of year 1, as Go programs see it.
// (A Time cannot hold the year 1 itself: the zero time is the default instant.)
Time ZeroTime() { return kZeroTime; }

class MyConn : public Conn {
 public:
  // A constructor that throws gets no destructor call, so the handle has to be closed here when
  // Open fails.
  explicit MyConn(const MySQLConfig& cfg) : zone_(Zone::Load(cfg.loc)) {
    InitLibrary();
    my_ = mysql_init(nullptr);
    if (my_ == nullptr) throw DbError("connect mysql: out of memory");
    try {
      Open(cfg);
    } catch (...) {
      mysql_close(my_);
      my_ = nullptr;
      throw;
    }
  }

  ~MyConn() override {
    // The statements belong to the connection and are closed while it still exists.
    for (auto& [sql, c] : cache_) mysql_stmt_close(c.stmt);
    if (my_ != nullptr) mysql_close(my_);
  }

  // Chooses the protocol by whether there are arguments. A broken connection is refused before
  // anything is sent; the true given to ConnLostError says, as in Throw, that the statement never
  // reached the server.
  ExecResult Run(const Bound& st, Rows* rows, Deadline) override {
    if (broken_) throw ConnLostError("mysql: the connection to the server is lost", true);
    if (st.values.empty()) return RunText(st.sql, rows);
    return RunPrepared(st, rows);
  }

  void Command(std::string_view sql) override {
    if (broken_) throw ConnLostError("mysql: the connection to the server is lost", true);
    OutsideWait wait;
    if (mysql_real_query(my_, sql.data(), sql.size()) != 0) FailConn();
    // A result left unread would put the connection out of step, and the next statement would
    // fail. It is fetched and dropped, as Command returns no rows.
    if (MYSQL_RES* r = mysql_store_result(my_)) mysql_free_result(r);
  }

  bool Broken() const override { return broken_; }

  // Between statements the server sends nothing unasked: anything that has arrived is its
  // last word before it closed the connection (a killed connection, wait_timeout), and
  // the end of the stream is the close itself. Under TLS the bytes may be the protocol's
  // own records, so there only the end counts.
  void CheckIdle() override {
    if (broken_) return;
    const int fd = static_cast<int>(mysql_get_socket(my_));
    if (fd < 0) {
      broken_ = true;
      return;
    }
    char c;
    // MSG_PEEK leaves the byte in the socket for the library, and MSG_DONTWAIT returns at once. A
    // healthy idle connection therefore gives -1 with EAGAIN; 0 is the end of the stream. EINTR
    // tells nothing about the connection and does not count against it.
    const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n > 0 && mysql_get_ssl_cipher(my_) == nullptr) ||
        (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      broken_ = true;
    }
  }

 private:
  // The schema's statements (column definitions, migrations) name MariaDB's binary
  // collation without blank padding; MySQL 8 has the same rules under another name.
  static constexpr std::string_view kNoPadBinary = "utf8mb4_nopad_bin";
  // A plain text replacement, which also reaches into string literals. The search goes on behind
  // the inserted name, and the result no longer holds the old one, which is what ends the
  // recursion in RunText.
  static std::string MysqlCollations(std::string sql) {
    constexpr std::string_view kMysqlName = "utf8mb4_0900_bin";
    for (size_t at = sql.find(kNoPadBinary); at != std::string::npos;
         at = sql.find(kNoPadBinary, at + kMysqlName.size())) {
      sql.replace(at, kNoPadBinary.size(), kMysqlName);
    }
    return sql;
  }

  // The list node holds the same SQL text as the key in cache_. List iterators stay valid while
  // other nodes come, go or move, so this one can be kept for as long as the entry lives.
  struct Cached {
    MYSQL_STMT* stmt;
    std::list<std::string>::iterator lru;
  };

  // Works in a fixed order: options take effect only when set before mysql_real_connect, and the
  // SET statements need the open connection. Any failure throws, and the constructor then closes
  // the handle.
  void Open(const MySQLConfig& cfg) {
    unsigned zero = 0;
    // Turns LOAD DATA LOCAL off, so that no statement makes the client send one of its files to
    // the server.
    mysql_options(my_, MYSQL_OPT_LOCAL_INFILE, &zero);
    if (cfg.timeout.count() > 0) {
      unsigned t = Seconds(cfg.timeout);
      mysql_options(my_, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    }
    if (cfg.read_timeout.count() > 0) {
      unsigned t = Seconds(cfg.read_timeout);
      mysql_options(my_, MYSQL_OPT_READ_TIMEOUT, &t);
    }
    if (cfg.write_timeout.count() > 0) {
      unsigned t = Seconds(cfg.write_timeout);
      mysql_options(my_, MYSQL_OPT_WRITE_TIMEOUT, &t);
    }
    if (cfg.max_allowed_packet > 0) {
      unsigned long n = static_cast<unsigned long>(cfg.max_allowed_packet);
      mysql_options(my_, MYSQL_OPT_MAX_ALLOWED_PACKET, &n);
    }
    if (cfg.allow_cleartext_passwords) {
      my_bool on = 1;
      mysql_options(my_, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &on);
    }
    // The character set: the first of "charset" (a list to try in order is not
    // supported), else the one the collation belongs to.
    std::string charset = "utf8mb4";
    if (auto it = cfg.params.find("charset"); it != cfg.params.end() && !it->second.empty()) {
      // "utf8mb4,utf8" gives "utf8mb4"; text without a comma is taken whole, because find then
      // returns npos.
      charset = it->second.substr(0, it->second.find(','));
    } else if (!cfg.collation.empty()) {
      // A collation's name starts with its character set: "latin1_swedish_ci" gives "latin1". The
      // collation "binary" has no underscore and is its own character set.
      charset = cfg.collation.substr(0, cfg.collation.find('_'));
    }
    if (!IsName(charset)) throw DbError(fmt::format("connect mysql: invalid charset {}", Quote(charset)));
    mysql_options(my_, MYSQL_SET_CHARSET_NAME, charset.c_str());

    // "true" demands TLS and checks the server's certificate, "skip-verify" demands TLS without
    // that check, and "preferred" demands neither.
    if (cfg.tls == "true" || cfg.tls == "skip-verify" || cfg.tls == "preferred") {
      my_bool enforce = cfg.tls != "preferred";
      my_bool verify = cfg.tls == "true";
      mysql_ssl_set(my_, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_options(my_, MYSQL_OPT_SSL_ENFORCE, &enforce);
      mysql_options(my_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }

    std::string host, socket;
    unsigned port = 0;
    if (cfg.net == "unix") {
      unsigned proto = MYSQL_PROTOCOL_SOCKET;
      mysql_options(my_, MYSQL_OPT_PROTOCOL, &proto);
      socket = cfg.addr;
      host = "localhost";
    } else if (cfg.net == "tcp") {
      // The protocol is set explicitly because the library would otherwise take the host name
      // "localhost" to mean the local socket.
      unsigned proto = MYSQL_PROTOCOL_TCP;
      mysql_options(my_, MYSQL_OPT_PROTOCOL, &proto);
      // The last colon separates the port, since an IPv6 address has colons of its own:
      // "[::1]:3306" splits into "[::1]" and 3306, and the brackets are then removed. The address
      // has to carry a port.
      size_t colon = cfg.addr.rfind(':');
      host = cfg.addr.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      port = static_cast<unsigned>(std::strtoul(cfg.addr.substr(colon + 1).c_str(), nullptr, 10));
    } else {
      throw DbError(fmt::format("connect mysql: unsupported network {}", Quote(cfg.net)));
    }
    // With this flag an UPDATE reports the rows it matched, not those it changed: setting one row
    // to the value it already has counts 1 instead of 0.
    unsigned long flags = cfg.client_found_rows ? CLIENT_FOUND_ROWS : 0;
    OutsideWait wait;
    if (mysql_real_connect(my_, host.c_str(), cfg.user.c_str(), cfg.passwd.c_str(),
                           cfg.dbname.empty() ? nullptr : cfg.dbname.c_str(), port,
                           socket.empty() ? nullptr : socket.c_str(), flags) == nullptr) {
      throw DbError(fmt::format("connect mysql: {}", mysql_error(my_)));
    }
    const char* server = mysql_get_server_info(my_);
    // Decides whether RunText rewrites collation names. A server that gives no version text is
    // treated as MySQL.
    mariadb_ = server != nullptr && std::string_view(server).find("MariaDB") != std::string_view::npos;
    if (!cfg.collation.empty()) {
      if (!IsName(cfg.collation)) {
        throw DbError(fmt::format("connect mysql: invalid collation {}", Quote(cfg.collation)));
      }
      std::string set = fmt::format("SET NAMES {} COLLATE {}", charset, cfg.collation);
      if (mysql_real_query(my_, set.data(), set.size()) != 0) {
        // A collation the server does not have (utf8mb4_0900_ai_ci exists only from
        // MySQL 8 on) leaves the character set's own default, as the handshake would.
        if (mysql_errno(my_) != kErUnknownCollation) FailConn();
      }
    }
    // Each remaining parameter becomes a session variable. Name and value go into the statement as
    // they stand, which is why both are checked first; "charset" was used above and is not a
    // variable.
    for (const auto& [name, value] : cfg.params) {
      if (name == "charset") continue;
      if (!IsName(name) || !IsSafeSetValue(value)) {
        throw DbError(fmt::format("connect mysql: invalid value for system variable {}", name));
      }
      std::string set = fmt::format("SET {}={}", name, value);
      if (mysql_real_query(my_, set.data(), set.size()) != 0) FailConn();
    }
  }

  // Turns an error number into the matching exception and marks the connection where needed. The
  // test for a lost connection has to come first: 1053 and 1927 are below 2000 and would otherwise
  // pass as ordinary statement errors on a connection that is still usable.
  [[noreturn]] void Throw(unsigned no, const char* sqlstate, const char* msg) {
    if (ConnectionLost(no)) {
      broken_ = true;
      // "Server has gone away" is the library's word for a send that failed: the
      // statement never reached the server.
      throw ConnLostError(fmt::format("mysql: Error {}: {}", no, msg), no == kCrServerGone);
    }
    if (no > 0 && no < 2000) throw MysqlError(fmt::format("Error {} ({}): {}", no, sqlstate, msg), no, sqlstate);
    broken_ = true;  // the client library's own errors leave the connection unusable
    throw DbError(fmt::format("mysql: {}", msg));
  }
  [[noreturn]] void FailConn() { Throw(mysql_errno(my_), mysql_sqlstate(my_), mysql_error(my_)); }
  [[noreturn]] void FailStmt(MYSQL_STMT* s) {
    unsigned no = mysql_stmt_errno(s);
    if (no == 0 || no >= 2000) Forget(s);
    Throw(no, mysql_stmt_sqlstate(s), mysql_stmt_error(s));
  }

  // Converts one cell of the text protocol, where each value arrives as characters and a null
  // pointer means NULL. A number or date that cannot be parsed is not an error: the case breaks
  // out of the switch and the cell is returned as text.
  Value TextCell(const MYSQL_FIELD& f, const char* p, unsigned long len) {
    if (p == nullptr) return Value();
    std::string_view s(p, len);
    switch (KindOf(f)) {
      case CellKind::kInt:
        // The sign comes from the column, not from the digits: 18446744073709551615 fits only the
        // unsigned branch. Comparing e with the end refuses a number followed by other characters.
        if (f.flags & UNSIGNED_FLAG) {
          uint64_t v;
          auto [e, ec] = std::from_chars(p, p + len, v);
          if (ec == std::errc() && e == p + len) return Value(v);
        } else {
          int64_t v;
          auto [e, ec] = std::from_chars(p, p + len, v);
          if (ec == std::errc() && e == p + len) return Value(v);
        }
        break;
      case CellKind::kDouble: {
        double v;
        auto [e, ec] = std::from_chars(p, p + len, v);
        if (ec == std::errc() && e == p + len) return Value(v);
        break;
      }
      case CellKind::kDate:
        if (s.starts_with("0000-00-00")) return Value(std::chrono::year_month_day(std::chrono::year(1) / 1 / 1));
        if (auto d = ParseDate(s)) return Value(*d);
        break;
      case CellKind::kDateTime:
        if (s.starts_with("0000-00-00")) return Value(ZeroTime());
        if (auto t = ParseTime(s)) {
          // The text is a wall-clock time in the connection's zone.
          return Value(zone_.FromLocal(std::chrono::floor<std::chrono::microseconds>(*t)));
        }
        break;
      case CellKind::kBlob: return Value(Blob{std::string(s)});
      case CellKind::kText: break;
    }
    return Value(std::string(s));
  }

  // Runs a statement in the text protocol. The whole result is stored on the client, so the
  // connection is free for the next statement even when the caller wants no rows.
  ExecResult RunText(const std::string& sql, Rows* rows) {
    if (!mariadb_ && sql.find(kNoPadBinary) != std::string::npos) {
      return RunText(MysqlCollations(sql), rows);
    }
    ExecResult r;
    MYSQL_RES* res = nullptr;
    {
      OutsideWait wait;
      if (mysql_real_query(my_, sql.data(), sql.size()) != 0) FailConn();
      res = mysql_store_result(my_);
    }
    if (res == nullptr) {
      // No result is normal for an INSERT or UPDATE. If the statement did have columns, the result
      // was due and fetching it failed.
      if (mysql_field_count(my_) != 0) FailConn();
      r.rows_affected = static_cast<int64_t>(mysql_affected_rows(my_));
      r.last_insert_id = static_cast<int64_t>(mysql_insert_id(my_));
      return r;
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> guard(res, &mysql_free_result);
    unsigned ncols = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    // For a query this is the number of rows returned. It is known at this point only because the
    // result has been stored.
    r.rows_affected = static_cast<int64_t>(mysql_num_rows(res));
    if (rows == nullptr) return r;
    Columns cols;
    for (unsigned c = 0; c < ncols; ++c) cols.emplace_back(fields[c].name, fields[c].name_length);
    *rows = Rows(std::move(cols));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths belong to the current row and have to be fetched anew for each one. They are
      // needed because a cell may contain zero bytes.
      unsigned long* lens = mysql_fetch_lengths(res);
      std::vector<Value> cells;
      cells.reserve(ncols);
      for (unsigned c = 0; c < ncols; ++c) cells.push_back(TextCell(fields[c], row[c], lens[c]));
      rows->Add(std::move(cells));
    }
    return r;
  }

  // Returns the cached statement for this exact SQL text or prepares a new one. The cache owns the
  // result, so callers do not close it.
  MYSQL_STMT* Prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      // Moves the node to the front without copying it, so the iterator kept in the cache entry
      // stays valid.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.stmt;
    }
    MYSQL_STMT* s = mysql_stmt_init(my_);
    if (s == nullptr) FailConn();
    int prepared;
    {
      OutsideWait wait;
      prepared = mysql_stmt_prepare(s, sql.data(), sql.size());
    }
    if (prepared != 0) {
      unsigned no = mysql_stmt_errno(s);
      // The state and message point into the statement's memory, so they are copied before it is
      // closed. The statement is not in the cache yet, so closing it is all the cleanup it needs.
      std::string state = mysql_stmt_sqlstate(s), msg = mysql_stmt_error(s);
      mysql_stmt_close(s);
      Throw(no, state.c_str(), msg.c_str());
    }
    my_bool update_max = 1;
    // Makes mysql_stmt_store_result work out the longest value of each column, from which
    // RunPrepared sizes its text buffers.
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    // Room is made only after the new statement has been prepared, so a failing one pushes nothing
    // out. With 256 entries the one at the back of the list is closed and removed from both
    // containers, which must always hold the same texts.
    if (cache_.size() >= kStmtCacheSize) {
      auto old = cache_.find(lru_.back());
      mysql_stmt_close(old->second.stmt);
      cache_.erase(old);
      lru_.pop_back();
    }
    lru_.push_front(sql);
    cache_.emplace(sql, Cached{s, lru_.begin()});
    return s;
  }

  // The cache is keyed by SQL text, so finding an entry by its handle takes a walk over it. The
  // list node goes first, because its iterator is stored in the map entry.
  void Forget(MYSQL_STMT* s) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.stmt == s) {
        lru_.erase(it->second.lru);
        cache_.erase(it);
        mysql_stmt_close(s);
        return;
      }
    }
  }

  void ToMysqlTime(Time t, MYSQL_TIME* out) {
    LocalMicros local = zone_.ToLocal(t);
    // Rounding down rather than towards zero keeps the time of day positive before 1970: one
    // microsecond before the local epoch becomes 1969-12-31 23:59:59.999999.
    auto day = std::chrono::floor<std::chrono::days>(local);
    std::chrono::year_month_day ymd(day);
    std::chrono::hh_mm_ss<std::chrono::microseconds> tod(local - day);
    *out = MYSQL_TIME{};
    out->year = static_cast<unsigned>(static_cast<int>(ymd.year()));
    out->month = static_cast<unsigned>(ymd.month());
    out->day = static_cast<unsigned>(ymd.day());
    out->hour = static_cast<unsigned>(tod.hours().count());
    out->minute = static_cast<unsigned>(tod.minutes().count());
    out->second = static_cast<unsigned>(tod.seconds().count());
    out->second_part = static_cast<unsigned long>(tod.subseconds().count());
    out->time_type = MYSQL_TIMESTAMP_DATETIME;
  }

  // Binds the arguments, executes, and reads any result through buffers bound per column.
  // Arguments and results are passed by address, so the arrays here must keep their place until
  // the library is done with them.
  ExecResult RunPrepared(const Bound& st, Rows* rows) {
    MYSQL_STMT* s = Prepare(st.sql);
    const size_t n = st.values.size();
    // The library reads as many binds as the statement has placeholders, so a shorter array would
    // be read past its end.
    if (mysql_stmt_param_count(s) != n) {
      throw DbError(fmt::format("sql: statement takes {} arguments, {} given", mysql_stmt_param_count(s), n));
    }
    // All arrays get their full size now: growing one later would move its elements and leave the
    // binds pointing at freed memory.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<int64_t> ints(n);
    std::vector<double> doubles(n);
    // Not a vector of bool, which packs its elements into bits that have no address of their own.
    std::vector<signed char> bools(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = st.values[i];
      MYSQL_BIND& b = binds[i];
      b = MYSQL_BIND{};
      switch (v.type()) {
        case Value::Type::kNull: b.buffer_type = MYSQL_TYPE_NULL; break;
        case Value::Type::kInt:
          ints[i] = v.int_value();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Value::Type::kUint:
          // Only the bits are carried over. The largest 64-bit value is held as -1, and
          // is_unsigned makes the server read it as 18446744073709551615 again.
          ints[i] = static_cast<int64_t>(v.uint_value());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = 1;
          break;
        case Value::Type::kDouble:
          doubles[i] = v.double_value();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Value::Type::kBool:
          bools[i] = v.bool_value() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &bools[i];
          break;
        case Value::Type::kText:
        case Value::Type::kBlob: {
          const std::string& str = v.type() == Value::Type::kText ? v.text() : v.blob().bytes;
          b.buffer_type = v.type() == Value::Type::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          // The bytes are not copied: the bind points into the caller's value, which lives until
          // the statement has run. The library only reads from it, so the const_cast changes
          // nothing.
          b.buffer = const_cast<char*>(str.data());
          b.buffer_length = str.size();
          lengths[i] = str.size();
          b.length = &lengths[i];
          break;
        }
        case Value::Type::kTime:
          ToMysqlTime(v.time(), &times[i]);
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        case Value::Type::kDate: {
          // A date is passed on as it is. Unlike a time, it is no instant and goes through no
          // zone.
          Date d = v.date();
          times[i] = MYSQL_TIME{};
          times[i].year = static_cast<unsigned>(static_cast<int>(d.year()));
          times[i].month = static_cast<unsigned>(d.month());
          times[i].day = static_cast<unsigned>(d.day());
          times[i].time_type = MYSQL_TIMESTAMP_DATE;
          b.buffer_type = MYSQL_TYPE_DATE;
          b.buffer = &times[i];
          break;
        }
      }
    }
    if (mysql_stmt_bind_param(s, binds.data()) != 0) FailStmt(s);
    {
      OutsideWait wait;
      if (mysql_stmt_execute(s) != 0) FailStmt(s);
    }

    ExecResult r;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    // As in RunText, missing metadata means that the statement returns no rows, unless it has
    // columns, in which case fetching the metadata failed.
    if (meta == nullptr) {
      if (mysql_stmt_field_count(s) != 0) FailStmt(s);
      r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
      r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(s));
      return r;
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(meta, &mysql_free_result);
    // libmariadb frees a stored result only while its cursor still points at a row: one
    // read to its end would stay in the cached statement (a list's ids, a page of
    // records) until the statement runs again, on every pooled connection. Going back
    // to the first row makes free_result let go of it.
    struct FreeResult {
      MYSQL_STMT* s;
      ~FreeResult() {
        if (mysql_stmt_num_rows(s) > 0) mysql_stmt_data_seek(s, 0);
        mysql_stmt_free_result(s);
      }
    } free_result{s};
    {
      OutsideWait wait;
      if (mysql_stmt_store_result(s) != 0) FailStmt(s);
    }
    r.rows_affected = static_cast<int64_t>(mysql_stmt_num_rows(s));
    if (rows == nullptr) return r;

    unsigned ncols = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> out(ncols);
    std::vector<CellKind> kinds(ncols);
    std::vector<int64_t> oint(ncols);
    std::vector<double> odbl(ncols);
    std::vector<MYSQL_TIME> otime(ncols);
    std::vector<std::string> ostr(ncols);
    std::vector<unsigned long> olen(ncols);
    std::vector<my_bool> onull(ncols), oerr(ncols);
    Columns cols;
    for (unsigned c = 0; c < ncols; ++c) {
      cols.emplace_back(fields[c].name, fields[c].name_length);
      MYSQL_BIND& b = out[c];
      b = MYSQL_BIND{};
      kinds[c] = KindOf(fields[c]);
      switch (kinds[c]) {
        case CellKind::kInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &oint[c];
          b.is_unsigned = (fields[c].flags & UNSIGNED_FLAG) ? 1 : 0;
          break;
        case CellKind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &odbl[c];
          break;
        case CellKind::kDate:
        case CellKind::kDateTime:
          b.buffer_type = kinds[c] == CellKind::kDate ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
          b.buffer = &otime[c];
          break;
        case CellKind::kText:
        case CellKind::kBlob:
          // The maximum is 0 when all values are empty or NULL; one byte still gives the bind a
          // real buffer. The resize has to come before data() is taken.
          ostr[c].resize(std::max<unsigned long>(fields[c].max_length, 1));
          b.buffer_type = kinds[c] == CellKind::kBlob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          b.buffer = ostr[c].data();
          b.buffer_length = ostr[c].size();
          break;
      }
      b.length = &olen[c];
      b.is_null = &onull[c];
      b.error = &oerr[c];
    }
    if (mysql_stmt_bind_result(s, out.data()) != 0) FailStmt(s);
    *rows = Rows(std::move(cols));
    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      // A truncated value has a return code of its own and is not treated as an error here: the
      // length check further down finds the cell and fetches it again.
      if (rc == 1) FailStmt(s);
      std::vector<Value> cells;
      cells.reserve(ncols);
      for (unsigned c = 0; c < ncols; ++c) {
        if (onull[c]) {
          cells.emplace_back();
          continue;
        }
        switch (kinds[c]) {
          case CellKind::kInt:
            if (out[c].is_unsigned) {
              cells.emplace_back(static_cast<uint64_t>(oint[c]));
            } else {
              cells.emplace_back(oint[c]);
            }
            break;
          case CellKind::kDouble: cells.emplace_back(odbl[c]); break;
          case CellKind::kDate: {
            const MYSQL_TIME& t = otime[c];
            // Only an all-zero date is the zero date. It becomes 0001-01-01, the same value that
            // TextCell gives.
            if (t.year == 0 && t.month == 0 && t.day == 0) {
              cells.emplace_back(Date(std::chrono::year(1) / 1 / 1));
            } else {
              cells.emplace_back(Date(std::chrono::year(static_cast<int>(t.year)), std::chrono::month(t.month),
                                      std::chrono::day(t.day)));
            }
            break;
          }
          case CellKind::kDateTime: {
            const MYSQL_TIME& t = otime[c];
            if (t.year == 0 && t.month == 0 && t.day == 0) {
              cells.emplace_back(ZeroTime());
              break;
            }
            // Adds up the wall-clock parts as if they were UTC, then lets the zone turn them into
            // the real instant, the reverse of ToMysqlTime.
            LocalMicros local =
                std::chrono::sys_days(std::chrono::year(static_cast<int>(t.year)) / t.month / t.day) +
                std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) + std::chrono::seconds(t.second) +
                std::chrono::microseconds(t.second_part);
            cells.emplace_back(zone_.FromLocal(local));
            break;
          }
          case CellKind::kText:
          case CellKind::kBlob: {
            std::string v;
            // The library reports the value's real length even when the buffer was shorter: with a
            // buffer of 10 bytes and a length of 25, the column is read again from offset 0 into
            // 25 bytes.
            if (olen[c] > ostr[c].size()) {
              // Longer than the stored maximum said: fetch the whole column.
              v.resize(olen[c]);
              MYSQL_BIND fb{};
              fb.buffer_type = out[c].buffer_type;
              fb.buffer = v.data();
              fb.buffer_length = v.size();
              unsigned long got = 0;
              fb.length = &got;
              if (mysql_stmt_fetch_column(s, &fb, c, 0) != 0) FailStmt(s);
            } else {
              // Copied rather than moved, because the bind keeps pointing into ostr[c] and the
              // next row is written there.
              v.assign(ostr[c].data(), olen[c]);
            }
            if (kinds[c] == CellKind::kBlob) {
              cells.emplace_back(Blob{std::move(v)});
            } else {
              cells.emplace_back(std::move(v));
            }
            break;
          }
        }
      }
      rows->Add(std::move(cells));
    }
    return r;
  }

  MYSQL* my_ = nullptr;
  // Converts times in both directions. Open does not derive the session's time_zone from it; that
  // variable is set only if the DSN's parameters name it.
  Zone zone_;
  // Once set it stays set: Run and Command refuse from then on, and Broken tells the owner of the
  // connection.
  bool broken_ = false;
  bool mariadb_ = true;  // the server is MariaDB (else MySQL)
  std::unordered_map<std::string, Cached> cache_;
  // The SQL texts of the cached statements, most recently used first.
  std::list<std::string> lru_;
};

// Parses the DSN once; each Connect then opens a new connection of its own from the same settings.
class MyDriver : public Driver {
 public:
  explicit MyDriver(const std::string& dsn) : cfg_(ParseMySQLDSN(dsn)) {}
  Dialect dialect() const override { return Dialect::Mysql(); }
  std::unique_ptr<Conn> Connect() override { return std::make_unique<MyConn>(cfg_); }

 private:
  MySQLConfig cfg_;
};

}  // namespace

std::unique_ptr<Driver> NewMysqlDriver(std::string dsn) { return std::make_unique<MyDriver>(dsn); }

}  // namespace tamrel::sql

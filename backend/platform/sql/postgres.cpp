// PostgreSQL (and Kingbase) through libpq. Values are sent as text with their type left
// for the server to infer from the statement, as a prepared statement does; blobs go as
// binary bytea. Results come back as text and are typed here by column type.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/base/outside_wait.hpp"
#include "platform/sql/driver.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::sql {
namespace {

constexpr size_t kStmtCacheSize = 256;

// Type OIDs of the built-in types that get their own C++ type.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701, kDateOid = 1082, kTimestampOid = 1114,
              kTimestamptzOid = 1184;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The connection keywords libpq itself knows.
const std::set<std::string>& LibpqKeywords() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    PQconninfoOption* opts = PQconndefaults();
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) k.insert(o->keyword);
    PQconninfoFree(opts);
    return k;
  }();
  return keys;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A value for libpq's "options" keyword: blanks and backslashes escaped.
std::string OptionEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool IsParamName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

// The connection settings: the DSN with the words libpq does not know taken out. Such
// words (for example TimeZone=Asia/Shanghai) are server settings for the session, as
// other PostgreSQL drivers treat them, and go into "options" as -c name=value.
struct ConnTarget {
  std::string dsn;
  std::string options;
};

ConnTarget SplitDsn(const std::string& dsn) {
  const auto& known = LibpqKeywords();
  ConnTarget target;
  std::vector<std::pair<std::string, std::string>> runtime;
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    size_t q = dsn.find('?');
    if (q == std::string::npos) {
      target.dsn = dsn;
      return target;
    }
    std::string kept = dsn.substr(0, q);
    char sep = '?';
    std::string_view params = std::string_view(dsn).substr(q + 1);
    size_t start = 0;
    while (start <= params.size()) {
      size_t amp = params.find('&', start);
      if (amp == std::string_view::npos) amp = params.size();
      std::string_view piece = params.substr(start, amp - start);
      start = amp + 1;
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      std::string key = PercentDecode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : PercentDecode(piece.substr(eq + 1));
      if (key == "options") {
        target.options = value;
      } else if (known.contains(key)) {
        kept += sep;
        kept += piece;
        sep = '&';
      } else {
        runtime.emplace_back(key, value);
      }
    }
    target.dsn = kept;
  } else {
    // key = value words; values may be single-quoted with backslash escapes.
    size_t i = 0, n = dsn.size();
    std::string kept;
    while (i < n) {
      while (i < n && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
      if (i >= n) break;
      size_t ks = i;
      while (i < n && dsn[i] != '=' && !std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
      std::string key = dsn.substr(ks, i - ks);
      while (i < n && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
      if (i >= n || dsn[i] != '=') {
        // Not key=value: leave the whole text to libpq, which reports it.
        target.dsn = dsn;
        target.options.clear();
        return target;
      }
      ++i;
      while (i < n && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
      size_t vs = i;
      std::string value;
      if (i < n && dsn[i] == '\'') {
        ++i;
        while (i < n && dsn[i] != '\'') {
          if (dsn[i] == '\\' && i + 1 < n) ++i;
          value += dsn[i++];
        }
        ++i;
      } else {
        while (i < n && !std::isspace(static_cast<unsigned char>(dsn[i]))) {
          if (dsn[i] == '\\' && i + 1 < n) ++i;
          value += dsn[i++];
        }
      }
      std::string raw = dsn.substr(vs, std::min(i, n) - vs);
      if (key == "options") {
        target.options = value;
      } else if (known.contains(key)) {
        kept += key + "=" + raw + " ";
      } else {
        runtime.emplace_back(key, value);
      }
    }
    target.dsn = kept;
  }
  for (const auto& [k, v] : runtime) {
    if (!IsParamName(k)) throw DbError(fmt::format("postgres dsn: invalid parameter name {}", Quote(k)));
    if (!target.options.empty()) target.options += ' ';
    target.options += "-c " + OptionEscape(k) + "=" + OptionEscape(v);
  }
  return target;
}

std::string DecodeBytea(const char* p, int len) {
  std::string out;
  if (len >= 2 && p[0] == '\\' && p[1] == 'x') {
    out.reserve((len - 2) / 2);
    for (int i = 2; i + 1 < len; i += 2) {
      out += static_cast<char>(HexValue(p[i]) * 16 + HexValue(p[i + 1]));
    }
    return out;
  }
  // The older escape format: \\ for a backslash, \ooo octal for other bytes.
  for (int i = 0; i < len; ++i) {
    if (p[i] == '\\' && i + 1 < len && p[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (p[i] == '\\' && i + 3 < len) {
      out += static_cast<char>((p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 + (p[i + 3] - '0'));
      i += 3;
    } else {
      out += p[i];
    }
  }
  return out;
}

Value Cell(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Value();
  const char* p = PQgetvalue(res, row, col);
  int len = PQgetlength(res, row, col);
  std::string_view s(p, len);
  switch (PQftype(res, col)) {
    case kBoolOid: return Value(s == "t");
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      int64_t v;
      auto [end, ec] = std::from_chars(p, p + len, v);
      if (ec == std::errc() && end == p + len) return Value(v);
      break;
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      if (s == "NaN") return Value(std::nan(""));
      if (s == "Infinity") return Value(HUGE_VAL);
      if (s == "-Infinity") return Value(-HUGE_VAL);
      double v;
      auto [end, ec] = std::from_chars(p, p + len, v);
      if (ec == std::errc() && end == p + len) return Value(v);
      break;
    }
    case kByteaOid: return Value(Blob{DecodeBytea(p, len)});
    case kTimestampOid:
    case kTimestamptzOid:
      if (auto t = ParseTime(s)) return Value(*t);
      break;  // infinity and BC times stay text
    case kDateOid:
      if (auto d = ParseDate(s); d && len == 10) return Value(*d);
      break;
    default: break;
  }
  return Value(std::string(s));
}

// The text form of a value; `binary` is set for bytea.
std::string ParamText(const Value& v, Oid* type, bool* binary) {
  *type = 0;
  *binary = false;
  switch (v.type()) {
    case Value::Type::kNull: return {};
    case Value::Type::kInt: return std::to_string(v.int_value());
    case Value::Type::kUint: return std::to_string(v.uint_value());
    case Value::Type::kDouble: {
      double d = v.double_value();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      return fmt::format("{}", d);
    }
    case Value::Type::kBool: return v.bool_value() ? "true" : "false";
    case Value::Type::kText:
      // libpq sends a text parameter up to its first zero byte; refuse rather than cut.
      if (v.text().find('\0') != std::string::npos) {
        throw DbError("sql: PostgreSQL text cannot hold a zero byte (bind a Blob for bytes)");
      }
      return v.text();
    case Value::Type::kBlob:
      *type = kByteaOid;
      *binary = true;
      return v.blob().bytes;
    case Value::Type::kTime: return FormatTime(v.time(), std::chrono::seconds(0));
    case Value::Type::kDate: return FormatDate(v.date());
  }
  return {};
}

// The notices of a connection are not shown, with one exception: a FATAL message that
// arrives while the connection is idle is the server's notice that it is closing the
// connection (an administrator ended the session, the server shuts down), which libpq
// hands to the notice receiver since no statement awaits it.
void NoticeReceiver(void* closing, const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (sev != nullptr && (std::string_view(sev) == "FATAL" || std::string_view(sev) == "PANIC")) {
    *static_cast<bool*>(closing) = true;
  }
}

class PgConn : public Conn {
 public:
  PgConn(const ConnTarget& target, bool simple) : simple_(simple) {
    std::vector<const char*> keys{"dbname"};
    std::vector<const char*> vals{target.dsn.c_str()};
    if (!target.options.empty()) {
      keys.push_back("options");
      vals.push_back(target.options.c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    {
      OutsideWait wait;
      conn_ = PQconnectdbParams(keys.data(), vals.data(), 1);
    }
    if (conn_ == nullptr) throw DbError("connect postgres: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = TrimNewline(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw DbError("connect postgres: " + msg);
    }
    PQsetNoticeReceiver(conn_, &NoticeReceiver, &closing_);
    if (PQsetClientEncoding(conn_, "UTF8") != 0) {
      std::string msg = TrimNewline(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw DbError("connect postgres: set client encoding: " + msg);
    }
  }

  ~PgConn() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  ExecResult Run(const Bound& st, Rows* rows, Deadline) override {
    if (Broken()) throw ConnLostError("postgres: the connection to the server is lost", true);
    const int n = static_cast<int>(st.values.size());
    std::vector<std::string> texts(n);
    std::vector<const char*> ptrs(n);
    std::vector<int> lens(n), formats(n);
    std::vector<Oid> types(n);
    for (int i = 0; i < n; ++i) {
      bool binary;
      texts[i] = ParamText(st.values[i], &types[i], &binary);
      ptrs[i] = st.values[i].IsNull() ? nullptr : texts[i].c_str();
      lens[i] = static_cast<int>(texts[i].size());
      formats[i] = binary ? 1 : 0;
    }
    Result res;
    if (simple_ || n == 0) {
      OutsideWait wait;
      res.reset(PQexecParams(conn_, st.sql.c_str(), n, types.data(), ptrs.data(), lens.data(), formats.data(), 0));
    } else {
      for (int attempt = 0;; ++attempt) {
        std::string name = PreparedName(st.sql, types);
        {
          OutsideWait wait;
          res.reset(PQexecPrepared(conn_, name.c_str(), n, ptrs.data(), lens.data(), formats.data(), 0));
        }
        // A cached statement the server no longer has, or whose result shape changed
        // with the schema: prepare again. Retrying is safe only outside a transaction,
        // where the failed attempt left nothing behind.
        if (attempt == 0 && res && PQresultStatus(res.get()) == PGRES_FATAL_ERROR) {
          const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
          std::string code = state != nullptr ? state : "";
          if (code == "26000" || code == "0A000") {
            Forget(st.sql);
            if (PQtransactionStatus(conn_) == PQTRANS_IDLE) continue;
          }
        }
        break;
      }
    }
    return Finish(res.get(), rows);
  }

  void Command(std::string_view sql) override {
    if (Broken()) throw ConnLostError("postgres: the connection to the server is lost", true);
    std::string s(sql);
    Result res;
    {
      OutsideWait wait;
      res.reset(PQexec(conn_, s.c_str()));
    }
    Finish(res.get(), nullptr);
  }

  bool Broken() const override { return closing_ || PQstatus(conn_) != CONNECTION_OK; }

  // libpq reads what has arrived without waiting (its socket never blocks): a closed
  // stream marks the connection bad. What was read is parsed by PQisBusy, which hands a
  // FATAL message to the notice receiver (setting closing_): the server sends it before
  // it closes, so it may have arrived while the close has not yet.
  void CheckIdle() override {
    if (Broken()) return;
    if (PQconsumeInput(conn_) == 1) PQisBusy(conn_);
  }

 private:
  struct Cached {
    std::string name;
    std::list<std::string>::iterator lru;
  };

  // `unsent`: the failure is known to have come before the statement could run (it was
  // being prepared).
  [[noreturn]] void Fail(const PGresult* res, bool unsent = false) {
    const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr || Broken()) {
      std::string msg = res != nullptr ? PQresultErrorMessage(res) : "";
      if (msg.empty()) msg = PQerrorMessage(conn_);
      msg = "postgres: " + TrimNewline(msg);
      if (Broken()) throw ConnLostError(std::move(msg), unsent);
      throw DbError(std::move(msg));
    }
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
    throw PgError(fmt::format("{}: {} (SQLSTATE {})", sev != nullptr ? sev : "ERROR",
                              primary != nullptr ? primary : "", state),
                  state, detail != nullptr ? detail : "");
  }

  ExecResult Finish(const PGresult* res, Rows* rows) {
    if (res == nullptr) Fail(nullptr);
    ExecStatusType status = PQresultStatus(res);
    ExecResult r;
    if (status == PGRES_TUPLES_OK) {
      int nrows = PQntuples(res), ncols = PQnfields(res);
      r.rows_affected = nrows;
      std::string_view cmd = PQcmdStatus(const_cast<PGresult*>(res));
      if (cmd.starts_with("INSERT") || cmd.starts_with("UPDATE") || cmd.starts_with("DELETE")) {
        if (nrows > 0 && ncols > 0 && cmd.starts_with("INSERT")) {
          Value v = Cell(res, 0, 0);
          if (v.type() == Value::Type::kInt) r.last_insert_id = v.int_value();
        }
      }
      if (rows != nullptr) {
        Columns cols;
        for (int c = 0; c < ncols; ++c) cols.emplace_back(PQfname(res, c));
        *rows = Rows(std::move(cols));
        for (int i = 0; i < nrows; ++i) {
          std::vector<Value> cells;
          cells.reserve(ncols);
          for (int c = 0; c < ncols; ++c) cells.push_back(Cell(res, i, c));
          rows->Add(std::move(cells));
        }
      }
      return r;
    }
    if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      const char* t = PQcmdTuples(const_cast<PGresult*>(res));
      if (t != nullptr && *t != '\0') r.rows_affected = std::strtoll(t, nullptr, 10);
      return r;
    }
    Fail(res);
  }

  std::string PreparedName(const std::string& sql, const std::vector<Oid>& types) {
    // The parameter types are part of the statement: a blob parameter is typed bytea.
    std::string key = sql;
    key += '\x01';
    for (Oid t : types) key += t == kByteaOid ? 'b' : '.';
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.name;
    }
    std::string name = fmt::format("tamrel_{}", ++counter_);
    Result res;
    {
      OutsideWait wait;
      res.reset(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()));
    }
    if (res == nullptr || PQresultStatus(res.get()) != PGRES_COMMAND_OK) Fail(res.get(), true);
    if (cache_.size() >= kStmtCacheSize) {
      auto old = cache_.find(lru_.back());
      OutsideWait wait;
      Result d(PQexec(conn_, ("DEALLOCATE " + old->second.name).c_str()));
      cache_.erase(old);
      lru_.pop_back();
    }
    lru_.push_front(key);
    cache_.emplace(key, Cached{name, lru_.begin()});
    return name;
  }

  // Drops the cached statements of `sql` (for every parameter signature).
  void Forget(const std::string& sql) {
    std::string prefix = sql + '\x01';
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->first.starts_with(prefix)) {
        lru_.erase(it->second.lru);
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }

  PGconn* conn_ = nullptr;
  bool closing_ = false;  // the server said it closes the connection
  bool simple_;
  uint64_t counter_ = 0;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;
};

class PgDriver : public Driver {
 public:
  PgDriver(std::string dsn, bool simple) : spec_(SplitDsn(dsn)), simple_(simple) {}
  Dialect dialect() const override { return Dialect::Postgres(); }
  std::unique_ptr<Conn> Connect() override { return std::make_unique<PgConn>(spec_, simple_); }

 private:
  ConnTarget spec_;
  bool simple_;
};

}  // namespace

std::unique_ptr<Driver> NewPostgresDriver(std::string dsn, bool simple_protocol) {
  return std::make_unique<PgDriver>(std::move(dsn), simple_protocol);
}

}  // namespace tamrel::sql

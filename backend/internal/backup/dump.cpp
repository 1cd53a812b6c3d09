/*
 * Moves the content of the database into a backup and back. SQLite is copied as a whole file and
 * checked; for a table-wise dump, each table becomes a text file whose first line names the table
 * and its columns and whose other lines are rows as JSON arrays. DumpTables reads all tables in
 * one snapshot and encodes them value by value; ImportTables clears the tables, then parses,
 * decodes and inserts the rows in batches and compares the counts with the manifest. Encoder and
 * decoder share the wrappers "$t" for times and "$b" for bytes, so they have to change together.
 * On PostgreSQL the id sequences are moved afterwards, because inserting explicit ids does not
 * advance them.
 */
#include "internal/backup/dump.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "internal/config/config.hpp"
#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "platform/base/stream.hpp"
#include "platform/base/utf8.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/embed/trees.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/introspect.hpp"

namespace tamrel::backup {

namespace {

// Also the size of the array inside LineReader. Longer lines are pieced together, so this limits
// no row.
constexpr size_t kIoBuffer = 4096;
// Rows handed to one InsertBatch call, and so the most decoded rows an import holds at a time.
constexpr size_t kImportBatch = 200;
// Rows fetched per read while a table is dumped: the dump never holds more than one page.
constexpr int64_t kDumpPage = 2000;

// Declared ahead because the two types contain each other: an element holds a list of members, and
// a member holds an element.
struct ObjectMember;

// One element of a row line as read: numbers keep their text.
struct Element {
  // Tells which of the fields below carries the value; the others keep their defaults.
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = Kind::kNull;
  bool b = false;
  std::string text;                   // number text or string value
  // Kept in the order of the text, repeated names included; Member takes the first match.
  std::vector<ObjectMember> members;  // objects
  std::vector<Element> items;         // arrays
};

// A named struct rather than a std::pair: a vector may be declared over a type not yet
// complete, but std::pair asks whether its members can be default-built while the enclosing
// type is still being defined, which clang refuses.
struct ObjectMember {
  std::string name;
  Element value;
};

// A strict reader of one JSON value per line that keeps every number as its text.
class LineParser {
 public:
  // Keeps only a view, so the text must outlive the parser. The elements it returns own their
  // strings.
  explicit LineParser(std::string_view s) : s_(s) {}

  // Only white space may follow the value: "[1] [2]" fails at offset 4, where the second array
  // begins.
  Element ParseDocument() {
    Element e = Value(0);
    Space();
    if (p_ != s_.size()) Fail("unexpected data after the value");
    return e;
  }

 private:
  // The offset is where the parser stands, which can be just behind the offending character, since
  // strings and escapes step forward before they judge.
  [[noreturn]] void Fail(std::string_view what) const {
    throw Error(fmt::format("invalid JSON at offset {}: {}", p_, what));
  }
  void Space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n'))
      ++p_;
  }
  // Moves forward only on a match, so several words can be tried in turn. It does not look at what
  // follows: the x in "truex" is left for the caller, which refuses it.
  bool Literal(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // Recursive descent: skips leading white space, reads one value and leaves the position right
  // behind it, where the caller looks for a comma, a bracket or the end.
  Element Value(int depth) {
    // Bounds the recursion, so a line of endless brackets ends in an error and not in an exhausted
    // stack. The outermost value has depth 0, so 65 nested arrays still parse.
    if (depth > 64) Fail("nested too deeply");
    Space();
    if (p_ >= s_.size()) Fail("unexpected end");
    Element e;
    char c = s_[p_];
    if (c == '"') {
      e.kind = Element::Kind::kString;
      e.text = String();
    } else if (c == '[') {
      e.kind = Element::Kind::kArray;
      ++p_;
      Space();
      // The empty array is settled before the loop, because inside it a value is required. That
      // also refuses a trailing comma: in "[1,]" the next value would start with the bracket.
      if (p_ < s_.size() && s_[p_] == ']') {
        ++p_;
        return e;
      }
      for (;;) {
        e.items.push_back(Value(depth + 1));
        Space();
        if (p_ < s_.size() && s_[p_] == ',') {
          ++p_;
        } else if (p_ < s_.size() && s_[p_] == ']') {
          ++p_;
          return e;
        } else {
          Fail("expected , or ]");
        }
      }
    } else if (c == '{') {
      e.kind = Element::Kind::kObject;
      ++p_;
      Space();
      // As with arrays, only a directly closed object may be empty; after a comma a member name
      // must follow.
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        return e;
      }
      for (;;) {
        Space();
        if (p_ >= s_.size() || s_[p_] != '"') Fail("expected a member name");
        std::string key = String();
        Space();
        if (p_ >= s_.size() || s_[p_] != ':') Fail("expected :");
        ++p_;
        e.members.push_back(ObjectMember{std::move(key), Value(depth + 1)});
        Space();
        if (p_ < s_.size() && s_[p_] == ',') {
          ++p_;
        } else if (p_ < s_.size() && s_[p_] == '}') {
          ++p_;
          return e;
        } else {
          Fail("expected , or }");
        }
      }
    } else if (Literal("true")) {
      e.kind = Element::Kind::kBool;
      e.b = true;
    } else if (Literal("false")) {
      e.kind = Element::Kind::kBool;
    } else if (Literal("null")) {
      e.kind = Element::Kind::kNull;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      e.kind = Element::Kind::kNumber;
      e.text = Number();
    } else {
      Fail("unexpected character");
    }
    return e;
  }
  // Follows the JSON grammar and returns the characters as they stand, so "1.50" keeps its last
  // zero and a long decimal loses no digit.
  std::string Number() {
    size_t b = p_;
    // Steps over a run of digits and returns how many there were; 0 means a required digit is
    // missing.
    auto digits = [&] {
      size_t d = p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
      return p_ - d;
    };
    if (s_[p_] == '-') ++p_;
    // A leading zero stands alone. From "01" only the zero is taken, and the 1 left over fails in
    // the caller.
    if (p_ < s_.size() && s_[p_] == '0') {
      ++p_;
    } else if (digits() == 0) {
      Fail("bad number");
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (digits() == 0) Fail("bad number");
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (digits() == 0) Fail("bad number");
    }
    return std::string(s_.substr(b, p_ - b));
  }
  // Encodes one code point in one to four bytes; 0xE9, for example, becomes C3 A9. The caller has
  // already replaced surrogate halves, which have no valid UTF-8 form.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  uint32_t Hex4() {
    if (p_ + 4 > s_.size()) Fail("bad \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[p_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= h - '0';
      } else if (h >= 'a' && h <= 'f') {
        v |= h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        v |= h - 'A' + 10;
      } else {
        Fail("bad \\u escape");
      }
    }
    return v;
  }
  // The position must be on the opening quote, which both callers have checked; it ends behind the
  // closing one.
  std::string String() {
    ++p_;  // opening quote
    std::string out;
    for (;;) {
      if (p_ >= s_.size()) Fail("unterminated string");
      char c = s_[p_++];
      if (c == '"') break;
      // The cast matters where char is signed: bytes of a UTF-8 sequence would otherwise be
      // negative and taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in string");
      // Bytes outside escapes are copied one by one; whether they form valid UTF-8 is decided
      // once, at the end.
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) Fail("unterminated string");
      char e = s_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = Hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(p_, 2) == "\\u") {
            size_t save = p_;
            p_ += 2;
            uint32_t lo = Hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A half without its partner also becomes the replacement character, so one damaged
            // character does not make the whole row unreadable.
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: Fail("bad escape");
      }
    }
    if (!utf8::Valid(out)) Fail("string is not UTF-8");
    return out;
  }

  std::string_view s_;
  size_t p_ = 0;
};

// Declared ahead because the two functions call each other for nested values.
std::string DescribeObject(const Element& e);

// Text for error messages only. Array items are separated by spaces, so [1,"a",null] reads [1 a
// <nil>].
std::string DescribeElement(const Element& e) {
  switch (e.kind) {
    case Element::Kind::kNull: return "<nil>";
    case Element::Kind::kBool: return e.b ? "true" : "false";
    case Element::Kind::kNumber:
    case Element::Kind::kString: return e.text;
    case Element::Kind::kObject: return DescribeObject(e);
    case Element::Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < e.items.size(); ++i) {
        if (i) out += ' ';
        out += DescribeElement(e.items[i]);
      }
      return out + "]";
    }
  }
  return "";
}

// Printed as a map, members sorted by name: map[a:1 b:x].
std::string DescribeObject(const Element& e) {
  // Sorts a copy, so describing an element in a message does not reorder it.
  auto members = e.members;
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out = "map[";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ' ';
    out += members[i].name + ":" + DescribeElement(members[i].value);
  }
  return out + "]";
}

// The pointer goes into `e` and is valid only as long as `e` is unchanged. An element that is not
// an object has no members and gives nullptr.
const Element* Member(const Element& e, std::string_view name) {
  for (const auto& [k, v] : e.members) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The way back from AppendEncoded, though not always to the same type: dates, and bytes that were
// written as a plain string, come back as text.
sql::Value Decode(const Element& e) {
  switch (e.kind) {
    case Element::Kind::kNull: return sql::Value();
    case Element::Kind::kBool: return sql::Value(e.b);
    case Element::Kind::kString: return sql::Value(e.text);
    case Element::Kind::kNumber: {
      int64_t v;
      const char* b = e.text.data();
      const char* end = b + e.text.size();
      // The whole text has to be consumed. In "1.5" the conversion stops at the point, and
      // 9223372036854775808 is one too large for 64 signed bits; both fall through to text.
      auto [p, ec] = std::from_chars(b, end, v);
      if (ec == std::errc() && p == end) return sql::Value(v);
      // Fractions, exponents and integers beyond 64 bits go in as their text, which the
      // database converts to the column's type without a detour through a double.
      return sql::Value(e.text);
    }
    case Element::Kind::kObject: {
      if (const Element* t = Member(e, "$t"); t && t->kind == Element::Kind::kString) {
        auto parsed = sql::ParseTime(t->text);
        // Stricter than the time parser alone: the shortest RFC 3339 form, 2024-05-06T07:08:09Z,
        // has 20 characters with the T at index 10. Testing the length first also keeps that index
        // in range.
        if (!parsed || t->text.size() < 20 || t->text[10] != 'T') {
          throw Error(fmt::format("parsing time {}: not an RFC 3339 time", sql::Quote(t->text)));
        }
        return sql::Value(*parsed);
      }
      if (const Element* b = Member(e, "$b"); b && b->kind == Element::Kind::kString) {
        return sql::Value(sql::Blob{crypto::Base64Decode(b->text)});
      }
      throw Error(fmt::format("unexpected object value {}", DescribeObject(e)));
    }
    // Rows are arrays, but a value inside a row may not be one; this leads to the error below.
    case Element::Kind::kArray: break;
  }
  throw Error(fmt::format("unexpected array value {}", DescribeElement(e)));
}

// Appends one value without any separator; the caller puts the commas and brackets around it. A
// new form here needs its counterpart in Decode.
void AppendEncoded(std::string& out, const sql::Value& v) {
  using T = sql::Value::Type;
  switch (v.type()) {
    case T::kNull: out += "null"; return;
    case T::kInt: out += std::to_string(v.int_value()); return;
    // Written with all its digits. A value above the signed 64-bit range is therefore read back as
    // text by Decode.
    case T::kUint: out += std::to_string(v.uint_value()); return;
    case T::kDouble: json::AppendDouble(out, v.double_value()); return;
    case T::kBool: out += v.bool_value() ? "true" : "false"; return;
    case T::kText: json::AppendString(out, v.text()); return;
    case T::kBlob:
      // Bytes that happen to be valid UTF-8 stay readable as a plain string, without a mark that
      // they were bytes. Others are wrapped: the two bytes FF 00 become "/wA=" in base64 under
      // "$b".
      if (utf8::Valid(v.blob().bytes)) {
        json::AppendString(out, v.blob().bytes);
      } else {
        out += "{\"$b\":";
        json::AppendString(out, crypto::Base64Encode(v.blob().bytes));
        out += '}';
      }
      return;
    case T::kTime:
      // The drivers hand back instants; they are written in UTC.
      out += "{\"$t\":";
      json::AppendString(out, FormatCreatedAt(v.time()));
      out += '}';
      return;
    // Has no wrapper, so an import passes the date to the database as text.
    case T::kDate: json::AppendString(out, sql::FormatDate(v.date())); return;
  }
}

// Splits a file into lines through a small buffer; the last line needs no line feed.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : in_(path, kIoBuffer) {}
  // Fills `line` without its line feed and returns false only when nothing is left: "a\nb" gives
  // a, then b, then false. A line feed at the very end adds no extra line, but an empty line in
  // the middle counts as one.
  bool Next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        len_ = in_.Read(buf_, sizeof buf_);
        pos_ = 0;
        // End of the file: a last line without a line feed has been collected by now and is still
        // delivered.
        if (len_ == 0) return !line.empty();
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      // No line feed in the rest of the buffer: keep this part and read on. A row longer than the
      // buffer is joined over several rounds this way.
      if (nl == nullptr) {
        line.append(start, len_ - pos_);
        pos_ = len_;
        continue;
      }
      line.append(start, nl - start);
      pos_ += (nl - start) + 1;
      return true;
    }
  }

 private:
  io::FileReader in_;
  char buf_[kIoBuffer];
  size_t pos_ = 0, len_ = 0;
};

// Checks the shape before anything is used. `table` may be null when only the columns are wanted,
// and it is set only after the whole header has passed; other members are ignored.
std::vector<std::string> ParseHeader(const std::string& line, std::string* table) {
  boost::json::value v = json::Parse(line);
  if (!v.is_object()) throw Error("the header is not a JSON object");
  const auto& o = v.get_object();
  auto t = o.find("table");
  auto c = o.find("columns");
  if (t == o.end() || !t->value().is_string()) throw Error("the header has no table name");
  if (c == o.end() || !c->value().is_array()) throw Error("the header has no columns");
  std::vector<std::string> cols;
  for (const auto& e : c->value().get_array()) {
    if (!e.is_string()) throw Error("a header column is not a string");
    cols.emplace_back(e.get_string());
  }
  if (table) *table = std::string(t->value().get_string());
  return cols;
}

// For example {"table":"users","columns":["id","name"]}. The order of the names is the order of
// the values in every row line, which is how the import pairs them.
std::string HeaderLine(const std::string& table, const sql::Columns& cols) {
  std::string out = "{\"table\":";
  json::AppendString(out, table);
  out += ",\"columns\":[";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ',';
    json::AppendString(out, cols[i]);
  }
  out += "]}\n";
  return out;
}

// A sqlite3 connection of its own, closed on every way out.
struct SqliteHandle {
  sqlite3* db = nullptr;
  ~SqliteHandle() {
    // sqlite3_open_v2 can hand out a handle even when it fails, and that one has to be closed too.
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

}  // namespace

std::string EncodeValue(const sql::Value& v) {
  std::string out;
  AppendEncoded(out, v);
  return out;
}

// Takes exactly one complete value; anything behind it is an error, as in a row line.
sql::Value DecodeValue(std::string_view json) { return Decode(LineParser(json).ParseDocument()); }

std::string QuoteIdent(const sql::Executor& ex, const std::string& name) {
  return ex.dialect().QuoteIdent(name);
}

// The passed handle is only asked for its dialect; the copying runs on a connection of its own.
// VACUUM INTO writes a consistent copy while others use the database, and it fails when the target
// already exists and is not empty.
void DumpSQLite(const Ctx& ctx, sql::DB& db, const config::Config& cfg, const std::string& target) {
  if (db.dialect().kind() != sql::Dialect::Kind::kSqlite) {
    throw Error(fmt::format("unexpected sqlite dialector {}", db.dialect().Name()));
  }
  {
    std::unique_ptr<sql::DB> copy;
    try {
      // A handle without the statement logger: the copy is not the server's work.
      copy = sql::DB::Open("sqlite", database::resolveSQLiteDSN(cfg));
    } catch (const std::exception& e) {
      throw Error::Wrap("open backup connection", e);
    }
    try {
      copy->Exec(ctx, "VACUUM INTO ?", {target});
    } catch (const std::exception& e) {
      copy->Close();
      throw Error::Wrap("vacuum into", e);
    }
    // Closed before the check opens the new file, so no connection of the copying is left by then.
    copy->Close();
  }
  // A statement that succeeded says nothing about the pages it wrote, so the copy is opened and
  // examined.
  CheckSQLiteFile(target);
}

void CheckSQLiteFile(const std::string& path) {
  SqliteHandle h;
  // Read-only and without creating: the check must neither change the copy nor make an
  // empty database where none was.
  int rc = sqlite3_open_v2(path.c_str(), &h.db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    // When not even a handle could be allocated there is no connection to ask, so the text comes
    // from the result code.
    throw Error(fmt::format("open sqlite copy: {}",
                            h.db != nullptr ? sqlite3_errmsg(h.db) : sqlite3_errstr(rc)));
  }
  sqlite3_stmt* st = nullptr;
  // Answers with a single row "ok", or with rows that describe damage, of which the first is
  // reported. It is faster than integrity_check because it does not compare indexes with their
  // tables.
  rc = sqlite3_prepare_v2(h.db, "PRAGMA quick_check", -1, &st, nullptr);
  std::string answer;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      answer = t != nullptr ? reinterpret_cast<const char*>(t) : "";
      // A row is the success of a step, not an error; mapped to OK so that below only real
      // failures count. No row at all stays a failure.
      rc = SQLITE_OK;
    }
  }
  // Copied before the statement is finalized, because a later call on the connection may replace
  // the message.
  std::string err = rc == SQLITE_OK ? "" : sqlite3_errmsg(h.db);
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) throw Error("sqlite quick_check: " + err);
  if (answer != "ok") throw Error("sqlite quick_check: " + answer);
}

namespace {

// The escape makes the underscore literal: in LIKE it otherwise matches any character, and a table
// named sqlitex would be left out as well. `what` appears only in the error text.
std::vector<std::string> TablesOf(sqlite3* db, const std::string& what) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                              "'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                              -1, &st, nullptr);
  std::vector<std::string> out;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    }
  }
  // The loop ends with DONE only after the last row. A failed prepare or a broken-off reading
  // leaves another code, so a partial list is not returned.
  std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(st);
  if (!err.empty()) throw Error(fmt::format("list tables of {}: {}", what, err));
  return out;
}

}  // namespace

// The list includes schema_migrations, unlike the one of DataTables. A missing file is an error,
// since opening read-only does not create it.
std::vector<std::string> SQLiteFileTables(const std::string& path) {
  SqliteHandle h;
  int rc = sqlite3_open_v2(path.c_str(), &h.db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    throw Error(fmt::format("open sqlite copy: {}",
                            h.db != nullptr ? sqlite3_errmsg(h.db) : sqlite3_errstr(rc)));
  }
  return TablesOf(h.db, path);
}

// Finds out which tables a schema of this version has by running the SQLite migrations up to and
// including it in memory. Version 0 or less gives an empty list.
std::vector<std::string> SQLiteMigrationTables(int64_t version) {
  SqliteHandle h;
  int rc = sqlite3_open_v2(":memory:", &h.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) throw Error(fmt::format("open sqlite in memory: {}", sqlite3_errstr(rc)));
  if (version <= 0) return {};
  // The statements only, without the runner: this is a scratch database, and the runner
  // would log every migration into a restore's output.
  auto exec = [&](const std::string& stmt, const std::string& name) {
    char* msg = nullptr;
    if (sqlite3_exec(h.db, stmt.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      // SQLite allocates the message, so it is copied and then released with sqlite3_free before
      // the throw.
      std::string err = msg != nullptr ? msg : sqlite3_errmsg(h.db);
      sqlite3_free(msg);
      throw Error(fmt::format("migration {} on an empty database: {}", name, err));
    }
  };
  // Made by hand, so the returned list also names schema_migrations.
  exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)", "schema_migrations");
  for (const auto& f : database::loadMigrationFiles(embed::migrations(), "sqlite")) {
    // Stops at the first newer file, which relies on the files coming in ascending order of
    // version.
    if (f.version > version) break;
    for (const auto& stmt : database::splitStatements(f.sql)) exec(stmt, f.name);
  }
  return TablesOf(h.db, "the migrations");
}

// The record of applied migrations is not treated as data, so it is neither dumped nor cleared
// through this list. Sorting makes the order independent of the database.
std::vector<std::string> DataTables(const Ctx& ctx, sql::Executor& ex) {
  std::vector<std::string> tables;
  try {
    tables = sql::ListTables(ctx, ex);
  } catch (const std::exception& e) {
    throw Error::Wrap("list tables", e);
  }
  std::erase(tables, "schema_migrations");
  std::sort(tables.begin(), tables.end());
  return tables;
}

int64_t DumpTable(const Ctx& ctx, sql::Executor& ex, const std::string& table,
                  const std::string& path) {
  const std::string quoted = QuoteIdent(ex, table);
  // Pages in key order keep memory bounded; the snapshot keeps them consistent. A table
  // without a primary key is read in one piece.
  std::vector<std::string> key;
  // Generated columns stay out: the database computes them again after the import, and
  // MariaDB refuses a value given for one.
  sql::Columns columns;
  std::string select;
  for (const auto& c : sql::ListColumns(ctx, ex, table)) {
    // Noted before generated columns are skipped, so the key is complete for the ordering.
    if (c.primary_key) key.push_back(c.name);
    if (c.generated) continue;
    columns.push_back(c.name);
    select += (select.empty() ? "SELECT " : ", ") + QuoteIdent(ex, c.name);
  }
  if (columns.empty()) select = "SELECT *";
  select += " FROM " + quoted;
  std::string order;
  // The full key, in the order the columns were listed; ordering by all of it leaves no ties
  // between rows.
  for (const auto& k : key) order += (order.empty() ? "" : ", ") + QuoteIdent(ex, k);

  io::FileWriter out(path, kIoBuffer, 0600);
  int64_t written = 0;
  bool header = false;
  std::optional<sql::Value> last;  // keyset position for a one-column key
  int64_t offset = 0;
  std::string line;
  // The first query runs even for an empty table, so its file still gets a header. A table of 4500
  // rows with ids from 1 is read up to 2000, up to 4000, and then as a page of 500, which ends the
  // loop.
  for (;;) {
    sql::Rows rows;
    if (key.empty()) {
      rows = ex.Query(ctx, select);
    } else if (key.size() == 1) {
      std::string q = select;
      sql::Args args;
      // Continues behind the last key seen, so later pages need not step over the rows already
      // read, as an offset would.
      if (last) {
        q += " WHERE " + order + " > ?";
        args.push_back(*last);
      }
      q += " ORDER BY " + order + " LIMIT " + std::to_string(kDumpPage);
      rows = ex.Query(ctx, q, args);
    } else {
      // With several key columns the pages are counted off instead. That is correct only while
      // each query sees the same rows in the same order, so the caller has to provide the
      // snapshot.
      rows = ex.Query(ctx, select + " ORDER BY " + order + " LIMIT " +
                               std::to_string(kDumpPage) + " OFFSET " + std::to_string(offset));
    }
    // Written after the first query because the names come from its result, in exactly the order
    // of the values.
    if (!header) {
      out.Write(HeaderLine(table, rows.columns()));
      header = true;
    }
    size_t key_index = 0;
    if (key.size() == 1 && !rows.empty()) key_index = rows[0].Index(key[0]);
    for (const sql::Row& r : rows) {
      line.assign(1, '[');
      for (size_t i = 0; i < r.size(); ++i) {
        if (i) line += ',';
        AppendEncoded(line, r.At(i));
      }
      line += "]\n";
      out.Write(line);
      ++written;
    }
    // A page that is not full is the last one. When the row count is a multiple of the page size,
    // one more query returns nothing and ends the loop.
    if (key.empty() || static_cast<int64_t>(rows.size()) < kDumpPage) break;
    if (key.size() == 1) {
      last = rows[rows.size() - 1].At(key_index);
    } else {
      offset += kDumpPage;
    }
  }
  out.Close();
  return written;
}

// Returns the tables with their row counts, which the import later compares. The file names, table
// plus ".jsonl", are the ones ImportTables looks for.
std::vector<TableInfo> DumpTables(const Ctx& ctx, sql::DB& db, const std::string& folder) {
  std::optional<sql::Tx> tx;
  try {
    tx.emplace(db.Begin(ctx));
    // One read-only snapshot for every table, while the server goes on writing.
    if (db.dialect().kind() == sql::Dialect::Kind::kPostgres) {
      // Has to be the first statement of the transaction. At the default level every query would
      // see its own state, and tables that refer to each other could be dumped from different
      // moments.
      tx->Exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    } else if (db.dialect().kind() == sql::Dialect::Kind::kMysql) {
      // MySQL fixes a transaction's characteristics before it starts: leave the empty one
      // the handle began and start the snapshot on the same connection.
      tx->Exec(ctx, "COMMIT");
      tx->Exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
      // The clause fixes the view now; without it the snapshot would begin only with the first
      // read.
      tx->Exec(ctx, "START TRANSACTION READ ONLY, WITH CONSISTENT SNAPSHOT");
    }
  } catch (const std::exception& e) {
    throw Error::Wrap("begin snapshot", e);
  }
  std::vector<TableInfo> out;
  try {
    for (const auto& t : DataTables(ctx, *tx)) {
      try {
        int64_t n = DumpTable(ctx, *tx, t, folder + "/" + t + ".jsonl");
        out.push_back({t, n});
      } catch (const std::exception& e) {
        throw Error::Wrap("dump table " + t, e);
      }
    }
  } catch (...) {
    try {
      // A failure here is swallowed so that the error which stopped the dump is the one that
      // reaches the caller.
      tx->Rollback(ctx);
    } catch (...) {
    }
    throw;
  }
  try {
    tx->Rollback(ctx);
  } catch (...) {
    // The snapshot only read; a failed rollback loses nothing.
  }
  return out;
}

// Reads only the first line, so the columns are known without going through the rows. An empty
// file gives "read header: EOF".
std::vector<std::string> ReadColumns(const std::string& path) {
  try {
    LineReader in(path);
    std::string line;
    if (!in.Next(line)) throw Error("EOF");
    return ParseHeader(line, nullptr);
  } catch (const std::exception& e) {
    throw Error::Wrap("read header", e);
  }
}

int64_t CountRows(const Ctx& ctx, sql::Executor& ex, const std::string& table) {
  auto r = ex.QueryRow(ctx, "SELECT COUNT(*) FROM " + QuoteIdent(ex, table));
  return r ? r->Int64(0) : 0;
}

// Loads one file into a table that the caller has cleared. No transaction is opened here: when a
// row fails, earlier batches are already inserted, and undoing them is up to the caller. The
// returned columns are all those of the header, including generated ones that were not inserted.
ImportedTable ImportTable(const Ctx& ctx, sql::Executor& ex, const std::string& table,
                          const std::string& path) {
  LineReader in(path);
  ImportedTable out;
  std::string line, named;
  try {
    if (!in.Next(line)) throw Error("EOF");
    out.columns = ParseHeader(line, &named);
  } catch (const std::exception& e) {
    throw Error::Wrap("read header", e);
  }
  // Keeps a file stored under the wrong name from filling another table that happens to have
  // matching columns.
  if (named != table) throw Error(fmt::format("header says table {}", sql::Quote(named)));
  // Backups made before generated columns were left out of the dump carry them; the
  // database computes them from the other columns and refuses a value for one.
  std::set<std::string> generated;
  for (const auto& c : sql::ListColumns(ctx, ex, table)) {
    if (c.generated) generated.insert(c.name);
  }
  // Runs parallel to the header columns: keep[i] says whether value i of each row is inserted. The
  // values have to be filtered exactly like the column names, or they would shift against each
  // other.
  std::vector<bool> keep(out.columns.size(), true);
  sql::Columns insert_columns;
  for (size_t i = 0; i < out.columns.size(); ++i) {
    keep[i] = generated.count(out.columns[i]) == 0;
    if (keep[i]) insert_columns.push_back(out.columns[i]);
  }
  std::vector<std::vector<sql::Value>> batch;
  batch.reserve(kImportBatch);
  sql::BatchOptions opts;
  opts.batch_size = kImportBatch;
  // 450 rows go in as 200, 200 and 50, the last by the call after the loop. With 400 rows that
  // call finds an empty batch and sends nothing.
  auto flush = [&] {
    if (batch.empty()) return;
    ex.InsertBatch(ctx, table, insert_columns, batch, opts);
    batch.clear();
  };
  int64_t row = 0;
  while (in.Next(line)) {
    ++row;
    Element e;
    try {
      e = LineParser(line).ParseDocument();
      if (e.kind != Element::Kind::kArray) throw Error("a row is not a JSON array");
    } catch (const std::exception& ex2) {
      throw Error::Wrap(fmt::format("row {}", row), ex2);
    }
    // Checked before the loop below, which uses the same index for values, columns and `keep`.
    if (e.items.size() != out.columns.size()) {
      throw Error(fmt::format("row {}: {} values for {} columns", row, e.items.size(),
                              out.columns.size()));
    }
    std::vector<sql::Value> values;
    values.reserve(e.items.size());
    for (size_t i = 0; i < e.items.size(); ++i) {
      try {
        // Decoded even when the column is dropped, so a malformed value is reported in any column.
        sql::Value v = Decode(e.items[i]);
        if (keep[i]) values.push_back(std::move(v));
      } catch (const std::exception& ex2) {
        throw Error::Wrap(fmt::format("row {} column {}", row, out.columns[i]), ex2);
      }
    }
    batch.push_back(std::move(values));
    if (batch.size() == kImportBatch) flush();
  }
  flush();
  out.rows = row;
  return out;
}

// Rows were inserted with their own ids, which leaves the sequence where it was; without this the
// next insert could be given an id that exists. The table must have an id column, since PostgreSQL
// raises an error when asked about a missing one.
void ResetPGSequence(const Ctx& ctx, sql::Executor& ex, const std::string& table) {
  const std::string quoted = QuoteIdent(ex, table);
  std::optional<sql::Row> r;
  try {
    // PostgreSQL parses this text as an identifier, so the quoted form is passed as the parameter;
    // unquoted, a name with capitals would be folded to lower case.
    r = ex.QueryRow(ctx, "SELECT pg_get_serial_sequence(?, 'id')", {quoted});
  } catch (const std::exception& e) {
    throw Error::Wrap("lookup sequence of " + table, e);
  }
  // NULL means that no sequence belongs to the id column, so there is nothing to set.
  if (!r || r->IsNull(0)) return;
  std::string seq = r->Text(0);
  if (seq.empty()) return;
  try {
    // Not yet called: the next value handed out is exactly max(id) + 1, or 1.
    ex.QueryRow(ctx, "SELECT setval(?::regclass, COALESCE((SELECT MAX(id) FROM " + quoted +
                         "), 0) + 1, false)",
                {seq});
  } catch (const std::exception& e) {
    throw Error::Wrap("reset sequence of " + table, e);
  }
}

// Moves each id sequence up to the highest of its own position, the largest id plus 1, and the
// floor given for the table, but not down. Returns the next id of every table that has such a
// sequence. PostgreSQL does not undo sequence changes on a rollback, so the effect stays even if
// the surrounding transaction is abandoned.
std::map<std::string, int64_t> RaisePGSequences(const Ctx& ctx, sql::Executor& ex,
                                                const std::map<std::string, int64_t>& floors,
                                                std::vector<std::string>* raised) {
  std::map<std::string, int64_t> next;
  // Ordinary and partitioned tables of the current schema. The EXISTS condition is needed because
  // pg_get_serial_sequence fails for a table without an id column; dropped columns remain in the
  // catalogue and are excluded.
  auto tables = ex.Query(ctx,
                         "SELECT c.relname, pg_get_serial_sequence(quote_ident(n.nspname) || '.' || "
                         "quote_ident(c.relname), 'id') FROM pg_class c "
                         "JOIN pg_namespace n ON n.oid = c.relnamespace "
                         "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND EXISTS ("
                         "SELECT 1 FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attname = 'id' "
                         "AND a.attnum > 0 AND NOT a.attisdropped) ORDER BY c.relname");
  for (const auto& t : tables) {
    if (t.IsNull(1) || t.Text(1).empty()) continue;
    const std::string table = t.Text(0), seq = t.Text(1);
    auto at_least = floors.find(table);
    // nextval tells where the sequence stands whether or not it was ever called; the
    // setval right after gives that value back unless it has to move up.
    std::optional<sql::Row> r;
    try {
      // With the sequence at 5, a largest id of 9 and no floor, the result is the greatest of 5,
      // 10 and 1, so the next id is 10. Without a floor the parameter is 1, which changes nothing.
      r = ex.QueryRow(ctx,
                      "SELECT v, setval(?::regclass, GREATEST(v, m + 1, ?), false) FROM (SELECT "
                      "nextval(?::regclass) AS v, (SELECT COALESCE(MAX(id), 0) FROM " +
                          QuoteIdent(ex, table) + ") AS m) AS s",
                      {seq, at_least == floors.end() ? int64_t{1} : at_least->second, seq});
    } catch (const std::exception& e) {
      throw Error::Wrap("raise sequence of " + table, e);
    }
    if (!r) continue;
    // Column 1 is what setval returned; since the value is marked as not yet used, it is the next
    // id to be handed out.
    next[table] = r->Int64(1);
    // Column 0 is where the sequence stood, so a table is reported only when its sequence really
    // moved up.
    if (raised != nullptr && r->Int64(1) > r->Int64(0)) raised->push_back(table);
  }
  return next;
}

// Replaces the content of the listed tables in two passes, clearing all of them before filling the
// first. Table by table, a delete that cascades could remove rows imported just before. No
// transaction is started here, so the caller's has to cover both passes.
void ImportTables(const Ctx& ctx, sql::Executor& ex, const std::string& folder,
                  const std::vector<TableInfo>& tables) {
  for (const auto& t : tables) {
    try {
      ex.Exec(ctx, "DELETE FROM " + QuoteIdent(ex, t.name));
    } catch (const std::exception& e) {
      throw Error::Wrap("clear table " + t.name, e);
    }
  }
  for (const auto& t : tables) {
    ImportedTable got;
    try {
      got = ImportTable(ctx, ex, t.name, folder + "/" + t.name + ".jsonl");
    } catch (const std::exception& e) {
      throw Error::Wrap("import table " + t.name, e);
    }
    // A file cut at the end of a line still parses without an error; the count from the manifest
    // exposes it.
    if (got.rows != t.rows) {
      throw Error(fmt::format("import table {}: imported {} rows, manifest says {}", t.name,
                              got.rows, t.rows));
    }
    // Other databases have no such sequence to set, and without an id column the lookup in
    // ResetPGSequence would fail.
    if (ex.dialect().kind() == sql::Dialect::Kind::kPostgres &&
        std::find(got.columns.begin(), got.columns.end(), "id") != got.columns.end()) {
      ResetPGSequence(ctx, ex, t.name);
    }
  }
}

}  // namespace tamrel::backup

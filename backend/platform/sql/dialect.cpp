#include "platform/sql/dialect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::sql {
namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Positions of the "?" placeholders of `sql`, skipping quoted parts and comments.
std::vector<size_t> Placeholders(Dialect d, std::string_view sql) {
  std::vector<size_t> out;
  const bool mysql = d.kind() == Dialect::Kind::kMysql;
  const bool pg = d.kind() == Dialect::Kind::kPostgres;
  size_t i = 0, n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '?') {
      out.push_back(i++);
    } else if (c == '\'' || c == '"' || c == '`') {
      // Backslash escapes exist in MySQL strings and in PostgreSQL's E'...' strings.
      bool backslash = mysql && c != '`';
      if (pg && c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
          (i == 1 || !IsIdentChar(sql[i - 2]))) {
        backslash = true;
      }
      ++i;
      while (i < n) {
        if (backslash && sql[i] == '\\') {
          i += 2;
        } else if (sql[i] == c) {
          if (i + 1 < n && sql[i + 1] == c) {
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '#' && mysql) {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '$' && pg && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // Dollar quoting: $$...$$ or $tag$...$tag$ (but not a $1 parameter).
      size_t j = i + 1;
      while (j < n && IsIdentChar(sql[j]) && !(sql[j] >= '0' && sql[j] <= '9' && j == i + 1)) ++j;
      if (j < n && sql[j] == '$') {
        std::string_view tag = sql.substr(i, j - i + 1);
        size_t end = sql.find(tag, j + 1);
        i = end == std::string_view::npos ? n : end + tag.size();
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  return out;
}

// True when the "?" at `pos` stands alone in parentheses, as in "IN (?)".
bool InParens(std::string_view sql, size_t pos) {
  size_t b = pos;
  while (b > 0 && (sql[b - 1] == ' ' || sql[b - 1] == '\t' || sql[b - 1] == '\n')) --b;
  size_t a = pos + 1;
  while (a < sql.size() && (sql[a] == ' ' || sql[a] == '\t' || sql[a] == '\n')) ++a;
  return b > 0 && sql[b - 1] == '(' && a < sql.size() && sql[a] == ')';
}

// Walks `sql`, handing the text between placeholders to `text` and each argument (with
// whether it stands alone in parentheses) to `arg`.
template <typename TextFn, typename ArgFn>
void Walk(Dialect d, std::string_view sql, const Args& args, TextFn text, ArgFn arg) {
  std::vector<size_t> ph = Placeholders(d, sql);
  if (ph.size() != args.size()) {
    throw Error(fmt::format("sql: statement has {} placeholders but {} arguments were given",
                            ph.size(), args.size()));
  }
  size_t last = 0;
  for (size_t k = 0; k < ph.size(); ++k) {
    text(sql.substr(last, ph[k] - last));
    arg(args[k], InParens(sql, ph[k]));
    last = ph[k] + 1;
  }
  text(sql.substr(last));
}

bool PrintableUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return false;
      if (c == 0x7f) return false;
      ++i;
      continue;
    }
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string Literal(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return "NULL";
    case Value::Type::kInt: return std::to_string(v.int_value());
    case Value::Type::kUint: return std::to_string(v.uint_value());
    case Value::Type::kDouble: return fmt::format("{}", v.double_value());
    case Value::Type::kBool: return v.bool_value() ? "true" : "false";
    case Value::Type::kTime: {
      std::string t = FormatTime(v.time(), LocalOffset(v.time()));
      return "'" + t + "'";
    }
    case Value::Type::kDate: return "'" + FormatDate(v.date()) + "'";
    case Value::Type::kText:
    case Value::Type::kBlob: {
      const std::string& s = v.type() == Value::Type::kText ? v.text() : v.blob().bytes;
      if (v.type() == Value::Type::kBlob && !PrintableUtf8(s)) return "<binary>";
      std::string out = "'";
      for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      return out;
    }
  }
  return "?";
}

}  // namespace

std::string_view Dialect::Name() const {
  switch (kind_) {
    case Kind::kSqlite: return "sqlite";
    case Kind::kMysql: return "mysql";
    case Kind::kPostgres: return "postgres";
  }
  return "";
}

std::string Dialect::QuoteIdent(std::string_view name) const {
  char q = kind_ == Kind::kPostgres ? '"' : '`';
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string_view Dialect::ForUpdate() const {
  return kind_ == Kind::kSqlite ? std::string_view() : std::string_view(" FOR UPDATE");
}

std::string Dialect::Returning(std::string_view id_column) const {
  if (kind_ != Kind::kPostgres) return {};
  return " RETURNING " + QuoteIdent(id_column);
}

std::string Dialect::ExactText(std::string_view expr) const {
  if (kind_ == Kind::kMysql) return "CAST(" + std::string(expr) + " AS BINARY)";
  return std::string(expr);
}

namespace {

// The most values one statement binds before its long lists travel as one JSON
// parameter each: below the smallest limit of the back ends (SQLite's default 32,766;
// PostgreSQL and MySQL 65,535).
constexpr size_t kMaxBoundValues = 30000;

size_t BoundValueCount(const Args& args) {
  size_t n = 0;
  for (const Arg& a : args) n += a.is_list() ? a.list().size() : 1;
  return n;
}

enum class ListKind { kNone, kInt, kText };

// Lists of whole numbers in the signed 64-bit range or of UTF-8 texts without NUL go as
// JSON; anything else (mixed, nulls, other types) is bound value by value.
ListKind JsonListKind(const std::vector<Value>& list) {
  if (list.empty()) return ListKind::kNone;
  bool ints = true, texts = true;
  for (const Value& v : list) {
    const bool i = v.type() == Value::Type::kInt ||
                   (v.type() == Value::Type::kUint &&
                    v.uint_value() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    const bool t = v.type() == Value::Type::kText && utf8::Valid(v.text()) &&
                   v.text().find('\0') == std::string::npos;
    ints = ints && i;
    texts = texts && t;
    if (!ints && !texts) return ListKind::kNone;
  }
  return ints ? ListKind::kInt : ListKind::kText;
}

std::string JsonArray(const std::vector<Value>& list, ListKind kind) {
  std::string out = "[";
  for (size_t k = 0; k < list.size(); ++k) {
    if (k > 0) out += ',';
    const Value& v = list[k];
    if (kind == ListKind::kText) {
      json::AppendString(out, v.text());
    } else {
      out += v.type() == Value::Type::kInt ? std::to_string(v.int_value())
                                           : std::to_string(v.uint_value());
    }
  }
  out += ']';
  return out;
}

// The longest text of `list` in characters (code points; the texts are valid UTF-8).
size_t LongestText(const std::vector<Value>& list) {
  size_t longest = 0;
  for (const Value& v : list) {
    size_t chars = 0;
    for (char c : v.text()) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    longest = std::max(longest, chars);
  }
  return longest;
}

// The longest VARCHAR (in utf8mb4 characters) that MariaDB still puts a key on when it
// materialises a derived table: its internal temporary tables take keys of at most
// 1,000 bytes. A longer list column is read without a key, which stays right but slow.
constexpr size_t kMysqlKeyedChars = 249;

// A subquery that yields the elements of the JSON array bound at `placeholder`, typed
// as the list was, so that "x IN (<it>)" compares as "x IN (?,?,...)" does.
//
// MariaDB runs an IN subquery of a single-table UPDATE or DELETE once per row of the
// table (it has no semi-join there) and would parse the whole JSON text again each time.
// The LIMIT keeps the derived table from being merged into the subquery, so the list is
// read once into a temporary table with a key on its column and every row costs one
// look-up; a SELECT gets a semi-join over it instead of rereading the JSON text for each
// block of rows. No DISTINCT: it would fold texts that the column's collation tells apart
// (a utf8mb4_bin code compared with a list of the default collation).
std::string JsonListQuery(Dialect d, ListKind kind, const std::vector<Value>& list,
                          const std::string& placeholder) {
  const bool ints = kind == ListKind::kInt;
  switch (d.kind()) {
    case Dialect::Kind::kSqlite:
      return "SELECT value FROM json_each(" + placeholder + ")";
    case Dialect::Kind::kPostgres: {
      const std::string each = "jsonb_array_elements_text(CAST(" + placeholder + " AS jsonb))";
      return ints ? "SELECT CAST(" + each + " AS BIGINT)" : "SELECT " + each;
    }
    case Dialect::Kind::kMysql: {
      // A VARCHAR as long as the longest text, so that nothing is cut, when a key fits.
      std::string type = "BIGINT";
      if (!ints) {
        const size_t longest = std::max<size_t>(1, LongestText(list));
        type = longest <= kMysqlKeyedChars ? fmt::format("VARCHAR({})", longest) : "LONGTEXT";
      }
      return "SELECT v FROM (SELECT v FROM JSON_TABLE(" + placeholder + ", '$[*]' COLUMNS (v " + type +
             " PATH '$')) AS bound_list LIMIT 18446744073709551615) AS bound_set";
    }
  }
  return "";
}

bool StartsWithWord(std::string_view sql, size_t& i, std::string_view word) {
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  if (sql.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  }
  if (i + word.size() < sql.size() && IsIdentChar(sql[i + word.size()])) return false;
  i += word.size();
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// For "DELETE FROM <table> WHERE ...": the length of "DELETE FROM <table>" and the table
// as written, so that the statement can go as MariaDB's multi-table form "DELETE <table>
// FROM <table> WHERE ...". That form is planned like a SELECT: a long list becomes a
// semi-join that reads the listed rows through the table's index, where the single-table
// form reads every row of the table and, under REPEATABLE READ, keeps every row it read
// locked until the commit. Nothing for other shapes, nor for statements that name the
// table again (the multi-table form refuses a subquery on its target) or hold ORDER BY,
// LIMIT or RETURNING, which it does not take (the words are looked for anywhere).
std::optional<std::pair<size_t, std::string_view>> SingleTableDelete(std::string_view sql) {
  size_t i = 0;
  if (!StartsWithWord(sql, i, "DELETE") || !StartsWithWord(sql, i, "FROM")) return std::nullopt;
  while (i < sql.size() && sql[i] == ' ') ++i;
  const size_t start = i;
  std::string_view bare;
  if (i < sql.size() && sql[i] == '`') {
    size_t end = i + 1;
    while (end < sql.size() && sql[end] != '`') ++end;
    if (end >= sql.size() || (end + 1 < sql.size() && sql[end + 1] == '`')) return std::nullopt;
    bare = sql.substr(i + 1, end - i - 1);
    i = end + 1;
  } else {
    while (i < sql.size() && IsIdentChar(sql[i])) ++i;
    bare = sql.substr(start, i - start);
  }
  if (bare.empty()) return std::nullopt;
  const size_t prefix = i;
  if (i >= sql.size() || sql[i] != ' ' || !StartsWithWord(sql, i, "WHERE")) return std::nullopt;
  const std::string_view rest = sql.substr(prefix);
  for (std::string_view word : {bare, std::string_view("LIMIT"), std::string_view("ORDER"),
                                std::string_view("RETURNING")}) {
    if (ContainsNoCase(rest, word)) return std::nullopt;
  }
  return std::make_pair(prefix, sql.substr(start, prefix - start));
}

}  // namespace

Bound Bind(Dialect d, std::string_view sql, const Args& args) {
  Bound b;
  b.sql.reserve(sql.size() + 16);
  const bool pg = d.kind() == Dialect::Kind::kPostgres;
  const bool long_lists = BoundValueCount(args) > kMaxBoundValues;
  bool json_lists = false;
  auto placeholder = [&](const Value& v) {
    b.values.push_back(v);
    if (pg) {
      b.sql += '$';
      b.sql += std::to_string(b.values.size());
    } else {
      b.sql += '?';
    }
  };
  Walk(
      d, sql, args, [&](std::string_view t) { b.sql.append(t); },
      [&](const Arg& a, bool in_parens) {
        if (!a.is_list()) {
          placeholder(a.value());
          return;
        }
        if (!in_parens) b.sql += '(';
        if (const ListKind kind = long_lists ? JsonListKind(a.list()) : ListKind::kNone;
            kind != ListKind::kNone) {
          b.values.emplace_back(JsonArray(a.list(), kind));
          json_lists = true;
          b.sql += JsonListQuery(d, kind, a.list(), pg ? "$" + std::to_string(b.values.size()) : "?");
        } else {
          if (a.list().empty()) b.sql += "NULL";
          for (size_t k = 0; k < a.list().size(); ++k) {
            if (k > 0) b.sql += ',';
            placeholder(a.list()[k]);
          }
        }
        if (!in_parens) b.sql += ')';
      });
  if (json_lists && d.kind() == Dialect::Kind::kMysql) {
    if (auto del = SingleTableDelete(sql)) {
      // The text up to the table holds no placeholder, so the bound text begins with it.
      b.sql = "DELETE " + std::string(del->second) + " FROM " + std::string(del->second) +
              b.sql.substr(del->first);
    }
  }
  return b;
}

std::string Render(Dialect d, std::string_view sql, const Args& args) {
  std::string out;
  try {
    Walk(
        d, sql, args, [&](std::string_view t) { out.append(t); },
        [&](const Arg& a, bool in_parens) {
          if (!a.is_list()) {
            out += Literal(a.value());
            return;
          }
          if (!in_parens) out += '(';
          if (a.list().empty()) out += "NULL";
          for (size_t k = 0; k < a.list().size(); ++k) {
            if (k > 0) out += ',';
            out += Literal(a.list()[k]);
          }
          if (!in_parens) out += ')';
        });
  } catch (const Error&) {
    return std::string(sql);  // a statement whose arguments did not fit is shown as written
  }
  return out;
}

}  // namespace tamrel::sql

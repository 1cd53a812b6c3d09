#pragma once
// What differs between the SQL back ends at the level of statement text: the dialect
// name, identifier quoting, placeholders, row locks and how an insert reports its id.
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/value.hpp"

namespace tamrel::sql {

class Dialect {
 public:
  enum class Kind { kSqlite, kMysql, kPostgres };

  constexpr Dialect() = default;
  constexpr explicit Dialect(Kind k) : kind_(k) {}
  static constexpr Dialect Sqlite() { return Dialect(Kind::kSqlite); }
  static constexpr Dialect Mysql() { return Dialect(Kind::kMysql); }
  static constexpr Dialect Postgres() { return Dialect(Kind::kPostgres); }

  Kind kind() const { return kind_; }
  // "sqlite", "mysql" or "postgres" (a Kingbase connection reports "postgres").
  std::string_view Name() const;

  // One identifier in the dialect's quotes (backquotes on SQLite and MySQL, double
  // quotes on PostgreSQL), an embedded quote character doubled. No splitting at dots.
  std::string QuoteIdent(std::string_view name) const;
  // The suffix that locks the selected rows until the transaction ends: " FOR UPDATE",
  // or nothing on SQLite, whose one connection already serialises all work.
  std::string_view ForUpdate() const;
  // The suffix that makes an INSERT return the new id on PostgreSQL
  // (" RETURNING "id""); nothing elsewhere, where the driver reports the last id.
  std::string Returning(std::string_view id_column) const;
  // `expr` as a text that compares, groups and orders by its bytes, as SQLite and
  // PostgreSQL texts do: on MySQL a binary string, so that neither the column's
  // collation nor its blank padding folds texts together (select it too when grouping
  // by it, for MySQL's strict GROUP BY).
  std::string ExactText(std::string_view expr) const;

  bool operator==(const Dialect&) const = default;

 private:
  Kind kind_ = Kind::kSqlite;
};

// A statement ready for a driver: the text with the dialect's placeholders ("?" on
// SQLite and MySQL, "$1", "$2", ... on PostgreSQL) and one value per placeholder.
struct Bound {
  std::string sql;
  std::vector<Value> values;
};

// Rewrites the "?" placeholders of `sql` for `d` and flattens `args`, expanding list
// arguments (see Arg). "?" inside quotes and comments is left alone. Throws
// tamrel::Error when the number of arguments differs from the number of "?".
Bound Bind(Dialect d, std::string_view sql, const Args& args);

// The statement with its arguments written in, for logs only: texts in single quotes
// (quotes doubled), NULL, numbers, true/false, times as '2006-01-02 15:04:05.999999+08:00'
// (local zone), blobs as quoted text when they are printable UTF-8, else <binary>.
// Arguments that do not fit the placeholders give the statement as written.
std::string Render(Dialect d, std::string_view sql, const Args& args);

}  // namespace tamrel::sql

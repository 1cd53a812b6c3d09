#pragma once
// Record descriptors. One descriptor per record type names its table and lists its
// columns in declared order, each bound to a member of the struct; that one list drives
// the DDL of every dialect, the automatic migration, reading and writing rows, the JSON
// form of the record and the request-body binder. Never write a column list twice.
//
//   const orm::Table<User>& UserTable() {
//     static const auto t = orm::Table<User>("users")
//         .Id(&User::id)
//         .Col("code", &User::code).Unique("idx_users_code")
//         .Col("password_hash", &User::password_hash).Hidden()
//         .Timestamps(&User::created_at, &User::updated_at);
//     return t;
//   }
//
// Column types follow from the member's C++ type (see Kind) and a few options (Size,
// Text, Decimal); defaults follow from the type for NOT NULL columns ('' / 0 / false).
// Per-dialect overrides exist for the few places where a back end's schema differs.
//
// This header is included by every record header: keep it free of heavy includes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/decimal/decimal.hpp"
#include "platform/sql/dialect.hpp"
#include "platform/sql/value.hpp"

namespace tamrel::orm {

using sql::Dialect;
// Dialect kinds, for the per-dialect options of the builder.
using DialectKind = sql::Dialect::Kind;
inline constexpr DialectKind kSqlite = DialectKind::kSqlite;
inline constexpr DialectKind kMysql = DialectKind::kMysql;
inline constexpr DialectKind kPostgres = DialectKind::kPostgres;
inline int Slot(Dialect d) { return static_cast<int>(d.kind()); }

using Time = sql::Time;
using Decimal = decimal::Decimal;

// The collation of the MySQL text columns compared by their exact text (codes, accounts,
// link tokens): binary, so letter case, accents and widths stay apart, and without blank
// padding, so that "admin " is not "admin" either (utf8mb4_bin pads). MariaDB's name;
// MySQL 8 has the same rules as utf8mb4_0900_bin, which its driver puts in its place.
inline constexpr std::string_view kExactCollation = "utf8mb4_nopad_bin";

// A text column whose type is "longtext" on MySQL (whose "text" holds only 64 KB) and
// "text" on every other back end.
struct LongText : std::string {
  using std::string::string;
  LongText() = default;
  LongText(std::string s) : std::string(std::move(s)) {}  // NOLINT: a text is a long text
  using std::string::operator=;
};

// What a member holds; decides the column type, the default and the conversions.
enum class Kind {
  kInt,         // int: integer
  kInt64,       // int64_t
  kUint64,      // uint64_t
  kBool,        // bool
  kDouble,      // double
  kString,      // std::string
  kLongText,    // LongText
  kDecimal,     // Decimal, bound and read as text
  kTime,        // sql::Time; the zero time_point means "not set" and is stored as NULL
  kOptInt64,    // std::optional<int64_t>
  kOptUint64,   // std::optional<uint64_t>
  kOptString,   // std::optional<std::string>
  kOptTime,     // std::optional<sql::Time>
  kOptDecimal,  // std::optional<Decimal>
  kNone,        // a column without a member (kept in a schema, never read or written)
};

template <typename F>
struct KindOf;
template <>
struct KindOf<int> {
  static constexpr Kind value = Kind::kInt;
};
template <>
struct KindOf<int64_t> {
  static constexpr Kind value = Kind::kInt64;
};
template <>
struct KindOf<uint64_t> {
  static constexpr Kind value = Kind::kUint64;
};
template <>
struct KindOf<bool> {
  static constexpr Kind value = Kind::kBool;
};
template <>
struct KindOf<double> {
  static constexpr Kind value = Kind::kDouble;
};
template <>
struct KindOf<std::string> {
  static constexpr Kind value = Kind::kString;
};
template <>
struct KindOf<LongText> {
  static constexpr Kind value = Kind::kLongText;
};
template <>
struct KindOf<Decimal> {
  static constexpr Kind value = Kind::kDecimal;
};
template <>
struct KindOf<Time> {
  static constexpr Kind value = Kind::kTime;
};
template <>
struct KindOf<std::optional<int64_t>> {
  static constexpr Kind value = Kind::kOptInt64;
};
template <>
struct KindOf<std::optional<uint64_t>> {
  static constexpr Kind value = Kind::kOptUint64;
};
template <>
struct KindOf<std::optional<std::string>> {
  static constexpr Kind value = Kind::kOptString;
};
template <>
struct KindOf<std::optional<Time>> {
  static constexpr Kind value = Kind::kOptTime;
};
template <>
struct KindOf<std::optional<Decimal>> {
  static constexpr Kind value = Kind::kOptDecimal;
};

// True for the kinds that hold NULL.
bool IsNullableKind(Kind k);

struct Column {
  std::string name;
  std::string json;  // JSON key; the column name unless set
  Kind kind = Kind::kNone;
  size_t offset = 0;  // of the member inside the record
  int size = 0;       // varchar size on MySQL and PostgreSQL; 0: 255 on MySQL, text elsewhere
  bool text = false;  // a long text: "text" on every back end
  int precision = 0;  // decimals: decimal(precision, scale)
  int scale = 0;
  bool primary = false;
  bool auto_increment = false;
  bool hidden = false;       // never in JSON
  bool create_time = false;  // set on insert
  bool update_time = false;  // set on insert and on every update
  bool nullable = false;
  // Compared byte for byte, letter case included, on every back end (SQLite and
  // PostgreSQL do so anyway): MySQL's column collation is kExactCollation.
  bool exact = false;
  // The default as SQL text for every dialect; unset: derived from the kind.
  std::optional<std::string> default_sql;
  bool no_default = false;
  std::array<std::optional<std::string>, 3> type_for;     // per-dialect type
  std::array<std::optional<std::string>, 3> default_for;  // per-dialect default ("" = none)
  std::array<std::optional<bool>, 3> nullable_for;        // per-dialect nullability
  std::optional<DialectKind> only;                        // exists in this dialect's schema only
  // The field's name for the people who fill it in ("物料名称"); empty: none given.
  std::string label;

  bool InDialect(Dialect d) const { return !only || *only == d.kind(); }
  // The most characters a text of the column holds on every back end: the smallest
  // varchar(N) or char(N) among the types of its dialects (MySQL's varchar(255) for a
  // text without size), 0 when no back end limits it. Characters, not bytes, as
  // varchar counts them on MySQL (utf8mb4) and PostgreSQL.
  int MaxChars() const;
  bool Mapped() const { return kind != Kind::kNone; }
  bool IsNullable(Dialect d) const;
  // The column's SQL type in dialect `d` ("text", "varchar(255)", "bigint unsigned").
  std::string SqlType(Dialect d) const;
  // The DEFAULT clause's value, or nullopt for none.
  std::optional<std::string> SqlDefault(Dialect d) const;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::optional<DialectKind> only;
  // A partial index: only rows meeting this SQL condition take part (SQLite, PostgreSQL).
  std::string where;
  bool InDialect(Dialect d) const { return !only || *only == d.kind(); }
};

// The type-erased descriptor; Table<T> adds the typed builder.
class TableDesc {
 public:
  explicit TableDesc(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<Index>& indexes() const { return indexes_; }
  // The primary-key columns in declared order.
  std::vector<const Column*> PrimaryKey() const;
  // The auto-increment id column, or null (link tables).
  const Column* AutoId() const;
  const Column* Find(std::string_view column) const;
  // The column named `column`; throws tamrel::Error when the table has none.
  const Column& Get(std::string_view column) const;

  // DDL in dialect `d`: the table without its indexes, and one statement per index.
  std::string CreateTableSql(Dialect d) const;
  std::string CreateIndexSql(Dialect d, const Index& index, bool if_not_exists = true) const;
  std::string AddColumnSql(Dialect d, const Column& c) const;
  // The column's definition after its name ("text NOT NULL DEFAULT ''").
  std::string ColumnDefinition(Dialect d, const Column& c) const;

 protected:
  Column& Last();
  void AddIndexColumn(std::string_view index, bool unique, std::optional<DialectKind> only);

  std::string name_;
  std::vector<Column> columns_;
  std::vector<Index> indexes_;
};

// Quotes an identifier for dialect `d` (`name` or "name").
inline std::string QuoteIdent(Dialect d, std::string_view name) { return d.QuoteIdent(name); }

// The typed builder. Each column option applies to the column added last.
template <typename T>
class Table : public TableDesc {
 public:
  explicit Table(std::string name) : TableDesc(std::move(name)) {}

  // The auto-increment primary key `id`.
  Table& Id(uint64_t T::*m) {
    Col("id", m);
    Last().primary = true;
    Last().auto_increment = true;
    Last().no_default = true;
    return *this;
  }
  template <typename F>
  Table& Col(std::string_view name, F T::*m) {
    Column c;
    c.name = std::string(name);
    c.json = c.name;
    c.kind = KindOf<F>::value;
    c.offset = OffsetOf(m);
    c.nullable = IsNullableKind(c.kind);
    if (c.kind == Kind::kDecimal || c.kind == Kind::kOptDecimal) {
      c.precision = 18;
      c.scale = 4;
    }
    columns_.push_back(std::move(c));
    return *this;
  }
  // created_at and updated_at, nullable date-times set by the mapper. The database
  // defaults them to the current time too, so that rows written by plain SQL (data
  // steps of migrations, restores, imports) carry real times.
  Table& Timestamps(Time T::*created, Time T::*updated) {
    CreatedAt(created);
    return UpdatedAt(updated);
  }
  Table& CreatedAt(Time T::*created) {
    Col("created_at", created);
    Last().create_time = true;
    return CurrentTimeDefault();
  }
  Table& UpdatedAt(Time T::*updated) {
    Col("updated_at", updated);
    Last().update_time = true;
    return CurrentTimeDefault();
  }
  // A column without a member: kept in the schema of dialect `only` (or all), never
  // read or written; inserts leave it to its default.
  Table& Unmapped(std::string_view name, std::string type, std::string default_sql,
                  std::optional<DialectKind> only = std::nullopt) {
    Column c;
    c.name = std::string(name);
    c.kind = Kind::kNone;
    c.type_for = {type, type, type};
    c.default_sql = std::move(default_sql);
    c.only = only;
    columns_.push_back(std::move(c));
    return *this;
  }

  // A virtual generated column of dialect `only` (MySQL's stand-in for a partial unique
  // index: NULL where the condition fails), never read or written. `definition` is the
  // type and the generation clause: "varchar(255) GENERATED ALWAYS AS (...) VIRTUAL".
  Table& Generated(std::string_view name, std::string definition, DialectKind only) {
    Unmapped(name, std::move(definition), "", only);
    Last().nullable = true;
    Last().no_default = true;
    return *this;
  }

  // --- options of the last column ---
  Table& Json(std::string_view key) {
    Last().json = std::string(key);
    return *this;
  }
  Table& Hidden() {
    Last().hidden = true;
    return *this;
  }
  // The field's name in messages about its value (see Column::label).
  Table& Label(std::string_view label) {
    Last().label = std::string(label);
    return *this;
  }
  Table& Size(int n) {
    Last().size = n;
    return *this;
  }
  Table& Text() {
    Last().text = true;
    return *this;
  }
  // A text told apart by its exact bytes in every comparison, grouping, ordering and
  // unique key, as codes are (see kExactCollation).
  Table& Exact() {
    Last().exact = true;
    return *this;
  }
  Table& Precision(int precision, int scale) {
    Last().precision = precision;
    Last().scale = scale;
    return *this;
  }
  Table& PrimaryKey() {
    Last().primary = true;
    Last().no_default = false;
    return *this;
  }
  // A default given as SQL text: "'enabled'", "1", "CURRENT_TIMESTAMP".
  // A nullable time stamp whose default is the time of the insert (MySQL's datetime(3)
  // takes the default only at the column's precision).
  Table& CurrentTimeDefault() {
    Last().nullable = true;
    Last().default_sql = "CURRENT_TIMESTAMP";
    Last().default_for[static_cast<int>(kMysql)] = "CURRENT_TIMESTAMP(3)";
    return *this;
  }
  Table& Default(std::string sql) {
    Last().default_sql = std::move(sql);
    return *this;
  }
  Table& NoDefault() {
    Last().no_default = true;
    return *this;
  }
  Table& NotNull() {
    Last().nullable = false;
    return *this;
  }
  Table& Nullable() {
    Last().nullable = true;
    return *this;
  }
  Table& TypeFor(DialectKind d, std::string type) {
    Last().type_for[static_cast<int>(d)] = std::move(type);
    return *this;
  }
  // Another default in dialect `d`; "" means no default there.
  Table& DefaultFor(DialectKind d, std::string sql) {
    Last().default_for[static_cast<int>(d)] = std::move(sql);
    return *this;
  }
  Table& NullableFor(DialectKind d, bool nullable) {
    Last().nullable_for[static_cast<int>(d)] = nullable;
    return *this;
  }
  // A one-column index named idx_<table>_<column> unless named; a name used again on a
  // later column extends that index.
  Table& Index(std::string_view name = {}, std::optional<DialectKind> only = std::nullopt) {
    AddIndexColumn(name, false, only);
    return *this;
  }
  Table& Unique(std::string_view name = {}) {
    AddIndexColumn(name, true, std::nullopt);
    return *this;
  }

  // --- table-level indexes ---
  Table& Index(std::string name, std::initializer_list<std::string> columns,
               std::optional<DialectKind> only = std::nullopt) {
    indexes_.push_back({std::move(name), columns, false, only, {}});
    return *this;
  }
  Table& Unique(std::string name, std::initializer_list<std::string> columns,
                std::optional<DialectKind> only = std::nullopt) {
    indexes_.push_back({std::move(name), columns, true, only, {}});
    return *this;
  }
  // A unique index over the rows meeting `where` only, in dialect `only`.
  Table& PartialUnique(std::string name, std::initializer_list<std::string> columns,
                       std::string where, DialectKind only) {
    indexes_.push_back({std::move(name), columns, true, only, std::move(where)});
    return *this;
  }

 private:
  template <typename F>
  static size_t OffsetOf(F T::*m) {
    static const T probe{};
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*m)) -
                               reinterpret_cast<const char*>(&probe));
  }
};

// Access to a mapped member of a record through its column.
template <typename F>
F& Field(void* rec, const Column& c) {
  return *reinterpret_cast<F*>(static_cast<char*>(rec) + c.offset);
}
template <typename F>
const F& Field(const void* rec, const Column& c) {
  return *reinterpret_cast<const F*>(static_cast<const char*>(rec) + c.offset);
}

// The characters of a UTF-8 text (the bytes that begin one).
size_t CharCount(std::string_view s);

// The first text column of the record whose value holds more characters than the
// column (Column::MaxChars); null when every text fits.
const Column* FindTooLong(const TableDesc& t, const void* rec);

// For rows the program builds out of texts it copies from stored records (a report's
// project name, an archive's copy of its project): such a text is kept as far as its
// column holds it, never a refusal of the request that builds the row (records stored
// before their columns' sizes were checked may hold longer ones). FitText gives `text`
// cut after the column's MaxChars characters, counted as CharCount does, so that a
// character is never split; FitTexts does so to every text of the record and gives how
// many it cut.
std::string FitText(const Column& c, std::string text);
size_t FitTexts(const TableDesc& t, void* rec);
template <typename T>
size_t FitTexts(T& rec) {
  return FitTexts(T::Schema(), &rec);
}

// The member's value as a statement argument (decimals as text, unset times as NULL).
sql::Value ToValue(const void* rec, const Column& c);
// Stores a result cell into the member; NULL gives the zero value of a non-optional
// member. Throws tamrel::Error naming the column when the cell does not convert.
void FromValue(void* rec, const Column& c, const sql::Value& v);

}  // namespace tamrel::orm

/*
 * Turns a table's column descriptors into DDL for SQLite, MySQL and PostgreSQL, and moves values
 * between a record's members and SQL cells. ColumnDefinition joins what SqlType, IsNullable and
 * SqlDefault decide for a dialect; CreateTableSql and AddColumnSql build their statements on it.
 * ToValue and FromValue go through the kind and offset stored in the column, so both must match
 * the member's real type. MaxChars derives the text limit from the same type rules as SqlType, and
 * FindTooLong, FitText and FitTexts apply it to values before they are written. The column list
 * has to be complete before pointers into it are handed out, since adding a column can move the
 * others.
 */
#include "platform/orm/table.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "platform/base/error.hpp"

namespace tamrel::orm {

// Table::Col takes a new column's nullability from here; NotNull and Nullable can change it
// afterwards.
bool IsNullableKind(Kind k) {
  switch (k) {
    case Kind::kOptInt64:
    case Kind::kOptUint64:
    case Kind::kOptString:
    case Kind::kOptTime:
    case Kind::kOptDecimal:
    case Kind::kTime:  // an unset time is stored as NULL
      return true;
    default:
      return false;
  }
}

bool Column::IsNullable(Dialect d) const {
  // A per-dialect setting wins over everything, the primary flag included. Without one, a key
  // column is NOT NULL even when `nullable` is set.
  if (const auto& n = nullable_for[Slot(d)]) return *n;
  return nullable && !primary;
}

namespace {

bool IsText(Kind k) { return k == Kind::kString || k == Kind::kOptString || k == Kind::kLongText; }

bool IsLongTextType(const Column& c, Dialect d) {
  if (c.kind == Kind::kLongText) return true;
  return IsText(c.kind) && c.text;
}

}  // namespace

namespace {

// N of a type "varchar(N)" or "char(N)" (any letter case); 0 for any other type.
int DeclaredChars(std::string_view type) {
  auto starts = [&](std::string_view prefix) {
    if (type.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      // Only the letters of `type` are lowered, so the prefixes passed in must be lower case.
      if (std::tolower(static_cast<unsigned char>(type[i])) != prefix[i]) return false;
    }
    return true;
  };
  std::string_view rest;
  if (starts("varchar(")) {
    rest = type.substr(8);
  } else if (starts("char(")) {
    rest = type.substr(5);
  } else {
    return 0;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The digits must be followed at once by ")", and the end is tested before *end is read.
  // "varchar(40)" and "varchar(255) GENERATED ..." give 40 and 255; "varchar(40", "varchar(x)" and
  // a number too large for int give 0.
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != ')') {
    return 0;
  }
  return n;
}

}  // namespace

// Takes the smallest limit over the dialects the column exists in, so that a text that fits can be
// stored on any of them. Size 100 with a PostgreSQL type of "varchar(40)" gives 0 for SQLite, 100
// for MySQL and 40 for PostgreSQL, hence 40. LongText columns have no limit here.
int Column::MaxChars() const {
  if (kind != Kind::kString && kind != Kind::kOptString) return 0;
  int most = 0;
  for (Dialect d : {Dialect::Sqlite(), Dialect::Mysql(), Dialect::Postgres()}) {
    if (!InDialect(d)) continue;
    int n = 0;
    // An overriding type replaces the size rule completely: "text" gives 0 even when `size` is
    // set, and a varchar(N) given for SQLite counts as well.
    if (const auto& t = type_for[Slot(d)]) {
      n = DeclaredChars(*t);
    } else if (!text && d.kind() != kSqlite) {
      // as SqlType: varchar(size), or MySQL's varchar(255) without one
      n = size > 0 ? size : d.kind() == kMysql ? 255 : 0;
    }
    // Here 0 means "no limit", so it must not take part in the minimum; `most` is 0 until the
    // first real limit is found.
    if (n > 0 && (most == 0 || n < most)) most = n;
  }
  return most;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; a byte of any other form begins a character.
  // "é" is two bytes and counts as one.
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// The pointer returned points into the descriptor's own column list and is valid only as long as
// that list is unchanged. LongText members, unset optionals and empty texts are passed over.
const Column* FindTooLong(const TableDesc& t, const void* rec) {
  for (const Column& c : t.columns()) {
    const std::string* v = nullptr;
    if (c.kind == Kind::kString) {
      v = &Field<std::string>(rec, c);
    } else if (c.kind == Kind::kOptString) {
      const auto& o = Field<std::optional<std::string>>(rec, c);
      if (o) v = &*o;
    }
    if (v == nullptr || v->empty()) continue;
    const int most = c.MaxChars();
    // a text of no more bytes than the limit holds no more characters either
    if (most > 0 && v->size() > static_cast<size_t>(most) &&
        CharCount(*v) > static_cast<size_t>(most)) {
      return &c;
    }
  }
  return nullptr;
}

namespace {

// Cuts `s` before its character number most + 1; true when it did.
bool CutAfterChars(std::string& s, size_t most) {
  if (s.size() <= most) return false;  // a character takes at least one byte
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Compares before counting, so the cut falls where character most + 1 begins. With most = 2,
    // "añb" has starts at bytes 0, 1 and 3; at byte 3 the count is already 2, and the text is cut
    // to the 3 bytes of "añ".
    if (chars++ == most) {
      s.resize(i);
      return true;
    }
  }
  // More bytes than `most` but not more characters: multi-byte text that fits as it is.
  return false;
}

}  // namespace

std::string FitText(const Column& c, std::string text) {
  if (const int most = c.MaxChars(); most > 0) CutAfterChars(text, static_cast<size_t>(most));
  return text;
}

// Changes the record in place, so the longer texts are lost to the caller; the count returned is
// the only sign of it.
size_t FitTexts(const TableDesc& t, void* rec) {
  size_t cut = 0;
  for (const Column& c : t.columns()) {
    std::string* v = nullptr;
    if (c.kind == Kind::kString) {
      v = &Field<std::string>(rec, c);
    } else if (c.kind == Kind::kOptString) {
      auto& o = Field<std::optional<std::string>>(rec, c);
      if (o) v = &*o;
    }
    const int most = c.MaxChars();
    if (v != nullptr && most > 0 && CutAfterChars(*v, static_cast<size_t>(most))) ++cut;
  }
  return cut;
}

std::string Column::SqlType(Dialect d) const {
  // The override is used verbatim, and may hold more than a type, such as the generation clause
  // given by Table::Generated.
  if (const auto& t = type_for[Slot(d)]) return *t;
  const bool sqlite = d.kind() == kSqlite;
  const bool mysql = d.kind() == kMysql;
  switch (kind) {
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kOptInt64:
      // SQLite accepts AUTOINCREMENT only on a column declared exactly "integer". The servers get
      // 64 bits even for an int member.
      return sqlite ? "integer" : "bigint";
    case Kind::kUint64:
    case Kind::kOptUint64:
      if (sqlite) return "integer";
      if (mysql) return "bigint unsigned";
      // bigserial brings its own sequence, default and NOT NULL, which is why ColumnDefinition
      // adds nothing to it on PostgreSQL.
      return auto_increment ? "bigserial" : "bigint";
    case Kind::kBool:
      return sqlite ? "integer" : "boolean";
    case Kind::kDouble:
      return sqlite ? "real" : mysql ? "double" : "double precision";
    case Kind::kString:
    case Kind::kOptString:
      if (text || sqlite) return "text";
      if (size > 0) return fmt::format("varchar({})", size);
      return mysql ? "varchar(255)" : "text";
    case Kind::kLongText:
      return mysql ? "longtext" : "text";
    case Kind::kDecimal:
    case Kind::kOptDecimal:
      // Col starts decimals at precision 18 and scale 4, so without Precision this gives
      // "decimal(18,4)".
      return fmt::format("decimal({},{})", precision, scale);
    case Kind::kTime:
    case Kind::kOptTime:
      return sqlite ? "datetime" : mysql ? "datetime(3)" : "timestamptz";
    case Kind::kNone:
      break;
  }
  return "text";
}

// The first rule that applies decides: the dialect's override, no_default or auto-increment, the
// key rule, default_sql, and last a value derived from the kind.
std::optional<std::string> Column::SqlDefault(Dialect d) const {
  if (const auto& v = default_for[Slot(d)]) {
    // Set but empty means "no default here"; an override that is not set falls through to the
    // general rules.
    if (v->empty()) return std::nullopt;
    return *v;
  }
  // Must come before default_sql is read: Table::Generated leaves an empty default_sql there and
  // relies on no_default to keep a bare DEFAULT out of the definition.
  if (no_default || auto_increment) return std::nullopt;
  // The two ids of a link table's key: NOT NULL DEFAULT 0 on SQLite, no default on the
  // servers (every insert names them).
  if (primary) {
    if (d.kind() != kSqlite) return std::nullopt;
    return std::string("0");
  }
  const bool mysql_text = d.kind() == kMysql && IsLongTextType(*this, d);
  // An explicit default is used for nullable columns too; only derived defaults depend on
  // nullability.
  if (default_sql) {
    std::string v = *default_sql;
    // Booleans are integer columns on SQLite, so the words become numbers. Only the exact
    // lower-case spellings are replaced.
    if (kind == Kind::kBool && d.kind() == kSqlite) {
      if (v == "true") v = "1";
      if (v == "false") v = "0";
    }
    // MySQL accepts a default on TEXT columns only as an expression.
    if (mysql_text && !v.empty() && v.front() != '(') v = "(" + v + ")";
    return v;
  }
  // Left without a DEFAULT clause, a nullable column defaults to NULL.
  if (IsNullable(d)) return std::nullopt;
  switch (kind) {
    case Kind::kString:
    case Kind::kLongText:
      return std::string(mysql_text ? "('')" : "''");
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kDouble:
    case Kind::kDecimal:
      return std::string("0");
    case Kind::kBool:
      return std::string(d.kind() == kSqlite ? "0" : "false");
    // Time columns made NOT NULL get no derived default, so an insert has to name them or the
    // column needs an explicit one.
    default:
      return std::nullopt;
  }
}

// The pointers refer to columns_, so they do not survive a later addition to the table.
std::vector<const Column*> TableDesc::PrimaryKey() const {
  std::vector<const Column*> out;
  for (const auto& c : columns_) {
    if (c.primary) out.push_back(&c);
  }
  return out;
}

const Column* TableDesc::AutoId() const {
  for (const auto& c : columns_) {
    if (c.auto_increment) return &c;
  }
  return nullptr;
}

// Matches the SQL name exactly, letter case included, and not the JSON key.
const Column* TableDesc::Find(std::string_view column) const {
  for (const auto& c : columns_) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const Column& TableDesc::Get(std::string_view column) const {
  if (const Column* c = Find(column)) return *c;
  throw Error(fmt::format("table {} has no column {}", name_, column));
}

// The column options of the builder go through here, so an option placed before the first column
// throws instead of touching an empty vector. The reference is good only until the next column is
// added.
Column& TableDesc::Last() {
  if (columns_.empty()) throw Error("table " + name_ + ": column option before any column");
  return columns_.back();
}

// Unique("idx_a_b") on column a and again on column b gives one unique index over (a, b), in the
// order of the calls. The call that creates the index fixes `unique` and `only`; those of later
// calls with the same name are ignored.
void TableDesc::AddIndexColumn(std::string_view index, bool unique,
                               std::optional<DialectKind> only) {
  const std::string& col = Last().name;
  // Without a name, column code of table users gets idx_users_code.
  std::string name = index.empty() ? fmt::format("idx_{}_{}", name_, col) : std::string(index);
  for (auto& ix : indexes_) {
    if (ix.name == name) {
      ix.columns.push_back(col);
      return;
    }
  }
  indexes_.push_back({name, {col}, unique, only, {}});
}

std::string TableDesc::ColumnDefinition(Dialect d, const Column& c) const {
  std::string out = c.SqlType(d);
  if (c.auto_increment) {
    // SQLite takes AUTOINCREMENT only as part of an inline PRIMARY KEY, so the key is declared
    // here and CreateTableSql leaves out its own key clause.
    if (d.kind() == kSqlite) return out + " PRIMARY KEY AUTOINCREMENT";
    if (d.kind() == kMysql) out += " NOT NULL AUTO_INCREMENT";
    return out;
  }
  // The collation belongs to the type and so comes before NOT NULL and DEFAULT.
  if (c.exact && d.kind() == kMysql) out += fmt::format(" COLLATE {}", kExactCollation);
  if (!c.IsNullable(d)) out += " NOT NULL";
  if (auto def = c.SqlDefault(d)) {
    out += " DEFAULT ";
    out += *def;
  }
  return out;
}

std::string TableDesc::CreateTableSql(Dialect d) const {
  std::string out = "CREATE TABLE IF NOT EXISTS " + QuoteIdent(d, name_) + " (";
  bool first = true;
  bool inline_key = false;
  for (const auto& c : columns_) {
    // Skipped columns are the reason for the `first` flag: the first column written need not be
    // the first declared.
    if (!c.InDialect(d)) continue;
    if (!first) out += ",";
    first = false;
    out += QuoteIdent(d, c.name);
    out += ' ';
    out += ColumnDefinition(d, c);
    if (c.auto_increment && d.kind() == kSqlite) inline_key = true;
  }
  auto key = PrimaryKey();
  // A table may declare its primary key only once, so the clause is dropped when the SQLite id
  // column already carries it. Link tables have no such column and list their key here on every
  // dialect.
  if (!key.empty() && !inline_key) {
    out += ",PRIMARY KEY (";
    for (size_t i = 0; i < key.size(); ++i) {
      if (i) out += ",";
      out += QuoteIdent(d, key[i]->name);
    }
    out += ")";
  }
  out += ")";
  // kExactCollation is a utf8mb4 collation and is refused on columns of another character set.
  if (d.kind() == kMysql) out += " DEFAULT CHARSET=utf8mb4";
  return out;
}

// index.only is not tested here; choosing the indexes of dialect `d` is left to the caller.
std::string TableDesc::CreateIndexSql(Dialect d, const Index& index, bool if_not_exists) const {
  std::string out = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  // MySQL has no IF NOT EXISTS on indexes; the caller checks first.
  if (if_not_exists && d.kind() != kMysql) out += "IF NOT EXISTS ";
  out += QuoteIdent(d, index.name);
  out += " ON ";
  out += QuoteIdent(d, name_);
  out += " (";
  for (size_t i = 0; i < index.columns.size(); ++i) {
    if (i) out += ",";
    out += QuoteIdent(d, index.columns[i]);
  }
  out += ")";
  // The condition goes in as raw SQL, so identifiers inside it must already suit the dialect.
  if (!index.where.empty()) out += " WHERE " + index.where;
  return out;
}

std::string TableDesc::AddColumnSql(Dialect d, const Column& c) const {
  std::string def = ColumnDefinition(d, c);
  // SQLite adds columns only with constant defaults; a nullable time stamp added to an
  // existing table goes without one (the mapper sets it on every write anyway).
  if (d.kind() == kSqlite && c.IsNullable(d)) {
    // Falling back to the bare type loses nothing else, because the column is nullable and has no
    // NOT NULL to keep. Existing rows then hold NULL, which FromValue reads as an unset time.
    if (auto v = c.SqlDefault(d); v && *v == "CURRENT_TIMESTAMP") def = c.SqlType(d);
  }
  return "ALTER TABLE " + QuoteIdent(d, name_) + " ADD COLUMN " + QuoteIdent(d, c.name) + " " +
         def;
}

sql::Value ToValue(const void* rec, const Column& c) {
  switch (c.kind) {
    case Kind::kInt:
      return sql::Value(Field<int>(rec, c));
    case Kind::kInt64:
      return sql::Value(Field<int64_t>(rec, c));
    case Kind::kUint64:
      return sql::Value(Field<uint64_t>(rec, c));
    case Kind::kBool:
      return sql::Value(Field<bool>(rec, c));
    case Kind::kDouble:
      return sql::Value(Field<double>(rec, c));
    case Kind::kString:
      return sql::Value(Field<std::string>(rec, c));
    case Kind::kLongText:
      // The cast hands over the std::string base, so a LongText is bound like any other text.
      return sql::Value(static_cast<const std::string&>(Field<LongText>(rec, c)));
    case Kind::kDecimal:
      // Bound as text so that the digits do not pass through a binary double.
      return sql::Value(Field<Decimal>(rec, c).ToString());
    case Kind::kTime: {
      Time t = Field<Time>(rec, c);
      // The zero time stands for "not set", so that instant itself cannot be stored through a
      // plain Time member. Optional times skip this test, since they have their own empty state.
      if (t == Time{}) return sql::Value();
      return sql::Value(t);
    }
    case Kind::kOptInt64:
      return sql::Value(Field<std::optional<int64_t>>(rec, c));
    case Kind::kOptUint64:
      return sql::Value(Field<std::optional<uint64_t>>(rec, c));
    case Kind::kOptString:
      return sql::Value(Field<std::optional<std::string>>(rec, c));
    case Kind::kOptTime:
      return sql::Value(Field<std::optional<Time>>(rec, c));
    case Kind::kOptDecimal: {
      const auto& v = Field<std::optional<Decimal>>(rec, c);
      if (!v) return sql::Value();
      return sql::Value(v->ToString());
    }
    case Kind::kNone:
      break;
  }
  return sql::Value();
}

namespace {

Decimal DecimalFromValue(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::kInt:
      return Decimal(v.int_value());
    case sql::Value::Type::kUint:
      return Decimal(v.uint_value());
    case sql::Value::Type::kDouble:
      // SQLite hands back a NUMERIC column as a double when it holds a fraction; the
      // shortest text that reads back as it is the number that was stored.
      return Decimal::FromDouble(v.double_value());
    default:
      // Text cells are parsed here. Assign deals with NULL before calling, so it does not reach
      // this function.
      return Decimal::Parse(v.ToText());
  }
}

// NULL is tested before any conversion is called. A conversion that throws does so before the
// assignment, so the member keeps its former value.
void Assign(void* rec, const Column& c, const sql::Value& v) {
  const bool null = v.IsNull();
  switch (c.kind) {
    case Kind::kInt:
      Field<int>(rec, c) = null ? 0 : static_cast<int>(v.ToInt64());
      return;
    case Kind::kInt64:
      Field<int64_t>(rec, c) = null ? 0 : v.ToInt64();
      return;
    case Kind::kUint64:
      Field<uint64_t>(rec, c) = null ? 0 : v.ToUint64();
      return;
    case Kind::kBool:
      Field<bool>(rec, c) = null ? false : v.ToBool();
      return;
    case Kind::kDouble:
      Field<double>(rec, c) = null ? 0 : v.ToDouble();
      return;
    case Kind::kString:
      if (null) {
        Field<std::string>(rec, c).clear();
      } else if (v.type() == sql::Value::Type::kText) {
        Field<std::string>(rec, c) = v.text();
      } else {
        Field<std::string>(rec, c) = v.ToText();
      }
      return;
    case Kind::kLongText:
      Field<LongText>(rec, c) = null ? std::string() : v.ToText();
      return;
    case Kind::kDecimal:
      Field<Decimal>(rec, c) = null ? Decimal() : DecimalFromValue(v);
      return;
    case Kind::kTime:
      Field<Time>(rec, c) = null ? Time{} : v.ToTime();
      return;
    case Kind::kOptInt64:
      Field<std::optional<int64_t>>(rec, c) =
          null ? std::nullopt : std::optional<int64_t>(v.ToInt64());
      return;
    case Kind::kOptUint64:
      Field<std::optional<uint64_t>>(rec, c) =
          null ? std::nullopt : std::optional<uint64_t>(v.ToUint64());
      return;
    case Kind::kOptString:
      Field<std::optional<std::string>>(rec, c) =
          null ? std::nullopt : std::optional<std::string>(v.ToText());
      return;
    case Kind::kOptTime:
      Field<std::optional<Time>>(rec, c) = null ? std::nullopt : std::optional<Time>(v.ToTime());
      return;
    case Kind::kOptDecimal:
      Field<std::optional<Decimal>>(rec, c) =
          null ? std::nullopt : std::optional<Decimal>(DecimalFromValue(v));
      return;
    case Kind::kNone:
      // An unmapped column keeps offset 0, where a write would land on the start of the record, so
      // nothing is stored.
      return;
  }
}

}  // namespace

// Adds the column's name to a conversion error. Exceptions not derived from Error pass through
// unchanged, and columns read earlier stay filled in.
void FromValue(void* rec, const Column& c, const sql::Value& v) {
  try {
    Assign(rec, c, v);
  } catch (const Error& e) {
    throw Error::Wrap(fmt::format("read column {}", c.name), e);
  }
}

}  // namespace tamrel::orm

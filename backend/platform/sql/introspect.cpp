/*
 * Answers which tables, columns and indexes a database holds by querying its own catalog, with one
 * query per dialect. Each listing function gives its queries the same column order for each
 * dialect it switches on, or maps the rows per dialect, so callers get one result shape whatever
 * the database. HasTable sends its own one-row query, while HasColumn and HasIndex fetch the full
 * listing and search it. Nothing is kept between calls: each answer is read afresh through the
 * executor that the caller passes in.
 */
#include "platform/sql/introspect.hpp"

#include <algorithm>
#include <map>

namespace tamrel::sql {
namespace {

// Compares byte by byte, so only single-byte letters fold and a multi-byte UTF-8 letter matches
// only its own case. The size test must come first, because std::equal takes no end for b and
// would read past a shorter one.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 127 from reaching std::tolower as negative numbers, which
           // is undefined behaviour.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Each query filters out views and sorts by name, so the order is that of the database's own
// collation.
std::vector<std::string> ListTables(const Ctx& ctx, Executor& ex) {
  Rows rows;
  switch (ex.dialect().kind()) {
    case Dialect::Kind::kSqlite:
      // The underscore is a LIKE wildcard, hence the escape: without it a user table such as
      // "sqlitedata" would be left out along with SQLite's own "sqlite_" tables.
      rows = ex.Query(ctx,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                      "ESCAPE '\\' ORDER BY name");
      break;
    case Dialect::Kind::kMysql:
      // DATABASE() is NULL when the connection has no default database; the comparison then
      // matches no row and the list is empty.
      rows = ex.Query(ctx,
                      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                      "AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME");
      break;
    case Dialect::Kind::kPostgres:
      // Kind 'r' is an ordinary table and 'p' a partitioned parent, which a filter on 'r' alone
      // would miss.
      rows = ex.Query(ctx,
                      "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                      "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') ORDER BY c.relname");
      break;
  }
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.Text(0));
  return out;
}

// The row's content does not matter, only whether one came back. The table name travels as a bound
// argument and is compared by the database, so the database's rules on letter case apply, not
// EqualFold's.
bool HasTable(const Ctx& ctx, Executor& ex, std::string_view table) {
  std::optional<Row> r;
  switch (ex.dialect().kind()) {
    case Dialect::Kind::kSqlite:
      r = ex.QueryRow(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
      break;
    case Dialect::Kind::kMysql:
      r = ex.QueryRow(ctx,
                      "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                      "AND TABLE_TYPE = 'BASE TABLE' AND TABLE_NAME = ?",
                      {table});
      break;
    case Dialect::Kind::kPostgres:
      r = ex.QueryRow(ctx,
                      "SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                      "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND c.relname = ?",
                      {table});
      break;
  }
  return r.has_value();
}

// The numbers given to r.Text, r.Int64, r.Bool and r.Get are positions in the SELECT list above
// them, so a column added to or moved in a query needs the same change in its loop.
std::vector<ColumnInfo> ListColumns(const Ctx& ctx, Executor& ex, std::string_view table) {
  std::vector<ColumnInfo> out;
  switch (ex.dialect().kind()) {
    case Dialect::Kind::kSqlite: {
      // table_xinfo, as table_info leaves generated columns out (hidden 2 and 3); hidden 1
      // marks the hidden columns of virtual tables.
      Rows rows = ex.Query(ctx,
                           "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?) "
                           "WHERE hidden <> 1 ORDER BY cid",
                           {table});
      for (const Row& r : rows) {
        ColumnInfo c;
        c.name = r.Text(0);
        c.type = r.Text(1);
        // SQLite gives the column's 1-based position within the primary key and 0 outside it: with
        // a key on (a, b), a has 1 and b has 2, and both count.
        c.primary_key = r.Int64(4) > 0;
        // A key column is reported as not nullable even when it was declared without NOT NULL, so
        // primary_key has to be set first.
        c.nullable = r.Int64(2) == 0 && !c.primary_key;
        c.default_value = r.Get<std::optional<std::string>>(3);
        c.generated = r.Int64(5) >= 2;
        out.push_back(std::move(c));
      }
      break;
    }
    case Dialect::Kind::kMysql: {
      Rows rows = ex.Query(ctx,
                           "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY, "
                           // MySQL gives non-generated columns an empty expression, MariaDB NULL.
                           "COALESCE(GENERATION_EXPRESSION, '') <> '' "
                           "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                           "ORDER BY ORDINAL_POSITION",
                           {table});
      for (const Row& r : rows) {
        ColumnInfo c;
        c.name = r.Text(0);
        c.type = r.Text(1);
        c.nullable = r.Text(2) == "YES";
        c.default_value = r.Get<std::optional<std::string>>(3);
        // MariaDB writes a NULL default as the text NULL.
        if (c.default_value && *c.default_value == "NULL") c.default_value.reset();
        c.primary_key = r.Text(4) == "PRI";
        c.generated = r.Bool(5);
        out.push_back(std::move(c));
      }
      break;
    }
    case Dialect::Kind::kPostgres: {
      // Attribute numbers above 0 leave out system columns, and attisdropped leaves out dropped
      // columns, which keep their row in pg_attribute. The default comes through a LEFT JOIN, so a
      // column without one still appears, with NULL.
      Rows rows = ex.Query(
          ctx,
          "SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
          "pg_get_expr(d.adbin, d.adrelid), "
          "EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = c.oid AND i.indisprimary "
          "AND a.attnum = ANY (i.indkey)), "
          "a.attgenerated <> '' "
          "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
          "JOIN pg_namespace n ON n.oid = c.relnamespace "
          "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
          "WHERE n.nspname = current_schema() AND c.relname = ? AND a.attnum > 0 AND NOT a.attisdropped "
          "ORDER BY a.attnum",
          {table});
      for (const Row& r : rows) {
        ColumnInfo c;
        c.name = r.Text(0);
        c.type = r.Text(1);
        c.nullable = r.Bool(2);
        c.default_value = r.Get<std::optional<std::string>>(3);
        c.primary_key = r.Bool(4);
        c.generated = r.Bool(5);
        out.push_back(std::move(c));
      }
      break;
    }
  }
  return out;
}

// Ignores letter case, unlike HasIndex. A table that does not exist has no columns, so the answer
// is then false rather than an error.
bool HasColumn(const Ctx& ctx, Executor& ex, std::string_view table, std::string_view column) {
  for (const auto& c : ListColumns(ctx, ex, table)) {
    if (EqualFold(c.name, column)) return true;
  }
  return false;
}

std::vector<IndexInfo> ListIndexes(const Ctx& ctx, Executor& ex, std::string_view table) {
  // Rows of (index, unique, primary, column or NULL), in index order.
  Rows rows;
  switch (ex.dialect().kind()) {
    case Dialect::Kind::kSqlite:
      // The second table-valued function takes its argument from the first, so each index of the
      // table is joined with its own columns. An expression has no column name and yields NULL.
      rows = ex.Query(ctx,
                      "SELECT il.name, il.\"unique\", il.origin = 'pk', ii.name "
                      "FROM pragma_index_list(?) il, pragma_index_info(il.name) ii "
                      "ORDER BY il.name, ii.seqno",
                      {table});
      break;
    case Dialect::Kind::kMysql:
      rows = ex.Query(ctx,
                      "SELECT INDEX_NAME, NON_UNIQUE = 0, INDEX_NAME = 'PRIMARY', COLUMN_NAME "
                      "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                      "ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                      {table});
      break;
    case Dialect::Kind::kPostgres:
      // Unnesting indkey WITH ORDINALITY keeps each column's position in the index, which the sort
      // needs. An expression has attribute number 0 and matches no attribute; the LEFT JOIN keeps
      // its row, so an index made of expressions alone is still listed.
      rows = ex.Query(ctx,
                      "SELECT ic.relname, ix.indisunique, ix.indisprimary, a.attname "
                      "FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid "
                      "JOIN pg_class ic ON ic.oid = ix.indexrelid "
                      "JOIN pg_namespace n ON n.oid = t.relnamespace "
                      "CROSS JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) "
                      "LEFT JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
                      "WHERE n.nspname = current_schema() AND t.relname = ? "
                      "ORDER BY ic.relname, k.ord",
                      {table});
      break;
  }
  // Gathers the one-row-per-column result into one entry per index. The map sorts names by bytes,
  // whatever collation the query sorted by, while the column order within an index rests on the
  // query's second sort key.
  std::map<std::string, IndexInfo> by_name;
  for (const Row& r : rows) {
    std::string name = r.Text(0);
    IndexInfo& info = by_name[name];
    info.name = name;
    info.unique = r.Bool(1);
    info.primary = r.Bool(2);
    // A NULL stands for an expression: it adds no column, but the entry for the index has been
    // made by then.
    if (!r.IsNull(3)) info.columns.push_back(r.Text(3));
  }
  std::vector<IndexInfo> out;
  for (auto& [name, info] : by_name) out.push_back(std::move(info));
  return out;
}

// The name must match exactly, including letter case.
bool HasIndex(const Ctx& ctx, Executor& ex, std::string_view table, std::string_view index) {
  for (const auto& i : ListIndexes(ctx, ex, table)) {
    if (i.name == index) return true;
  }
  return false;
}

}  // namespace tamrel::sql

#include "platform/orm/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace tamrel::orm {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char may hold for bytes above 127.
std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// NULL and empty text come out the same here, so code that must tell them apart tests IsNull
// first, as ListColumns does for defaults.
std::string Text(const sql::Row& r, size_t i) { return r.IsNull(i) ? std::string() : r.Text(i); }

}  // namespace

bool HasTable(const Ctx& ctx, sql::Executor& ex, std::string_view table) {
  std::optional<sql::Row> row;
  switch (ex.dialect().kind()) {
    case kSqlite:
      row = ex.QueryRow(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                        {std::string(table)});
      break;
    case kMysql:
      row = ex.QueryRow(ctx,
                        "SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() "
                        "AND table_name = ?",
                        {std::string(table)});
      break;
    case kPostgres:
      row = ex.QueryRow(ctx,
                        "SELECT 1 FROM information_schema.tables WHERE table_schema = "
                        "current_schema() AND table_name = ? AND table_type = 'BASE TABLE'",
                        {std::string(table)});
      break;
  }
  // The selected 1 is not read; the presence of a row is the answer.
  return row.has_value();
}

std::vector<std::string> ListTables(const Ctx& ctx, sql::Executor& ex) {
  sql::Rows rows;
  switch (ex.dialect().kind()) {
    case kSqlite:
      // The name filter leaves out SQLite's internal tables, such as sqlite_sequence, which
      // appears once a table uses AUTOINCREMENT.
      rows = ex.Query(ctx,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                      "'sqlite_%'");
      break;
    case kMysql:
      rows = ex.Query(ctx,
                      "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                      "DATABASE() AND table_type = 'BASE TABLE'");
      break;
    case kPostgres:
      rows = ex.Query(ctx,
                      "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                      "current_schema() AND table_type = 'BASE TABLE'");
      break;
  }
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Text(0));
  // Sorted here by bytes rather than with ORDER BY, so that the order does not depend on the
  // collation of the server.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ColumnInfo> ListColumns(const Ctx& ctx, sql::Executor& ex, std::string_view table) {
  std::vector<ColumnInfo> out;
  const sql::Dialect d = ex.dialect();
  switch (d.kind()) {
    case kSqlite: {
      auto rows = ex.Query(ctx, "PRAGMA table_info(" + d.QuoteIdent(table) + ")");
      for (const auto& r : rows) {
        ColumnInfo c;
        c.name = r.Text("name");
        c.type = Lower(r.Text("type"));
        c.nullable = r.Int64("notnull") == 0;
        if (!r.IsNull("dflt_value")) c.default_value = r.Text("dflt_value");
        // SQLite gives the column's place in the key, counted from 1, and 0 outside it. With
        // PRIMARY KEY (a, b) the values are 1 and 2, so the test must be for more than 0.
        c.primary = r.Int64("pk") > 0;
        out.push_back(std::move(c));
      }
      break;
    }
    case kMysql: {
      // column_type holds the full type with its length, such as varchar(64), so nothing has to be
      // put together as for PostgreSQL. The fields are read by position, which makes the letter
      // case of the server's column labels irrelevant.
      auto rows = ex.Query(
          ctx,
          "SELECT column_name, column_type, is_nullable, column_default, "
          "column_key, collation_name FROM information_schema.columns WHERE table_schema = "
          "DATABASE() AND table_name = ? ORDER BY ordinal_position",
          {std::string(table)});
      for (const auto& r : rows) {
        ColumnInfo c;
        c.name = Text(r, 0);
        c.type = Lower(Text(r, 1));
        c.nullable = Text(r, 2) == "YES";
        // MariaDB reports the default as an expression text ("NULL" when none).
        if (!r.IsNull(3) && Text(r, 3) != "NULL") c.default_value = Text(r, 3);
        c.primary = Text(r, 4) == "PRI";
        c.collation = Text(r, 5);
        out.push_back(std::move(c));
      }
      break;
    }
    case kPostgres: {
      // PostgreSQL reports enums and extension types as USER-DEFINED; udt_name gives their real
      // name instead.
      auto rows = ex.Query(ctx,
                           "SELECT column_name, CASE WHEN data_type = 'USER-DEFINED' THEN udt_name "
                           "ELSE data_type END, is_nullable, column_default, "
                           "character_maximum_length, numeric_precision, numeric_scale "
                           "FROM information_schema.columns WHERE table_schema = current_schema() "
                           "AND table_name = ? ORDER BY ordinal_position",
                           {std::string(table)});
      for (const auto& r : rows) {
        ColumnInfo c;
        c.name = Text(r, 0);
        c.type = Lower(Text(r, 1));
        // The length comes in a field of its own and is put back into the type: "character
        // varying" with 64 becomes "character varying(64)".
        if (!r.IsNull(4)) c.type += fmt::format("({})", r.Int64(4));
        // Limited to numeric because integer types report a precision too. Precision 10 and scale
        // 2 give "numeric(10,2)"; a numeric declared without a precision has NULL here and stays
        // bare.
        if (c.type == "numeric" && !r.IsNull(5)) {
          c.type += fmt::format("({},{})", r.Int64(5), r.IsNull(6) ? 0 : r.Int64(6));
        }
        c.nullable = Text(r, 2) == "YES";
        if (!r.IsNull(3)) c.default_value = Text(r, 3);
        out.push_back(std::move(c));
      }
      break;
    }
  }
  return out;
}

bool HasColumn(const Ctx& ctx, sql::Executor& ex, std::string_view table, std::string_view column) {
  // Letter case is ignored on both sides, and a missing table simply yields no columns and so
  // false. Each call reads the whole column list, so for many names it is cheaper to call
  // ListColumns once, as AutoMigrate does.
  for (const auto& c : ListColumns(ctx, ex, table)) {
    if (Lower(c.name) == Lower(std::string(column))) return true;
  }
  return false;
}

std::vector<IndexInfo> ListIndexes(const Ctx& ctx, sql::Executor& ex, std::string_view table) {
  std::vector<IndexInfo> out;
  const sql::Dialect d = ex.dialect();
  switch (d.kind()) {
    case kSqlite: {
      auto list = ex.Query(ctx, "PRAGMA index_list(" + d.QuoteIdent(table) + ")");
      for (const auto& r : list) {
        // Only indexes made by CREATE INDEX ("c"); keys and UNIQUE constraints have
        // automatic indexes of their own.
        if (r.Text("origin") != "c") continue;
        IndexInfo ix;
        ix.name = r.Text("name");
        ix.unique = r.Int64("unique") != 0;
        ix.partial = r.Int64("partial") != 0;
        // The third field is the column name. It is NULL for an expression in the index, which
        // Text turns into an empty entry, so the positions of the other columns are kept.
        auto cols = ex.Query(ctx, "PRAGMA index_info(" + d.QuoteIdent(ix.name) + ")");
        for (const auto& c : cols) ix.columns.push_back(Text(c, 2));
        out.push_back(std::move(ix));
      }
      break;
    }
    case kMysql: {
      auto rows = ex.Query(ctx,
                           "SELECT index_name, non_unique, column_name FROM "
                           "information_schema.statistics WHERE table_schema = DATABASE() AND "
                           "table_name = ? AND index_name <> 'PRIMARY' ORDER BY index_name, "
                           "seq_in_index",
                           {std::string(table)});
      for (const auto& r : rows) {
        std::string name = Text(r, 0);
        // There is one row per index column, and ORDER BY keeps the rows of an index together, so
        // a change of name starts a new entry. Rows (ix_a, x), (ix_a, y), (ix_b, z) give ix_a with
        // x,y and ix_b with z.
        if (out.empty() || out.back().name != name) {
          out.push_back({name, r.Int64(1) == 0, {}, false});
        }
        out.back().columns.push_back(Text(r, 2));
      }
      break;
    }
    case kPostgres: {
      // indkey is an array of column numbers; WITH ORDINALITY numbers its elements so that ORDER
      // BY k.ord can keep the columns in index order. A non-null indpred marks a partial index.
      auto rows =
          ex.Query(ctx,
                   "SELECT i.relname, x.indisunique, a.attname, x.indpred IS NOT NULL "
                   "FROM pg_index x JOIN pg_class t ON t.oid = x.indrelid "
                   "JOIN pg_class i ON i.oid = x.indexrelid "
                   "JOIN pg_namespace n ON n.oid = t.relnamespace "
                   "JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, ord) ON true "
                   "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
                   "WHERE n.nspname = current_schema() AND t.relname = ? AND NOT "
                   "x.indisprimary ORDER BY i.relname, k.ord",
                   {std::string(table)});
      for (const auto& r : rows) {
        std::string name = Text(r, 0);
        if (out.empty() || out.back().name != name) {
          out.push_back({name, r.Bool(1), {}, r.Bool(3)});
        }
        out.back().columns.push_back(Text(r, 2));
      }
      break;
    }
  }
  // The loops above needed the query's order for grouping; this sort then gives the same byte
  // order on every dialect.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Statements run one by one and no transaction is opened here, so after a failure the earlier ones
// may remain. A second run goes on from there, because each step first looks at what exists: a
// table whose index failed is then completed by the index step.
void AutoMigrate(const Ctx& ctx, sql::Executor& ex, const std::vector<const TableDesc*>& tables) {
  const sql::Dialect d = ex.dialect();
  for (const TableDesc* t : tables) {
    try {
      if (!HasTable(ctx, ex, t->name())) {
        ex.Exec(ctx, t->CreateTableSql(d));
        for (const auto& ix : t->indexes()) {
          if (ix.InDialect(d)) ex.Exec(ctx, t->CreateIndexSql(d, ix));
        }
        continue;
      }
      std::set<std::string> have;
      // Names are lowered on both sides, since a difference in case alone would lead to an ADD
      // COLUMN for a column that is already there.
      for (const auto& c : ListColumns(ctx, ex, t->name())) have.insert(Lower(c.name));
      for (const auto& c : t->columns()) {
        if (!c.InDialect(d) || have.count(Lower(c.name))) continue;
        ex.Exec(ctx, t->AddColumnSql(d, c));
      }
      // Indexes come after the columns because a missing index may cover a column added just
      // above.
      std::set<std::string> indexes;
      for (const auto& ix : ListIndexes(ctx, ex, t->name())) indexes.insert(ix.name);
      for (const auto& ix : t->indexes()) {
        if (!ix.InDialect(d) || indexes.count(ix.name)) continue;
        ex.Exec(ctx, t->CreateIndexSql(d, ix));
      }
    } catch (const Error& e) {
      // The error ends the whole run, so the tables later in the list are left untouched.
      throw Error::Wrap(fmt::format("automigrate {}", t->name()), e);
    }
  }
}

std::string DescribeSchema(const Ctx& ctx, sql::Executor& ex, std::vector<std::string> tables) {
  std::sort(tables.begin(), tables.end());
  std::string out;
  for (const auto& table : tables) {
    // A table missing from one database leaves out its whole block, which shows up in the
    // comparison.
    if (!HasTable(ctx, ex, table)) continue;
    out += "table " + table + "\n";
    auto cols = ListColumns(ctx, ex, table);
    // A column added later stands at the end of its table, while a new table has it in descriptor
    // order. Sorting by name makes both print alike.
    std::sort(cols.begin(), cols.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& c : cols) {
      // Binary collations only: the others are the server's defaults.
      const bool exact = c.collation.ends_with("_bin");
      out += fmt::format("  column {} {}{}{}{}{}\n", c.name, c.type,
                         exact ? " collate " + c.collation : "", c.nullable ? "" : " not null",
                         c.default_value ? " default " + *c.default_value : "",
                         c.primary ? " primary" : "");
    }
    for (const auto& ix : ListIndexes(ctx, ex, table)) {
      std::string cols_text;
      // The column order within an index is kept, because (a,b) and (b,a) are different indexes.
      for (const auto& c : ix.columns) cols_text += (cols_text.empty() ? "" : ",") + c;
      // A unique index ix_a on x and y prints as "index ix_a unique (x,y)".
      out += fmt::format("  index {} {}({}){}\n", ix.name, ix.unique ? "unique " : "", cols_text,
                         ix.partial ? " partial" : "");
    }
  }
  return out;
}

}  // namespace tamrel::orm

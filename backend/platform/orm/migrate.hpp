#pragma once
// Schema introspection and the automatic migration from record descriptors.
//
// AutoMigrate completes a schema: it creates missing tables (with their indexes), adds
// missing columns and creates missing indexes (looked up by name). It never drops or
// changes anything and never creates foreign keys.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::orm {

struct ColumnInfo {
  std::string name;
  std::string type;  // as the database reports it, lower case
  bool nullable = true;
  std::optional<std::string> default_value;  // as the database reports it
  bool primary = false;
  std::string collation;  // MySQL's text columns; empty elsewhere
};

struct IndexInfo {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
  bool partial = false;  // has a WHERE condition (SQLite, PostgreSQL)
};

bool HasTable(const Ctx& ctx, sql::Executor& ex, std::string_view table);
// Names of the tables of the current database (schema), sorted.
std::vector<std::string> ListTables(const Ctx& ctx, sql::Executor& ex);
// Columns in table order; empty when the table does not exist.
std::vector<ColumnInfo> ListColumns(const Ctx& ctx, sql::Executor& ex, std::string_view table);
bool HasColumn(const Ctx& ctx, sql::Executor& ex, std::string_view table, std::string_view column);
// Indexes other than the primary key, sorted by name.
std::vector<IndexInfo> ListIndexes(const Ctx& ctx, sql::Executor& ex, std::string_view table);

// Completes the schema of `tables`, in order. Errors of the statements are thrown
// wrapped with the table's name.
void AutoMigrate(const Ctx& ctx, sql::Executor& ex, const std::vector<const TableDesc*>& tables);

// A plain text picture of the named tables that exist (columns with type, nullability
// and default, indexes), with table, column and index order normalised, for comparing
// two databases.
std::string DescribeSchema(const Ctx& ctx, sql::Executor& ex, std::vector<std::string> tables);

}  // namespace tamrel::orm

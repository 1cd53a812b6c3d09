#pragma once
// What the schema holds, asked through a handle or a transaction (so that a migration
// sees its own uncommitted changes). Tables of the current database (MySQL) or schema
// (PostgreSQL) only; SQLite's own tables are left out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::sql {

struct ColumnInfo {
  std::string name;
  // The type as the database writes it: "INTEGER", "varchar(255)" (SQLite: as declared),
  // "bigint(20) unsigned" (MySQL), "character varying(255)", "numeric(18,4)" (PostgreSQL).
  std::string type;
  bool nullable = true;
  std::optional<std::string> default_value;  // the default's SQL text; nullopt when none
  bool primary_key = false;
  // Computed by the database from other columns (GENERATED ALWAYS AS ...): read, never
  // written.
  bool generated = false;
};

struct IndexInfo {
  std::string name;
  bool unique = false;
  bool primary = false;
  std::vector<std::string> columns;  // in index order; expressions are left out
};

std::vector<std::string> ListTables(const Ctx& ctx, Executor& ex);
bool HasTable(const Ctx& ctx, Executor& ex, std::string_view table);
// In column order; empty when the table does not exist.
std::vector<ColumnInfo> ListColumns(const Ctx& ctx, Executor& ex, std::string_view table);
bool HasColumn(const Ctx& ctx, Executor& ex, std::string_view table, std::string_view column);
// Sorted by name.
std::vector<IndexInfo> ListIndexes(const Ctx& ctx, Executor& ex, std::string_view table);
bool HasIndex(const Ctx& ctx, Executor& ex, std::string_view table, std::string_view index);

}  // namespace tamrel::sql

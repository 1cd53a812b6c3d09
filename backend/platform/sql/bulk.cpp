/*
 * Finds ids for rows about to be written in bulk, by a route that depends on the server.
 * PostgreSQL draws them from the sequence beforehand; MySQL is asked whether its numbering is
 * consecutive and what comes next. Each function checks the dialect first and gives an empty,
 * false or zero answer elsewhere, without a query.
 */
#include "platform/sql/bulk.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamrel::sql {

std::vector<int64_t> ReserveIds(const Ctx& ctx, Executor& ex, std::string_view table,
                                std::string_view id_column, size_t n) {
  std::vector<int64_t> ids;
  if (n == 0 || ex.dialect().kind() != Dialect::Kind::kPostgres) return ids;
  // The sequence is looked up once; the names go as arguments, never into the text.
  const Rows rows = ex.Query(ctx,
                             "SELECT nextval(q.seq) FROM (SELECT CAST(pg_get_serial_sequence(?, ?) "
                             "AS regclass) AS seq) q, "
                             "generate_series(1, CAST(? AS bigint))",
                             {std::string(table), std::string(id_column), static_cast<int64_t>(n)});
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(r.Int64(0));
  // Callers pair ids with rows, so a short or long list raises an Error instead of being returned.
  if (ids.size() != n) {
    throw Error(fmt::format("sql: reserving {} ids of {} gave {}", n, table, ids.size()));
  }
  // SQL promises no row order without ORDER BY, so the ascending order is made here.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool ConsecutiveInsertIds(const Ctx& ctx, Executor& ex) {
  if (ex.dialect().kind() != Dialect::Kind::kMysql) return false;
  const std::optional<Row> row =
      ex.QueryRow(ctx, "SELECT @@innodb_autoinc_lock_mode, @@auto_increment_increment");
  if (!row) return false;
  const int64_t mode = row->Int64(0), step = row->Int64(1);
  // Mode 1 with step 1 passes; mode 2, or mode 1 with step 2, does not.
  return (mode == 0 || mode == 1) && step == 1;
}

uint64_t NextAutoIncrement(const Ctx& ctx, Executor& ex, std::string_view table) {
  if (ex.dialect().kind() != Dialect::Kind::kMysql) return 0;
  const std::optional<Row> row = ex.QueryRow(
      ctx,
      "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ?",
      {std::string(table)});
  // A table without an auto-increment column reports NULL, and an unknown table gives no row; both
  // become 0.
  if (!row || row->IsNull(0)) return 0;
  return row->Uint64(0);
}

}  // namespace tamrel::sql

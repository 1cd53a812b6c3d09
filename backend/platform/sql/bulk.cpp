#include "platform/sql/bulk.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tamrel::sql {

std::vector<int64_t> ReserveIds(const Ctx& ctx, Executor& ex, std::string_view table,
                                std::string_view id_column, size_t n) {
  std::vector<int64_t> ids;
  if (n == 0 || ex.dialect().kind() != Dialect::Kind::kPostgres) return ids;
  // The sequence is looked up once; the names go as arguments, never into the text.
  const Rows rows = ex.Query(
      ctx,
      "SELECT nextval(q.seq) FROM (SELECT CAST(pg_get_serial_sequence(?, ?) AS regclass) AS seq) q, "
      "generate_series(1, CAST(? AS bigint))",
      {std::string(table), std::string(id_column), static_cast<int64_t>(n)});
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(r.Int64(0));
  if (ids.size() != n) {
    throw Error(fmt::format("sql: reserving {} ids of {} gave {}", n, table, ids.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool ConsecutiveInsertIds(const Ctx& ctx, Executor& ex) {
  if (ex.dialect().kind() != Dialect::Kind::kMysql) return false;
  const std::optional<Row> row =
      ex.QueryRow(ctx, "SELECT @@innodb_autoinc_lock_mode, @@auto_increment_increment");
  if (!row) return false;
  const int64_t mode = row->Int64(0), step = row->Int64(1);
  return (mode == 0 || mode == 1) && step == 1;
}

int64_t UpdateByIds(const Ctx& ctx, Executor& ex, std::string_view table,
                    std::string_view id_column, std::string_view column,
                    const std::vector<std::pair<int64_t, Value>>& values, size_t batch_size) {
  const Dialect d = ex.dialect();
  const std::string t = d.QuoteIdent(table), id = d.QuoteIdent(id_column), c = d.QuoteIdent(column);
  const size_t per = std::max<size_t>(1, std::min<size_t>(batch_size, 10000));
  int64_t affected = 0;
  std::string full_sql;  // the text of a full batch, built once
  for (size_t start = 0; start < values.size(); start += per) {
    const size_t n = std::min(per, values.size() - start);
    std::string text;
    if (n == per && !full_sql.empty()) {
      text = full_sql;
    } else {
      text = "UPDATE " + t + " SET " + c + " = CASE " + id;
      for (size_t k = 0; k < n; ++k) text += " WHEN ? THEN ?";
      text += " ELSE " + c + " END WHERE " + id + " IN (";
      for (size_t k = 0; k < n; ++k) text += k == 0 ? "?" : ", ?";
      text += ")";
      if (n == per) full_sql = text;
    }
    Args args;
    args.reserve(3 * n);
    for (size_t k = 0; k < n; ++k) {
      args.emplace_back(values[start + k].first);
      args.emplace_back(values[start + k].second);
    }
    for (size_t k = 0; k < n; ++k) args.emplace_back(values[start + k].first);
    affected += ex.Exec(ctx, text, args).rows_affected;
  }
  return affected;
}

}  // namespace tamrel::sql

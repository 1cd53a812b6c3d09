#include "internal/usecase/ucbase/batches.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace tamrel::ucbase {

namespace {

// What the read of whether a list is long may cost before it counts as long.
constexpr auto kIdsProbeBudget = std::chrono::milliseconds(20);

// Ids per text: on MySQL a text of GROUP_CONCAT is cut at group_concat_max_len, 1,024
// bytes by default there, which holds 24 of the longest "row:id" pairs; elsewhere a text
// has no such bound.
size_t idsPerText(sql::Dialect d) { return d.kind() == sql::Dialect::Kind::kMysql ? 24 : 256; }

[[noreturn]] void incomplete(std::string_view why) {
  throw Error("list ids: the statement gave " + std::string(why));
}

// Calls `fn(row, id)` for each "row:id" of a text "row:id,row:id,...".
template <typename Fn>
void eachPair(std::string_view text, Fn&& fn) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    uint64_t row = 0;
    uint64_t id = 0;
    auto r = std::from_chars(p, end, row);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':') incomplete("a malformed text");
    r = std::from_chars(r.ptr + 1, end, id);
    if (r.ec != std::errc() || (r.ptr != end && *r.ptr != ',')) incomplete("a malformed text");
    fn(row, id);
    p = r.ptr == end ? end : r.ptr + 1;
  }
}

std::string_view textOf(const sql::Value& v, std::string& scratch) {
  if (v.type() == sql::Value::Type::kText) return v.text();
  if (v.type() == sql::Value::Type::kBlob) return v.blob().bytes;
  scratch = v.ToText();
  return scratch;
}

}  // namespace

ListIds TakeListIds(const Ctx& ctx, sql::Executor& ex, const orm::Cond& rows, std::string_view order,
                    const ListHead& head) {
  const sql::Dialect d = ex.dialect();
  const auto kind = d.kind();
  const std::string per_text = std::to_string(idsPerText(d));
  // Each row numbered in the list's order, and the numbered ids joined into texts of a
  // few hundred: "row:id,row:id,...". A text's pairs may come in any order (SQLite orders
  // no group_concat), the row numbers put them in place.
  const std::string pair = kind == sql::Dialect::Kind::kMysql
                               ? "CONCAT(snap_rn, ':', snap_id)"
                               : "CAST(snap_rn AS TEXT) || ':' || CAST(snap_id AS TEXT)";
  const std::string joined = kind == sql::Dialect::Kind::kMysql      ? "GROUP_CONCAT(" + pair + " SEPARATOR ',')"
                             : kind == sql::Dialect::Kind::kPostgres ? "string_agg(" + pair + ", ',')"
                                                                     : "group_concat(" + pair + ", ',')";
  const std::string text_no = kind == sql::Dialect::Kind::kMysql ? "(snap_rn - 1) DIV " + per_text
                                                                 : "(snap_rn - 1) / " + per_text;
  std::string sql = "SELECT ";
  for (size_t i = 0; i < head.columns; ++i) sql += "NULL, ";
  sql += joined + " AS snap_ids FROM (SELECT id AS snap_id, ROW_NUMBER() OVER (ORDER BY " + std::string(order) +
         ") AS snap_rn FROM (" + rows.sql + ") AS listed) AS numbered GROUP BY " + text_no;
  sql::Args args = rows.args;
  if (head.columns > 0) {
    sql += " UNION ALL SELECT head_rows.*, NULL FROM (" + head.select.sql + ") AS head_rows";
    args.insert(args.end(), head.select.args.begin(), head.select.args.end());
  }
  // One statement of up to a few seconds under load that no checkpoint breaks into: a
  // crowd of them must leave threads for everyone else, so a long list takes a turn of
  // heavy work for it. Where there are turns, whether the list is long is read first, up
  // to a batch of its ids (a list that fits in one batch is as quick as a page and takes
  // no turn).
  // That first read has a budget of its own: one that finds few rows only by scanning many
  // is long work too (SQLite stops it at its budget; a database server does the work
  // outside the process).
  bool long_list = false;
  if (ctx.heavy_turn) {
    const std::string probe = "SELECT COUNT(*) FROM (SELECT id FROM (" + rows.sql + ") AS listed LIMIT " +
                              std::to_string(kListBatchRows + 1) + ") AS probed";
    Ctx quick = ctx;
    quick.budget = std::chrono::steady_clock::now() + kIdsProbeBudget;
    try {
      const sql::Rows counted = ex.Query(quick, probe, rows.args);
      long_list = counted.empty() || counted.begin()->Int64(0) > static_cast<int64_t>(kListBatchRows);
    } catch (const Error& e) {
      if (!errors::Is(e, sql::kErrBudgetSpent)) throw;
      long_list = true;
    }
  }
  sql::Rows got;
  {
    std::optional<HeavyTurn> turn;
    if (long_list) turn.emplace(ctx);
    got = ex.Query(ctx, sql, args);
  }

  ListIds out;
  std::string scratch;
  size_t total = 0;
  for (const sql::Row& r : got) {
    const sql::Value& v = r.At(r.size() - 1);
    if (v.IsNull()) continue;
    const std::string_view text = textOf(v, scratch);
    if (!text.empty()) total += static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  }
  out.ids.assign(total, 0);
  for (const sql::Row& r : got) {
    const sql::Value& v = r.At(r.size() - 1);
    if (v.IsNull()) {
      out.head.push_back(r);
      continue;
    }
    eachPair(textOf(v, scratch), [&](uint64_t row, uint64_t id) {
      if (row == 0 || row > total || out.ids[row - 1] != 0 || id == 0) incomplete("row numbers out of place");
      out.ids[row - 1] = id;
    });
  }
  // A text cut short after a separator counts a pair that is not there.
  if (std::find(out.ids.begin(), out.ids.end(), 0) != out.ids.end()) incomplete("fewer ids than counted");
  return out;
}

ListIds TakeListIds(const orm::QueryBase& rows, std::string_view order, const ListHead& head) {
  orm::Cond select;
  select.sql = rows.SelectSql(select.args);
  return TakeListIds(rows.ctx(), rows.executor(), select, order, head);
}

}  // namespace tamrel::ucbase

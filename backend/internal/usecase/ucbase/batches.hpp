#pragma once
// Whole lists read as the rows of one moment, a batch at a time. One statement takes the
// ids of the list's rows in the list's order (with what the list opens with, such as the
// balances brought forward); the rows are then read by batches of those ids, in that
// order. A list of any length holds one batch and 8 bytes a row, and nothing of the
// database while its rows go on.
//
//   ucbase::ListIds listed = ucbase::TakeListIds(
//       orm::From<WorkLog>(ctx, db).Select("id, work_date").Where("project_id = ?", project_id),
//       "work_date desc, id desc");
//   ucbase::EachOfIds<WorkLog>(
//       ctx, listed.ids, 0,
//       [&](const std::vector<uint64_t>& ids) {
//         return orm::From<WorkLog>(ctx, db).Where("id IN ?", ids).Find();
//       },
//       [](const WorkLog& l) { return l.id; }, fn);
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {

// Batches of 500 rows hold about a MB (2,000 held a few, and every worker may be reading
// one at a time) and make a year of journal lines 400 statements (13 % slower than 100).
inline constexpr size_t kListBatchRows = 500;

// What a list opens with, read by the statement that takes its ids: a SELECT of
// `columns` columns.
struct ListHead {
  orm::Cond select;
  size_t columns = 0;  // 0: no head
};

struct ListIds {
  std::vector<uint64_t> ids;    // the list's rows, in the list's order
  std::vector<sql::Row> head;   // the head's rows; each has one more column (NULL) at its end
};

// The ids of the rows that `rows` selects (a SELECT with a column `id`, in any order),
// ordered by `order` (over the columns of `rows`), and the rows of `head`: one statement,
// so that both are of one moment on every back end (a write that commits meanwhile is
// wholly in them or not at all). No transaction is opened. The ids travel in texts of
// many ids each, some 15 to 20 bytes an id while they are read, where a result row each
// would take about 100; a statement that gives them incomplete throws.
ListIds TakeListIds(const Ctx& ctx, sql::Executor& ex, const orm::Cond& rows, std::string_view order,
                    const ListHead& head = {});
// The same for the rows that a query selects, on its executor.
ListIds TakeListIds(const orm::QueryBase& rows, std::string_view order, const ListHead& head = {});

namespace internal {

// `rows` (read by ids in any order) in the order of `ids`; an id without a row (deleted
// meanwhile) is left out.
template <typename T, typename IdOf>
std::vector<T> InIdOrder(const std::vector<uint64_t>& ids, std::vector<T> rows, IdOf& id_of) {
  std::vector<std::pair<uint64_t, size_t>> at;
  at.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) at.emplace_back(id_of(rows[i]), i);
  std::sort(at.begin(), at.end());
  std::vector<T> out;
  out.reserve(rows.size());
  for (uint64_t id : ids) {
    auto it = std::lower_bound(at.begin(), at.end(), std::pair<uint64_t, size_t>{id, 0});
    if (it == at.end() || it->first != id) continue;
    out.push_back(std::move(rows[it->second]));
  }
  return out;
}

}  // namespace internal

// Hands the rows of `ids` to `fn(batch)`, a batch of up to `batch_rows` ids at a time (0:
// kListBatchRows), in the order of `ids`: `read(part)` reads the rows of a part of the ids
// with a statement or a few, in any order, and `id_of(row)` gives a row's id. Each row
// is as it is when its batch is read; a row deleted meanwhile is left out. Between
// batches the request's checkpoint runs (it stops work whose client has gone, and gives
// way to requests that wait), while nothing of the database is held.
template <typename T, typename Read, typename IdOf, typename Fn>
void EachBatchOfIds(const Ctx& ctx, const std::vector<uint64_t>& ids, size_t batch_rows, Read&& read,
                    IdOf&& id_of, Fn&& fn) {
  if (batch_rows == 0) batch_rows = kListBatchRows;
  std::vector<uint64_t> part;
  for (size_t at = 0; at < ids.size(); at += batch_rows) {
    if (at > 0) ctx.Checkpoint();
    const size_t end = std::min(ids.size(), at + batch_rows);
    part.assign(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<T> batch = internal::InIdOrder(part, read(static_cast<const std::vector<uint64_t>&>(part)), id_of);
    if (!batch.empty()) fn(batch);
  }
}

// The same, handing on one row at a time.
template <typename T, typename Read, typename IdOf, typename Fn>
void EachOfIds(const Ctx& ctx, const std::vector<uint64_t>& ids, size_t batch_rows, Read&& read, IdOf&& id_of,
               Fn&& fn) {
  EachBatchOfIds<T>(ctx, ids, batch_rows, read, id_of, [&](std::vector<T>& batch) {
    for (T& row : batch) fn(row);
  });
}

}  // namespace tamrel::ucbase

#pragma once
// Whole lists read in batches along their order, so that a list of any length holds one
// batch and nothing of the database while its rows go on.
//
//   static const std::vector<ucbase::KeyColumn> kOrder = {{"work_date"}, {"id"}};
//   ucbase::EachInBatches<Row>(0, [&](const Row* last, size_t limit) {
//     auto q = orm::From<Row>(ctx, db).Where(...);
//     if (last != nullptr) q.Where(ucbase::AfterKey(kOrder, {last->work_date, last->id}));
//     return q.Order(ucbase::KeyOrder(kOrder)).Limit(limit).Find();
//   }, fn);
#include <cstddef>
#include <string>
#include <vector>

#include "platform/orm/query.hpp"
#include "platform/sql/value.hpp"

namespace tamrel::ucbase {

// Whole lists too long to hold at once (a year of journal lines), read in batches along
// their order. Each batch is one short statement for the rows after the last one handed
// out (a keyset: the order's key columns of that row, compared as the order sorts them),
// which has finished and given its connection back before any row of it goes on; so the
// caller's `fn` may wait (for a slow client) holding nothing of the database, and a list
// of any length holds one batch. A row written meanwhile shows if it sorts after the
// place reached, a row deleted meanwhile is left out once its batch is behind.
// Batches of 500 rows hold about a MB (2,000 held a few, and every worker may be reading
// one at a time) and make a year of journal lines 400 statements (13 % slower than 100).
inline constexpr size_t kListBatchRows = 500;

// One column of a list's order: its SQL text and direction.
struct KeyColumn {
  std::string column;
  bool desc = false;
};

// "k1 asc, k2 desc, ...": the order of the keys.
std::string KeyOrder(const std::vector<KeyColumn>& keys);

// The rows strictly after the one whose key values are `last` (one per key, bound as read),
// in the order of `keys`: "k1 >= ? AND (k1 > ? OR (k2 >= ? AND (k2 > ? OR ... kn > ?)))",
// with <= and < for descending keys. The leading bound of each key lets an index of the
// keys start at the place instead of filtering every row before it. The keys must not
// be NULL and must end with a unique one (the id), so that the order is total.
orm::Cond AfterKey(const std::vector<KeyColumn>& keys, const sql::Args& last);

// Hands each batch of a list to `fn(batch)`, in order: `read(last, limit)` gives up to
// `limit` rows after `last` (null: from the start) with one statement; a batch shorter
// than the limit is the last one. `fn` may change the rows it gets, but not their keys.
template <typename T, typename Read, typename Fn>
void EachBatch(size_t batch_rows, Read&& read, Fn&& fn) {
  if (batch_rows == 0) batch_rows = kListBatchRows;
  std::vector<T> batch = read(static_cast<const T*>(nullptr), batch_rows);
  while (true) {
    if (!batch.empty()) fn(batch);
    if (batch.size() < batch_rows) return;
    const T last = std::move(batch.back());
    batch.clear();
    batch = read(&last, batch_rows);
  }
}

// Hands each row of a list to `fn`, in order: `read(last, limit)` gives up to `limit`
// rows after `last` (null: from the start) with one statement; a batch shorter than the
// limit is the last one. `fn` may change the row it gets, but not its key.
template <typename T, typename Read, typename Fn>
void EachInBatches(size_t batch_rows, Read&& read, Fn&& fn) {
  EachBatch<T>(batch_rows, read, [&](std::vector<T>& batch) {
    for (T& row : batch) fn(row);
  });
}

}  // namespace tamrel::ucbase

#pragma once
// Ids for many rows written with multi-row statements inside the caller's transaction,
// where each row must know its own id when it is written.
//
//   std::vector<int64_t> ids = sql::ReserveIds(ctx, tx, "report_rows", "id", rows.size());
//   // PostgreSQL: insert the rows with these ids given, payloads and all.
//
//   if (sql::ConsecutiveInsertIds(ctx, tx)) {
//     uint64_t next = sql::NextAutoIncrement(ctx, tx, "report_rows");  // a guess to check
//   }
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/sql/db.hpp"

namespace tamrel::sql {

// `n` values of the sequence behind `table`.`id_column`, ascending, drawn with one
// statement, for rows that are then inserted with their ids given. PostgreSQL only: a
// sequence hands each value out once whichever session asks and never again, also when
// the drawing transaction rolls back. Empty on the other back ends and for n = 0.
std::vector<int64_t> ReserveIds(const Ctx& ctx, Executor& ex, std::string_view table,
                                std::string_view id_column, size_t n);

// True when every multi-row INSERT on this MySQL or MariaDB server numbers its rows
// consecutively (step 1) from the first id the server reports for it: InnoDB's
// auto-increment lock mode 0 or 1 takes the whole range of a simple INSERT at once,
// while mode 2 lets concurrent inserts interleave, and an auto_increment_increment
// other than 1 spaces the ids. False on the other back ends.
bool ConsecutiveInsertIds(const Ctx& ctx, Executor& ex);

// The id MySQL or MariaDB is about to give the next row inserted into `table` (of the
// connection's database), as the server reports it; 0 when it reports none and on the
// other back ends. A guess only: another session may insert first, and MySQL 8 may
// report a cached value.
uint64_t NextAutoIncrement(const Ctx& ctx, Executor& ex, std::string_view table);

}  // namespace tamrel::sql

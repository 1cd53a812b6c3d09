// The record mapper against the sqlite3 C API doing the same work in the same run:
// insert 100,000 rows in batches of 200 inside one transaction, then read them back
// page by page (200 rows a page, ordered by id) into records.
//
//   cmake --build build --target bench_orm && build/backend/bench/bench_orm
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "platform/orm/query.hpp"

namespace tamrel {
namespace {

// Times storing and paging the same rows through the record mapper and through the C API. Each
// iteration starts from an empty file and fresh rows from MakeRow, creates the table from
// Row::Schema, and then inserts everything in one transaction. With page_through set it also reads
// the table back until a page comes up empty, and the number of rows seen must equal kRows.
// Building the rows, opening the file and deleting it stay outside the timing.
constexpr int kRows = 100000;
// Serves as both insert batch and page size. kRows must be a multiple of it, since the raw insert
// always binds a full batch; here that makes 500 batches.
constexpr int kBatch = 200;

struct Row {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string code;
  std::string name;
  std::string status;
  int qty = 0;
  orm::Decimal amount;
  orm::Time created_at;
  orm::Time updated_at;

  // Built once, on the first call. Both benchmarks create their table from it, so a column added
  // here must also go into the raw INSERT, its bindings and the SELECT.
  static const orm::Table<Row>& Schema() {
    // clang-format off
    static const auto t = orm::Table<Row>("bench_rows")
                              .Id(&Row::id)
                              .Col("org_id", &Row::org_id)
                              .Col("code", &Row::code)
                              .Col("name", &Row::name)
                              .Col("status", &Row::status).Default("'draft'")
                              .Col("qty", &Row::qty)
                              .Col("amount", &Row::amount)
                              .Timestamps(&Row::created_at, &Row::updated_at);
    // clang-format on
    return t;
  }
};

// Depends on i alone, so both sides store equal data. For i = 10 the organisation is 10 % 7 + 1 =
// 4, the quantity 10 and the scaled amount 10 * 37 + 5 = 375, which is 3.75.
Row MakeRow(int i) {
  Row r;
  r.org_id = static_cast<uint64_t>(i % 7 + 1);
  r.code = "DJ-2025-" + std::to_string(i);
  r.name = "研发材料 " + std::to_string(i);
  r.status = "draft";
  r.qty = i % 1000;
  r.amount = orm::Decimal::FromScaled(i * 37 + 5, 2);
  return r;
}

using bench::Remove;
using bench::TempPath;

void BM_Mapper(benchmark::State& state, bool page_through) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = TempPath("orm");
    Remove(path);
    auto db = sql::DB::Open("sqlite", path);
    Ctx ctx;
    db->Exec(ctx, Row::Schema().CreateTableSql(db->dialect()));
    std::vector<Row> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) rows.push_back(MakeRow(i));
    state.ResumeTiming();

    db->Transaction(ctx, [&](sql::Tx& tx) { orm::CreateBatch(ctx, tx, rows, kBatch); });
    // Without paging the count starts at its target, so the loop below is skipped and the final
    // check passes.
    int64_t seen = page_through ? 0 : kRows;
    // Ends only at an empty page: after 500 full pages, one more query at offset 100,000 finds
    // nothing, and that query is timed too.
    for (int64_t offset = 0; page_through; offset += kBatch) {
      auto page = orm::From<Row>(ctx, *db).Order("id").Offset(offset).Limit(kBatch).Find();
      if (page.empty()) break;
      seen += static_cast<int64_t>(page.size());
      benchmark::DoNotOptimize(page.back().amount);
    }
    if (seen != kRows) state.SkipWithError("rows lost");

    state.PauseTiming();
    // The connection is closed before its file is deleted.
    db.reset();
    Remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once. The amount is passed as a temporary string
// that is gone before the statement is stepped.
void BindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// The same work written by hand on the C API: one prepared multi-row INSERT, values
// bound one by one (decimals and times as text, as the mapper stores them), and pages
// read into the same records.
void BM_RawSqlite(benchmark::State& state, bool page_through) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = TempPath("raw");
    Remove(path);
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.c_str(), &db), db);
    Check(sqlite3_exec(db, Row::Schema().CreateTableSql(sql::Dialect::Sqlite()).c_str(), nullptr,
                       nullptr, nullptr),
          db);
    std::vector<Row> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) rows.push_back(MakeRow(i));
    state.ResumeTiming();

    std::string insert =
        "INSERT INTO bench_rows (org_id, code, name, status, qty, amount, created_at, updated_at) "
        "VALUES ";
    // One group of eight placeholders per row, 1,600 parameters in all; a larger kBatch must still
    // fit SQLite's limit on parameters.
    for (int i = 0; i < kBatch; ++i) insert += i ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)";
    sqlite3_stmt* ins = nullptr;
    Check(sqlite3_prepare_v2(db, insert.c_str(), -1, &ins, nullptr), db);
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    const orm::Time now = orm::Now();
    for (int start = 0; start < kRows; start += kBatch) {
      for (int k = 0; k < kBatch; ++k) {
        Row& r = rows[start + k];
        r.created_at = r.updated_at = now;
        // Parameters count from 1, so row k owns p + 1 to p + 8: row 0 has 1 to 8 and row 199 has
        // 1593 to 1600.
        int p = k * 8;
        sqlite3_bind_int64(ins, p + 1, static_cast<int64_t>(*r.org_id));
        BindText(ins, p + 2, r.code);
        BindText(ins, p + 3, r.name);
        BindText(ins, p + 4, r.status);
        sqlite3_bind_int64(ins, p + 5, r.qty);
        BindText(ins, p + 6, r.amount.ToString());
        std::string t = sql::FormatTime(r.created_at, sql::LocalOffset(r.created_at));
        BindText(ins, p + 7, t);
        BindText(ins, p + 8, t);
      }
      Check(sqlite3_step(ins), db);
      int64_t last = sqlite3_last_insert_rowid(db);
      // Works the ids back from the last one, as the rows of a batch get consecutive ids in this
      // fresh table. After the second batch last is 400, so k = 0 gets 400 - 200 + 1 = 201 and k =
      // 199 gets 400.
      for (int k = 0; k < kBatch; ++k)
        rows[start + k].id = static_cast<uint64_t>(last - kBatch + 1 + k);
      sqlite3_reset(ins);
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_finalize(ins);

    sqlite3_stmt* sel = nullptr;
    Check(sqlite3_prepare_v2(
              db,
              "SELECT id, org_id, code, name, status, qty, amount, created_at, updated_at "
              "FROM bench_rows ORDER BY id LIMIT ? OFFSET ?",
              -1, &sel, nullptr),
          db);
    int64_t seen = page_through ? 0 : kRows;
    auto text = [&](int c) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(sel, c)),
                         sqlite3_column_bytes(sel, c));
    };
    for (int64_t offset = 0; page_through; offset += kBatch) {
      sqlite3_bind_int64(sel, 1, kBatch);
      sqlite3_bind_int64(sel, 2, offset);
      std::vector<Row> page;
      while (sqlite3_step(sel) == SQLITE_ROW) {
        Row r;
        r.id = static_cast<uint64_t>(sqlite3_column_int64(sel, 0));
        // The type is checked first because a NULL would read as 0 and no longer be an absent
        // organisation.
        if (sqlite3_column_type(sel, 1) != SQLITE_NULL)
          r.org_id = static_cast<uint64_t>(sqlite3_column_int64(sel, 1));
        r.code = text(2);
        r.name = text(3);
        r.status = text(4);
        r.qty = sqlite3_column_int(sel, 5);
        // SQLite may turn the bound text into a number, depending on the column's affinity. A
        // floating value is converted directly, while an integer or text is parsed from its text
        // form.
        if (sqlite3_column_type(sel, 6) == SQLITE_FLOAT) {
          r.amount = orm::Decimal::FromDouble(sqlite3_column_double(sel, 6));
        } else {
          r.amount = orm::Decimal::Parse(text(6));
        }
        r.created_at = *sql::ParseTime(text(7));
        r.updated_at = *sql::ParseTime(text(8));
        page.push_back(std::move(r));
      }
      sqlite3_reset(sel);
      if (page.empty()) break;
      seen += static_cast<int64_t>(page.size());
      benchmark::DoNotOptimize(page.back().amount);
    }
    sqlite3_finalize(sel);
    if (seen != kRows) state.SkipWithError("rows lost");

    state.PauseTiming();
    sqlite3_close(db);
    Remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The iteration count is fixed because each one also carries the untimed cost of building 100,000
// rows and a new file.
BENCHMARK_CAPTURE(BM_RawSqlite, insert_and_page, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Mapper, insert_and_page, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RawSqlite, insert_only, false)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Mapper, insert_only, false)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();

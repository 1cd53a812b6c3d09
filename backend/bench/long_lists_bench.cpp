// Statements with a list of more than 30,000 values on the three back ends, each read
// against the same work done by statements with lists short enough to be bound value by
// value:
//  - delete: "DELETE FROM bench_long_lists WHERE org_id = ? AND record_type = ? AND
//    id IN ?" with 40,000 ids (every other id of the table: half of them exist) on a
//    table of 3,000 and of 75,000 rows, in a transaction rolled back outside the timing;
//    the reference deletes the same rows with two statements of 20,000 ids each;
//  - ledger rewrite: the second GenerateRDAux of a project with some 32,000 voucher lines
//    (its stored rows' ids go in one list to delete their sources); the reference is the
//    first generation just before it, which writes the same rows and deletes none.
// SQLite always; PostgreSQL and MariaDB when TAMREL_TEST_PG_DSN / TAMREL_TEST_MYSQL_DSN
// name the servers of scripts/db-servers.
//
//   eval "$(scripts/db-servers start build)"
//   cmake --build build --target bench_long_lists && build/backend/bench/bench_long_lists
//   scripts/db-servers stop build
//
// TAMREL_BENCH_DELETE_ROWS (say "3000") keeps only the delete tables of those sizes: a
// statement that reads the list again for every row of the table takes its time per row.
// Everything in the servers' databases is dropped first: point them at throwaway
// servers only.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "bench/bench_servers.hpp"
#include "bench/scaledata/scale_data.hpp"
#include "internal/logger/logger.hpp"
#include "internal/usecase/reporting/rd_aux.hpp"

namespace tamrel {
namespace {

const std::string kYear = std::to_string(scaledata::kYear);
constexpr int kListIds = 40000;
// Journal lines of the one project: about 32,000 ledger rows (voucher lines) come of them
// (the "rows" counter).
constexpr int kJournalLines = 47500;

struct Backend {
  std::string name;
  std::unique_ptr<sql::DB> db;
  uint64_t org = 0;
  uint64_t user = 0;
  uint64_t project = 0;
};

std::string DeleteTable(int rows) { return fmt::format("bench_long_lists_{}", rows); }

// A table shaped like the attendance records: id, organisation, record type.
void MakeDeleteTable(sql::DB& db, int rows) {
  const Ctx ctx = Ctx::Background();
  const std::string t = DeleteTable(rows);
  db.Exec(ctx, "DROP TABLE IF EXISTS " + t);
  switch (db.dialect().kind()) {
    case sql::Dialect::Kind::kSqlite:
      db.Exec(ctx, "CREATE TABLE " + t +
                       " (id INTEGER PRIMARY KEY AUTOINCREMENT, org_id BIGINT NOT NULL, record_type TEXT NOT NULL, "
                       "qty BIGINT NOT NULL)");
      break;
    case sql::Dialect::Kind::kMysql:
      db.Exec(ctx, "CREATE TABLE " + t +
                       " (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, org_id BIGINT UNSIGNED NOT NULL, "
                       "record_type VARCHAR(32) NOT NULL, qty BIGINT NOT NULL) DEFAULT CHARSET=utf8mb4");
      break;
    case sql::Dialect::Kind::kPostgres:
      db.Exec(ctx, "CREATE TABLE " + t +
                       " (id BIGSERIAL PRIMARY KEY, org_id BIGINT NOT NULL, record_type TEXT NOT NULL, qty BIGINT NOT NULL)");
      break;
  }
  db.Exec(ctx, "CREATE INDEX " + t + "_org ON " + t + " (org_id)");
  std::vector<std::vector<sql::Value>> values;
  values.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    values.push_back({sql::Value(int64_t{1}), sql::Value(std::string(i % 10 == 9 ? "salary" : "attendance")),
                      sql::Value(int64_t{i})});
  }
  db.Transaction(ctx, [&](sql::Tx& tx) {
    tx.InsertBatch(ctx, t, {"org_id", "record_type", "qty"}, values, {.batch_size = 1000, .id_column = ""});
  });
  if (db.dialect().kind() == sql::Dialect::Kind::kMysql) db.Exec(ctx, "ANALYZE TABLE " + t);
  if (db.dialect().kind() == sql::Dialect::Kind::kPostgres) db.Exec(ctx, "ANALYZE " + t);
}

std::unique_ptr<Backend> Make(const std::string& name, const std::string& driver, const std::string& dsn,
                              const std::vector<int>& delete_rows) {
  auto b = std::make_unique<Backend>();
  b->name = name;
  b->db = sql::DB::Open(driver, dsn);
  if (driver != "sqlite") bench::DropEverything(*b->db);
  const Ctx ctx = Ctx::Background();
  scaledata::PrepareSchema(ctx, *b->db);
  // One project whose journal of the year makes some 32,000 ledger rows, next to little else.
  scaledata::Options opts;
  opts.sizes.members = 20;
  opts.sizes.user_members = 2;
  opts.sizes.projects = 1;
  opts.sizes.p1_people = 2;
  opts.sizes.p1_logs = 10;
  opts.sizes.logs_per_project = 2;
  opts.sizes.attendance_days = 5;
  opts.sizes.journal_lines = kJournalLines;
  opts.sizes.materials = 10;
  opts.sizes.material_lines = 20;
  opts.sizes.reports = 1;
  opts.sizes.attachments = 1;
  opts.password = "bench-password";
  opts.upload_dir = bench::UploadDir("long-lists");
  const scaledata::Summary sum = scaledata::MakeScaleData(ctx, *b->db, opts);
  b->org = sum.org_id;
  b->project = sum.p1_id;
  b->user = b->db->QueryRow(ctx, "SELECT id FROM users WHERE account = ?", {"admin"})->Uint64(0);
  for (int rows : delete_rows) MakeDeleteTable(*b->db, rows);
  std::cerr << fmt::format("{}: data in {:.1f} s\n", name, sum.seconds);
  return b;
}

std::vector<int64_t> EveryOtherId() {
  std::vector<int64_t> ids(kListIds);
  for (int i = 0; i < kListIds; ++i) ids[static_cast<size_t>(i)] = 2 * i + 1;
  return ids;
}

void RunDelete(benchmark::State& state, Backend* b, int rows, bool split) {
  const Ctx ctx = Ctx::Background();
  const std::string sql = "DELETE FROM " + DeleteTable(rows) + " WHERE org_id = ? AND record_type = ? AND id IN ?";
  const std::vector<int64_t> ids = EveryOtherId();
  const std::vector<int64_t> first(ids.begin(), ids.begin() + kListIds / 2), second(ids.begin() + kListIds / 2, ids.end());
  int64_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sql::Tx tx = b->db->Begin(ctx);
    state.ResumeTiming();
    if (split) {
      deleted = tx.Exec(ctx, sql, {1, "attendance", first}).rows_affected;
      deleted += tx.Exec(ctx, sql, {1, "attendance", second}).rows_affected;
    } else {
      deleted = tx.Exec(ctx, sql, {1, "attendance", ids}).rows_affected;
    }
    state.PauseTiming();
    tx.Rollback(ctx);
    state.ResumeTiming();
  }
  state.counters["deleted"] = static_cast<double>(deleted);
}

reporting::RDAuxGenerateResult Ledger(Backend& b, reporting::UseCase& uc) {
  return reporting::GenerateRDAux(uc, Ctx::Background(), b.user, b.org, b.project, kYear, std::nullopt, "");
}

int64_t StoredRows(Backend& b) {
  return b.db->QueryRow(Ctx::Background(), "SELECT COUNT(*) FROM aggregate_report_rows")->Int64(0);
}

// One iteration: the first generation (outside the timing, its wall time the counter
// "first_ms") and then the timed second one. Nothing is deleted afterwards (the next run
// drops everything): on the old form the delete of the sources is what takes minutes.
void LedgerRewrite(benchmark::State& state, Backend* b) {
  reporting::UseCase uc(*b->db);
  for (auto _ : state) {
    state.PauseTiming();
    const auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Ledger(*b, uc));
    state.counters["first_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Ledger(*b, uc));
  }
  state.counters["rows"] = static_cast<double>(StoredRows(*b));
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  using namespace tamrel;
  logger::SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  std::vector<int> delete_rows{3000, 75000};
  if (const char* only = std::getenv("TAMREL_BENCH_DELETE_ROWS"); only != nullptr && *only != '\0') {
    delete_rows.clear();
    std::stringstream in(only);
    for (int n; in >> n;) delete_rows.push_back(n);
  }
  const std::string sqlite_path = bench::TempPath("long-lists");
  bench::Remove(sqlite_path);
  auto backends = bench::OpenBackends<Backend>(
      sqlite_path, [&](const std::string& name, const std::string& driver, const std::string& dsn) {
        return Make(name, driver, dsn, delete_rows);
      });
  for (auto& b : backends) {
    Backend* backend = b.get();
    for (int rows : delete_rows) {
      for (bool split : {true, false}) {
        const std::string name = fmt::format("delete_{}/{}/{}", rows, b->name, split ? "two_short_lists" : "one_long_list");
        benchmark::RegisterBenchmark(name.c_str(), [backend, rows, split](benchmark::State& s) {
          RunDelete(s, backend, rows, split);
        })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
      }
    }
    benchmark::RegisterBenchmark(("ledger_rewrite/" + b->name).c_str(),
                                 [backend](benchmark::State& s) { LedgerRewrite(s, backend); })
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  backends.clear();
  bench::Remove(sqlite_path);
  std::error_code ec;
  std::filesystem::remove_all(bench::UploadDir("long-lists"), ec);
  return 0;
}

// The journal reports on the three back ends in one run: the reduced scale data (200,000
// journal lines of 50 projects) is made in a SQLite file and, when their DSNs are set, in
// the PostgreSQL and MariaDB servers that scripts/db-servers starts; then on each:
//  - ledgers, first run: GenerateRDAux for all projects of the year (50 ledgers, one row
//    per voucher line, one row source per journal line), the ledgers deleted again
//    outside the timing;
//  - ledgers, rewrite: the same run over the stored ledgers, rewritten in place;
//  - summary: GenerateRDAuxSummary of the year, deleted outside the timing.
// SQLite is the reference: each server's time is read as a ratio to it.
//
//   eval "$(scripts/db-servers start build)"
//   cmake --build build --target bench_report_servers && build/backend/bench/bench_report_servers
//   scripts/db-servers stop build
//
// Everything in the servers' databases (TAMREL_TEST_PG_DSN, TAMREL_TEST_MYSQL_DSN) is
// dropped first: point them at throwaway servers only.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_files.hpp"
#include "bench/bench_servers.hpp"
#include "bench/scaledata/scale_data.hpp"
#include "internal/logger/logger.hpp"
#include "internal/usecase/reporting/rd_aux.hpp"

namespace tamrel {
namespace {

const std::string kYear = std::to_string(scaledata::kYear);

struct Backend {
  std::string name;
  std::unique_ptr<sql::DB> db;
  uint64_t org = 0;
  uint64_t user = 0;
};

std::unique_ptr<Backend> Make(const std::string& name, const std::string& driver,
                              const std::string& dsn) {
  auto b = std::make_unique<Backend>();
  b->name = name;
  b->db = sql::DB::Open(driver, dsn);
  if (driver != "sqlite") bench::DropEverything(*b->db);
  const Ctx ctx = Ctx::Background();
  scaledata::PrepareSchema(ctx, *b->db);
  scaledata::Options opts;
  opts.sizes = scaledata::Sizes::Reduced();
  opts.password = "bench-password";
  opts.upload_dir = bench::UploadDir("report-servers");
  const scaledata::Summary sum = scaledata::MakeScaleData(ctx, *b->db, opts);
  b->org = sum.org_id;
  b->user = b->db->QueryRow(ctx, "SELECT id FROM users WHERE account = ?", {"admin"})->Uint64(0);
  std::cerr << fmt::format("{}: scale data in {:.1f} s\n", name, sum.seconds);
  return b;
}

void DeleteLedgers(Backend& b, reporting::UseCase& uc, const reporting::RDAuxGenerateResult& r) {
  const Ctx ctx = Ctx::Background();
  for (const auto& h : r.reports) uc.DeleteReport(ctx, b.org, b.user, h.id);
}

reporting::RDAuxGenerateResult Ledgers(Backend& b, reporting::UseCase& uc) {
  return reporting::GenerateRDAux(uc, Ctx::Background(), b.user, b.org, std::nullopt, kYear,
                                  std::nullopt, "");
}

void BM_LedgersFirstRun(benchmark::State& state, Backend* b) {
  reporting::UseCase uc(*b->db);
  size_t ledgers = 0;
  for (auto _ : state) {
    auto r = Ledgers(*b, uc);
    state.PauseTiming();
    ledgers = r.reports.size();
    DeleteLedgers(*b, uc, r);
    state.ResumeTiming();
  }
  state.counters["ledgers"] = static_cast<double>(ledgers);
}

void BM_LedgersRewrite(benchmark::State& state, Backend* b) {
  reporting::UseCase uc(*b->db);
  auto first = Ledgers(*b, uc);
  for (auto _ : state) benchmark::DoNotOptimize(Ledgers(*b, uc));
  DeleteLedgers(*b, uc, first);
}

void BM_Summary(benchmark::State& state, Backend* b) {
  reporting::UseCase uc(*b->db);
  const Ctx ctx = Ctx::Background();
  for (auto _ : state) {
    auto d = reporting::GenerateRDAuxSummary(uc, ctx, b->user, b->org, kYear);
    state.PauseTiming();
    uc.DeleteReport(ctx, b->org, b->user, d.report.id);
    state.ResumeTiming();
  }
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  using namespace tamrel;
  logger::SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  const std::string sqlite_path = bench::TempPath("report-servers");
  bench::Remove(sqlite_path);
  auto backends = bench::OpenBackends<Backend>(sqlite_path, Make);
  // Interleaved by generator, so that each server's figure sits next to SQLite's.
  for (const auto& [what, fn] :
       {std::pair{"ledgers_first_run", &BM_LedgersFirstRun},
        std::pair{"ledgers_rewrite", &BM_LedgersRewrite}, std::pair{"summary", &BM_Summary}}) {
    for (auto& b : backends) {
      const std::string name = fmt::format("{}/{}", what, b->name);
      Backend* backend = b.get();
      benchmark::RegisterBenchmark(name.c_str(),
                                   [fn, backend](benchmark::State& s) { fn(s, backend); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(2);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  backends.clear();
  bench::Remove(sqlite_path);
  std::error_code ec;
  std::filesystem::remove_all(bench::UploadDir("report-servers"), ec);
  return 0;
}

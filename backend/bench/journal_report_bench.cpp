// The journal reports against a reference measured in the same run, on one SQLite file
// with the standard R&D subject tree, 50 projects and 200,000 journal lines of 2025
// spread over every category of both expense types:
//  (a) the auxiliary summary (generated and stored, one row source per line);
//  (b) the auxiliary ledgers, a first run that numbers new ledgers and a second that
//      rewrites them in place (one row source per line each);
// each against one raw sqlite3 scan of those lines.
//
//   cmake --build build --target bench_journal_reports && build/backend/bench/bench_journal_reports
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/reporting/budget_reports.hpp"
#include "internal/usecase/reporting/rd_aux.hpp"
#include "internal/usecase/reporting/rd_expense.hpp"
#include "platform/orm/query.hpp"

namespace tamrel {
namespace {

// Times report generation on a shared SQLite file against hand-written sqlite3 work on the same
// rows. F() builds the file on first use and the benchmarks then borrow it. For a floor, a
// generator runs once untimed, its stored rows are copied and deleted, and the loop times a scan
// of the journal plus a raw insert of that copy. Because the tables are shared, a benchmark that
// stores reports removes them again outside the timing; the source counters and the first-run
// ledger figures depend on that.
constexpr uint64_t kOrg = 1;
constexpr int kProjects = 50, kLines = 200000;

struct Fixture {
  std::string path = bench::TempPath("journal-reports");
  std::unique_ptr<sql::DB> db;
  uint64_t user = 0;
  uint64_t project = 0;  // the first project, granted to the user

  Fixture() {
    // The sink drops every message, so writing log text adds nothing to the timings.
    logger::SetSink([](std::string_view) {});
    // A file left by a run that ended early would bring old rows and shifted ids, so it goes
    // before the open.
    bench::Remove(path);
    db = sql::DB::Open("sqlite", path);
    Ctx ctx;
    database::AutoMigrate(ctx, *db);
    // The rows below and the reports name the organisation by kOrg, not by o.id, so this has to be
    // the first organisation of the new file, with id 1.
    model::Organization o;
    o.code = "O-1";
    o.name = "基准公司";
    orm::Create(ctx, *db, o);
    model::User u;
    u.code = "U-1";
    u.account = "bench";
    u.name = "基准";
    orm::Create(ctx, *db, u);
    user = u.id;
    std::vector<std::string> leaves;
    // One transaction holds the whole load; committing each of the 200,000 lines by itself would
    // make the set-up far slower.
    db->Transaction(ctx, [&](sql::Tx& tx) {
      // Gives back the new id because children store it as parent_id, so a parent must be created
      // before its children.
      auto subject = [&](const std::string& code, const std::string& name, std::optional<uint64_t> parent) {
        model::AccountSubject s;
        s.org_id = kOrg;
        s.code = code;
        s.name = name;
        s.parent_id = parent;
        orm::Create(ctx, tx, s);
        return s.id;
      };
      const uint64_t root = subject("4301", "研发支出", std::nullopt);
      const char* names[] = {"人员人工费用", "直接投入费用", "折旧费用", "无形资产摊销",
                             "新产品设计费等", "其他相关费用", "委托境内机构或个人", "委托境外机构"};
      // Two branches with eight leaves each give 16 leaf codes: "430101" with i = 0 becomes
      // "43010101", and the last is "43010208". Only leaves go into the list, so no journal line
      // is booked on the root or a branch.
      for (const auto& [code, name] : {std::pair{"430101", "资本化支出"}, std::pair{"430102", "费用化支出"}}) {
        const uint64_t branch = subject(code, name, root);
        for (int i = 0; i < 8; ++i) {
          const std::string leaf = fmt::format("{}{:02d}", code, i + 1);
          subject(leaf, names[i], branch);
          leaves.push_back(leaf);
        }
      }
      std::vector<uint64_t> projects;
      for (int p = 0; p < kProjects; ++p) {
        model::Project pr;
        pr.code = fmt::format("P-{:02d}", p);
        pr.name = fmt::format("项目{:02d}", p);
        pr.org_id = kOrg;
        orm::Create(ctx, tx, pr);
        projects.push_back(pr.id);
      }
      project = projects.front();
      // Only the first project gets a grant; it is also the one that the budget and cost compares
      // ask for.
      model::UserProjectPermission grant;
      grant.user_id = user;
      grant.project_id = project;
      grant.authorized = true;
      orm::Create(ctx, tx, grant);
      std::vector<model::JournalEntry> lines(kLines);
      for (int i = 0; i < kLines; ++i) {
        model::JournalEntry& e = lines[i];
        e.org_id = kOrg;
        e.project_id = projects[i % kProjects];
        e.account_code = leaves[(i / kProjects) % leaves.size()];
        // Days stop at 28, so the date is valid in every month: i = 200 gives month 9 and day 5,
        // "2025-09-05".
        e.entry_date = fmt::format("2025-{:02d}-{:02d}", i % 12 + 1, i % 28 + 1);
        e.voucher_no = fmt::format("记-{:06d}", i / 2);  // two accounts per voucher line
        e.summary = "研发支出";
        // The unscaled amounts run from 10000 to 19972 and start again at i = 9973; no credit is
        // set.
        e.debit = decimal::Decimal::FromScaled(10000 + i % 9973, 2);
      }
      orm::CreateBatch(ctx, tx, lines);
    });
  }
  ~Fixture() { bench::Remove(path); }
};

// The static is built by the first caller, which calls it ahead of its timing loop, so the load is
// never measured. It lives until the process exits, when the destructor removes the file.
Fixture& F() {
  static Fixture f;
  return f;
}

// With the fixture's data the filters on project, year and "4301" let all 200,000 lines through.
// The one parameter is the organisation.
constexpr const char* kJournalScan =
    "SELECT j.id, j.project_id, p.code, p.name, p.status, j.account_code, "
    "j.entry_date, j.voucher_no, j.summary, j.debit, j.credit FROM journal_entries j "
    "LEFT JOIN projects p ON p.id = j.project_id WHERE j.org_id = ? AND "
    "j.project_id IS NOT NULL AND j.entry_date LIKE '2025%' AND j.account_code LIKE '4301%'";

// The lines the generators read, every column read as text; gives the rows read.
int64_t ScanJournalLines(sqlite3* db, sqlite3_stmt* st) {
  // The statement is used again in each iteration, and SQLite refuses to bind to a statement that
  // has been stepped and not reset.
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, kOrg);
  int64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // DoNotOptimize keeps the compiler from dropping column reads whose values nobody uses.
    for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(bench::ColumnText(st, c));
    ++rows;
  }
  // The loop ends on SQLITE_DONE or on an error, so the last code is checked; otherwise a scan
  // that broke off would count as a full one.
  bench::Check(rc, db);
  return rows;
}

// The first reference: the scan alone.
void BM_RawScanJournalLines(benchmark::State& state) {
  // F() has to come before OpenRaw, since it creates and fills the file that the raw connection
  // opens.
  Fixture& f = F();
  sqlite3* db = bench::OpenRaw(f.path);
  sqlite3_stmt* st = nullptr;
  bench::Check(sqlite3_prepare_v2(db, kJournalScan, -1, &st, nullptr), db);
  int64_t rows = 0;
  for (auto _ : state) rows = ScanJournalLines(db, st);
  state.counters["rows"] = static_cast<double>(rows);
  // The statement is finalized first, because sqlite3_close fails with SQLITE_BUSY while one is
  // still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The floor: the scan plus a raw insert of what the generator stores.
void JournalFloor(benchmark::State& state, const bench::StoreCopy& copy) {
  Fixture& f = F();
  sqlite3* db = bench::OpenRaw(f.path);
  sqlite3_stmt* st = nullptr;
  bench::Check(sqlite3_prepare_v2(db, kJournalScan, -1, &st, nullptr), db);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ScanJournalLines(db, st));
    const std::vector<int64_t> ids = copy.Insert(db);
    // Removing the inserted rows is not part of the floor, but it must happen in each iteration so
    // that the next insert meets tables of the same size.
    state.PauseTiming();
    bench::StoreCopy::Remove(db, ids);
    state.ResumeTiming();
  }
  // Here "rows" counts the report rows in the copy, while in the raw scan it counts journal lines
  // read.
  state.counters["rows"] = static_cast<double>(copy.rows());
  state.counters["sources"] = static_cast<double>(copy.sources());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// What one generation stores, captured from a run of the generator.
const bench::StoreCopy& Captured(bool ledgers) {
  // Generates, copies the stored rows through a raw connection, then deletes the reports through
  // the use case. The copy must be taken before the delete, and the delete must follow so that
  // later benchmarks start without these reports.
  static const auto capture = [](bool l) {
    Fixture& f = F();
    reporting::UseCase uc(*f.db);
    Ctx ctx;
    std::vector<int64_t> ids;
    if (l) {
      auto r = reporting::GenerateRDAux(uc, ctx, f.user, kOrg, std::nullopt, "2025", std::nullopt, "");
      for (const auto& h : r.reports) ids.push_back(static_cast<int64_t>(h.id));
    } else {
      ids.push_back(static_cast<int64_t>(reporting::GenerateRDAuxSummary(uc, ctx, f.user, kOrg, "2025").report.id));
    }
    sqlite3* db = bench::OpenRaw(f.path);
    bench::StoreCopy c = bench::StoreCopy::Capture(db, ids);
    sqlite3_close(db);
    for (int64_t id : ids) uc.DeleteReport(ctx, kOrg, f.user, static_cast<uint64_t>(id));
    return c;
  };
  // The first call fills both copies, whichever one it asks for, and later calls reuse them. The
  // summary is deleted before the ledgers are generated.
  static const bench::StoreCopy summary = capture(false), ledger = capture(true);
  return ledgers ? ledger : summary;
}

// Captured is evaluated as an argument, before JournalFloor starts, so its generator runs stay out
// of the timing.
void BM_FloorSummary(benchmark::State& state) { JournalFloor(state, Captured(false)); }
void BM_FloorLedgers(benchmark::State& state) { JournalFloor(state, Captured(true)); }

// Counts the whole source table, not one report's share, so it gives the size of one generation
// only if no other report is stored at that moment.
int64_t Sources(const Ctx& ctx, Fixture& f) {
  return orm::From<model::AggregateReportRowSource>(ctx, *f.db).Count();
}

void BM_RDAuxSummary(benchmark::State& state) {
  Fixture& f = F();
  reporting::UseCase uc(*f.db);
  Ctx ctx;
  int64_t sources = 0;
  for (auto _ : state) {
    auto d = reporting::GenerateRDAuxSummary(uc, ctx, f.user, kOrg, "2025");
    state.PauseTiming();
    // Counted before the delete, which would take the sources away, and while the timer is paused.
    sources = Sources(ctx, f);
    uc.DeleteReport(ctx, kOrg, f.user, d.report.id);
    state.ResumeTiming();
  }
  state.counters["sources"] = static_cast<double>(sources);
}

void DeleteLedgers(const Ctx& ctx, Fixture& f, reporting::UseCase& uc, const reporting::RDAuxGenerateResult& r) {
  for (const auto& h : r.reports) uc.DeleteReport(ctx, kOrg, f.user, h.id);
}

// Deletes the ledgers after each timed run; if they stayed, the next iteration would measure a
// rewrite instead of a first run.
void BM_RDAuxLedgerFirstRun(benchmark::State& state) {
  Fixture& f = F();
  reporting::UseCase uc(*f.db);
  Ctx ctx;
  int64_t sources = 0, ledgers = 0;
  for (auto _ : state) {
    auto r = reporting::GenerateRDAux(uc, ctx, f.user, kOrg, std::nullopt, "2025", std::nullopt, "");
    state.PauseTiming();
    sources = Sources(ctx, f);
    ledgers = static_cast<int64_t>(r.reports.size());
    DeleteLedgers(ctx, f, uc, r);
    state.ResumeTiming();
  }
  state.counters["sources"] = static_cast<double>(sources);
  state.counters["ledgers"] = static_cast<double>(ledgers);
}

void BM_RDAuxLedgerRewrite(benchmark::State& state) {
  Fixture& f = F();
  reporting::UseCase uc(*f.db);
  Ctx ctx;
  // This untimed run creates the ledgers, so that even the first timed iteration finds them in
  // place.
  auto first = reporting::GenerateRDAux(uc, ctx, f.user, kOrg, std::nullopt, "2025", std::nullopt, "");
  int64_t sources = 0;
  for (auto _ : state) {
    auto r = reporting::GenerateRDAux(uc, ctx, f.user, kOrg, std::nullopt, "2025", std::nullopt, "");
    benchmark::DoNotOptimize(r.target_id);
  }
  // Taken after the last rewrite: a count above that of the first-run benchmark would mean that
  // rewriting adds sources instead of replacing them.
  sources = Sources(ctx, f);
  state.counters["sources"] = static_cast<double>(sources);
  // The ids of the first run serve for the delete, which relies on the rewrites keeping those
  // report ids.
  DeleteLedgers(ctx, f, uc, first);
}

// The expense reports: one stored report each against the raw scan of the journal
// columns they read plus a raw insert of what they store.
using ExpenseGeneration = uint64_t (*)(reporting::UseCase&, const Ctx&, uint64_t user);
// This and the next three functions give the generators one signature, so that ExpenseFloor and
// ExpenseReport can take any of them as a pointer. They return the report id because the caller
// needs it for the delete.
uint64_t MonthlyExpenseLedger(reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateRDMonthlyExpenseLedger(uc, ctx, user, kOrg, "2025-12").id;
}
uint64_t AnnualExpenseSummary(reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateRDAnnualExpenseSummary(uc, ctx, user, kOrg, "2025").id;
}
// The project compares: one project's 4,000 lines.
uint64_t BudgetCompare(reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateBudgetCompare(uc, ctx, user, kOrg, F().project).id;
}
uint64_t CostCompare(reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateCostCompare(uc, ctx, user, kOrg, F().project).id;
}
// The project's lines with the project columns (the first project is id 1).
constexpr const char* kProjectScan =
    "SELECT j.id, p.id, p.code, p.name, p.status, j.account_code, j.entry_date, j.voucher_no, j.summary, "
    "j.debit, j.credit, j.cost_element_name FROM journal_entries j LEFT JOIN projects p ON p.id = j.project_id "
    "WHERE j.org_id = ? AND j.project_id = 1 AND j.account_code LIKE '4301%' "
    "ORDER BY j.entry_date, j.voucher_no, j.summary, j.account_code, j.id";
// No date filter: the scan reads the lines of all twelve months, although the generator is asked
// for "2025-12".
constexpr const char* kMonthlyExpenseScan =
    "SELECT project_id, account_code, entry_date, debit, credit FROM journal_entries WHERE org_id = ? AND "
    "project_id IS NOT NULL AND project_id <> 0 AND account_code LIKE '4301%'";
constexpr const char* kAnnualExpenseScan =
    "SELECT j.account_code, j.cost_element_name, p.project_type, j.entry_date, j.debit, j.credit FROM "
    "journal_entries j LEFT JOIN projects p ON p.id = j.project_id WHERE j.org_id = ? AND j.entry_date LIKE '2025%'";

// The scan may select any columns but must have exactly one parameter, the organisation, as
// nothing else is bound. The generator passed in should be the one whose reading the scan mirrors.
void ExpenseFloor(benchmark::State& state, const char* scan, ExpenseGeneration gen) {
  Fixture& f = F();
  // The lambda runs at once, so the use case is gone and the copy is ready before the raw
  // connection opens and the timing starts.
  const bench::StoreCopy copy = [&] {
    reporting::UseCase uc(*f.db);
    Ctx ctx;
    return bench::CaptureOneRun(
        f.path, [&] { return gen(uc, ctx, f.user); },
        [&](uint64_t id) { uc.DeleteReport(ctx, kOrg, f.user, id); });
  }();
  sqlite3* db = bench::OpenRaw(f.path);
  sqlite3_stmt* st = nullptr;
  bench::Check(sqlite3_prepare_v2(db, scan, -1, &st, nullptr), db);
  for (auto _ : state) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, kOrg);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(bench::ColumnText(st, c));
    }
    bench::Check(rc, db);
    const std::vector<int64_t> ids = copy.Insert(db);
    state.PauseTiming();
    bench::StoreCopy::Remove(db, ids);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(copy.rows());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Times only the generation; the delete is paused, and it lets each iteration create its report
// anew.
void ExpenseReport(benchmark::State& state, ExpenseGeneration gen) {
  Fixture& f = F();
  reporting::UseCase uc(*f.db);
  Ctx ctx;
  for (auto _ : state) {
    const uint64_t id = gen(uc, ctx, f.user);
    state.PauseTiming();
    uc.DeleteReport(ctx, kOrg, f.user, id);
    state.ResumeTiming();
  }
}

void BM_FloorMonthlyExpenseLedger(benchmark::State& state) {
  ExpenseFloor(state, kMonthlyExpenseScan, MonthlyExpenseLedger);
}
void BM_MonthlyExpenseLedger(benchmark::State& state) { ExpenseReport(state, MonthlyExpenseLedger); }
void BM_FloorAnnualExpenseSummary(benchmark::State& state) {
  ExpenseFloor(state, kAnnualExpenseScan, AnnualExpenseSummary);
}
void BM_AnnualExpenseSummary(benchmark::State& state) { ExpenseReport(state, AnnualExpenseSummary); }
void BM_FloorBudgetCompare(benchmark::State& state) { ExpenseFloor(state, kProjectScan, BudgetCompare); }
void BM_BudgetCompare(benchmark::State& state) { ExpenseReport(state, BudgetCompare); }
void BM_FloorCostCompare(benchmark::State& state) { ExpenseFloor(state, kProjectScan, CostCompare); }
void BM_CostCompare(benchmark::State& state) { ExpenseReport(state, CostCompare); }

BENCHMARK(BM_RawScanJournalLines)->Unit(benchmark::kMillisecond);
// The count is fixed because the library would otherwise choose it from the timed part alone and
// ignore the paused deletes, which could make a run very long.
BENCHMARK(BM_FloorSummary)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RDAuxSummary)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FloorLedgers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RDAuxLedgerFirstRun)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RDAuxLedgerRewrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FloorMonthlyExpenseLedger)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MonthlyExpenseLedger)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloorAnnualExpenseSummary)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AnnualExpenseSummary)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloorBudgetCompare)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BudgetCompare)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloorCostCompare)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CostCompare)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();

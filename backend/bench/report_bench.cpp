// The hour reports against references measured in the same run, on one SQLite file with
// 300 people, 50 projects, 250 attendance days each, 12 pay months and 100,000 effective
// work-log tasks in 2025:
//  (a) one month's salary allocation (generated and stored, about 30,000 row sources),
//      against one raw sqlite3 scan of the rows it reads (the month's task join, its
//      attendance and its pay records);
//  (b) the list route of the salary allocation over 500 stored reports, against a raw
//      sqlite3 read of those 500 headers;
//  (c) the person ratio (generated and stored), against one raw sqlite3 scan of the rows
//      it reads (every effective task with its log and project, all attendance and pay).
//
//   cmake --build build --target bench_reports && build/backend/bench/bench_reports
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "internal/database/models.hpp"
#include "internal/handler/report_handler.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/hr_record.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/reporting/hour_summaries.hpp"
#include "platform/orm/query.hpp"

namespace tamrel {
namespace {

// Times the hour reports and their list route against raw SQLite work on the same seeded file. F()
// builds the shared Fixture on first use, with people, projects, HR records, logs, tasks and
// stored report headers. Report benchmarks generate and store a report inside the timing and
// delete it outside, so that each run starts from similar tables. The references either drain the
// input rows through ScanStatements or, in Floor, also insert a captured copy of what one
// generation stored. A Generation wraps each generator as a function giving the new report's id,
// which lets Generate and Floor handle them alike.
constexpr uint64_t kOrg = 1;
// These multiply out to 50 * 250 = 12,500 logs with 100,000 tasks, and 300 * (250 + 12) = 78,600
// HR records.
constexpr int kPeople = 300, kProjects = 50, kDays = 250, kTasksPerLog = 8;
constexpr int kListReports = 500;

// Working day d (0..249) of 2025: 21 a month.
std::string Day(int d) { return fmt::format("2025-{:02d}-{:02d}", d / 21 + 1, d % 21 + 1); }
// This text is what ties the data together: members, HR records and task operators all carry it,
// and the fixture sets no other link between them.
std::string Person(int i) { return fmt::format("员工{:03d}", i); }

struct Fixture {
  std::string path = bench::TempPath("reports");
  std::unique_ptr<sql::DB> db;
  // Set once the user is stored; the generators run as this user and the listed reports name it as
  // their creator.
  uint64_t user = 0;

  Fixture() {
    // Log output is dropped here, before any timing, because every benchmark goes through the
    // fixture.
    logger::SetSink([](std::string_view) {});
    bench::Remove(path);
    db = sql::DB::Open("sqlite", path);
    Ctx ctx;
    database::AutoMigrate(ctx, *db);
    model::User u;
    u.code = "U-1";
    u.account = "bench";
    u.name = "基准";
    orm::Create(ctx, *db, u);
    user = u.id;
    // One transaction for the whole data set, so the file is not committed anew for each batch.
    db->Transaction(ctx, [&](sql::Tx& tx) {
      std::vector<model::Member> members(kPeople);
      for (int i = 0; i < kPeople; ++i) {
        members[i].code = fmt::format("M-{}", i);
        members[i].org_id = kOrg;
        members[i].name = Person(i);
        members[i].cost_center_code = fmt::format("C{:02d}", i % 10);
      }
      orm::CreateBatch(ctx, tx, members);
      std::vector<uint64_t> projects;
      for (int p = 0; p < kProjects; ++p) {
        model::Project pr;
        pr.code = fmt::format("P-{}", p);
        pr.name = fmt::format("项目{:02d}", p);
        pr.org_id = kOrg;
        orm::Create(ctx, tx, pr);
        projects.push_back(pr.id);
      }
      std::vector<model::HRMonthlyRecord> hr;
      for (int i = 0; i < kPeople; ++i) {
        for (int d = 0; d < kDays; ++d) {
          model::HRMonthlyRecord& a = hr.emplace_back();
          a.org_id = kOrg;
          a.record_type = "attendance";
          a.name = Person(i);
          a.work_date = Day(d);
          // The first seven characters, so 2025-03-05 gives 2025-03, the same form as the pay
          // records below and the month filter of kMonthScan.
          a.month = a.work_date.substr(0, 7);
          a.work_hours = 8;
        }
        // One pay record a month, with no work date set: the scans find it by its month or its
        // record type.
        for (int m = 1; m <= 12; ++m) {
          model::HRMonthlyRecord& s = hr.emplace_back();
          s.org_id = kOrg;
          s.record_type = "social_security";
          s.name = Person(i);
          s.month = fmt::format("2025-{:02d}", m);
          s.salary = 12000;
          s.social_insurance = decimal::Decimal::FromScaled(210055, 2);
          s.housing_fund = 960;
        }
      }
      orm::CreateBatch(ctx, tx, hr);
      std::vector<model::WorkLog> logs;
      // The nesting matters: all days of one project come before the next project, and the tasks
      // below work out the project from a log's position.
      for (int p = 0; p < kProjects; ++p) {
        for (int d = 0; d < kDays; ++d) {
          model::WorkLog& l = logs.emplace_back();
          l.project_id = projects[p];
          l.code = fmt::format("RZ-{}-{}", p, d);
          l.work_date = Day(d);
          // Each log names two orders, its project's own and the next one's, parted by a
          // full-width comma; the last project wraps round, so 49 gives ORD-49 and ORD-0.
          l.order_numbers = fmt::format("ORD-{}，ORD-{}", p, (p + 1) % kProjects);
          l.status = "effective";
        }
      }
      orm::CreateBatch(ctx, tx, logs);
      // The ids are read back in ascending order, which is taken to be the order in which the logs
      // were inserted.
      std::vector<uint64_t> log_ids =
          orm::From<model::WorkLog>(ctx, tx).Order("id asc").Pluck<uint64_t>("id");
      std::vector<model::WorkLogTask> tasks;
      for (size_t li = 0; li < log_ids.size(); ++li) {
        // Every kDays logs belong to one project: positions 0 to 249 give project 0, and position
        // 250 gives 250 / 250 = 1.
        const int p = static_cast<int>(li) / kDays;
        for (int k = 0; k < kTasksPerLog; ++k) {
          model::WorkLogTask& t = tasks.emplace_back();
          t.work_log_id = log_ids[li];
          t.seq = k + 1;
          // Each project has eight operators but starts only six after the previous one, so
          // neighbours share two people. Project 0 has persons 0 to 7 and project 1 has 6 to 13,
          // while project 49 runs from 294 to 299 and wraps to 0 and 1. Everyone has work, and
          // some split a day between two projects.
          t.operator_name = Person((p * 6 + k) % kPeople);
          // The times span exactly the one hour stored in hours, so the two agree.
          t.start_time = "08:30";
          t.end_time = "09:30";
          t.hours = 1;
        }
      }
      orm::CreateBatch(ctx, tx, tasks);
    });
    // The stored reports of the list route (the allocation's header payload each).
    db->Transaction(ctx, [&](sql::Tx& tx) {
      // Stored in a second transaction, as headers without rows or sources.
      std::vector<model::AggregateReport> reports(kListReports);
      for (int i = 0; i < kListReports; ++i) {
        reports[i].org_id = kOrg;
        // BM_ListRoute and BM_RawReadHeaders both select by this type, so they read the same
        // stored headers.
        reports[i].report_type = "rd_listed";
        reports[i].report_no = fmt::format("RS-2024-{:03d}", i + 1);
        reports[i].period_value = "2024-03";
        reports[i].generated_by = "基准";
        reports[i].created_by = user;
        // Doubled braces are fmt's escape for single ones. The JSON repeats the report number and
        // creator of the columns above, but its id stays 0 because the row has none before it is
        // inserted.
        reports[i].report_json = fmt::format(
            R"({{"id":0,"org_id":1,"report_no":"RS-2024-{:03d}","report_month":"2024-03","generated_by":"基准",)"
            R"("created_by":{},"created_at":"2025-03-01T08:00:00+08:00","updated_at":"2025-03-01T08:00:00+08:00"}})",
            i + 1, user);
      }
      orm::CreateBatch(ctx, tx, reports);
    });
  }
  ~Fixture() { bench::Remove(path); }
};

// The benchmarks call this before their timed loops, so the long build is not measured; the file
// goes when the process exits.
Fixture& F() {
  static Fixture f;
  return f;
}

// SQLITE_DONE and SQLITE_ROW pass as well as SQLITE_OK, so one check serves both preparing and
// stepping.
void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// A NULL column becomes an empty string. The bytes are copied because SQLite's pointer does not
// outlast the next step.
std::string Text(sqlite3_stmt* st, int c) {
  const unsigned char* t = sqlite3_column_text(st, c);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, c)))
           : std::string();
}

// Steps every row of the statement, reading each column as the generator's query would.
int64_t Drain(sqlite3* db, sqlite3_stmt* st) {
  int64_t n = 0;
  int rc;
  // The code that ends the loop is kept, since it tells a finished scan from a failed one; the
  // check after the loop throws on failure.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const int cols = sqlite3_column_count(st);
    for (int c = 0; c < cols; ++c) benchmark::DoNotOptimize(Text(st, c));
    ++n;
  }
  Check(rc, db);
  return n;
}

void BM_SalaryAllocation(benchmark::State& state) {
  Fixture& f = F();
  reporting::UseCase uc(*f.db);
  Ctx ctx;
  int64_t sources = 0;
  for (auto _ : state) {
    auto header = reporting::GenerateRDSalaryAllocation(uc, ctx, f.user, kOrg, "2025-03");
    state.PauseTiming();
    // Counts the whole table, so it has to come before the delete, and it equals this run's
    // sources only while no other report has left any behind.
    sources = orm::From<model::AggregateReportRowSource>(ctx, *f.db).Count();
    uc.DeleteReport(ctx, kOrg, f.user, header.id);
    state.ResumeTiming();
  }
  state.counters["sources"] = static_cast<double>(sources);
}

// Runs the statements (each with the organisation as its one argument) and reads every
// row, as many times as the benchmark asks.
void ScanStatements(benchmark::State& state, const std::vector<const char*>& sqls) {
  Fixture& f = F();
  sqlite3* db = nullptr;
  Check(sqlite3_open(f.path.c_str(), &db), db);
  std::vector<sqlite3_stmt*> statements;
  // Prepared once, before the loop, so the timing covers running the statements and not compiling
  // them.
  for (const char* sql : sqls) {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
    statements.push_back(st);
  }
  int64_t rows = 0;
  for (auto _ : state) {
    // Starts again at zero in every iteration, so the counter shows one pass and not the sum of
    // all.
    rows = 0;
    for (sqlite3_stmt* st : statements) {
      // A stepped statement must be reset before its parameter can be bound again.
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, kOrg);
      rows += Drain(db, st);
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  // All statements are finalized first, since sqlite3_close refuses to close a connection that
  // still has some.
  for (sqlite3_stmt* st : statements) sqlite3_finalize(st);
  sqlite3_close(db);
}

// The rows the month's hour reports read: the month's task join and its HR records.
const std::vector<const char*> kMonthScan = {
    "SELECT t.id, t.work_log_id, t.seq, l.code, t.operator, l.creator, u.name, l.project_id, p.code, "
    "p.name, l.order_numbers, l.work_date, t.start_time, t.end_time, t.hours FROM work_log_tasks t "
    "JOIN work_logs l ON l.id = t.work_log_id JOIN projects p ON p.id = l.project_id "
    "LEFT JOIN users u ON u.id = l.creator_user_id "
    "WHERE p.org_id = ? AND l.status = 'effective' AND l.work_date LIKE '2025-03%'",
    "SELECT id, name, position, month, work_date, work_hours, salary, social_insurance, housing_fund "
    "FROM hr_monthly_records WHERE org_id = ? AND month = '2025-03'"};

// The rows the whole-year reports read: every effective task with the columns of the
// task reader, and the attendance and pay records.
const std::vector<const char*> kYearScan = {
    "SELECT t.id, t.work_log_id, t.seq, l.code, t.operator, l.creator, u.name, l.project_id, p.code, "
    "p.name, l.order_numbers, l.work_date, t.start_time, t.end_time, t.hours, t.equipment_id, "
    "t.equipment FROM work_log_tasks t JOIN work_logs l ON l.id = t.work_log_id "
    "JOIN projects p ON p.id = l.project_id LEFT JOIN users u ON u.id = l.creator_user_id "
    "WHERE p.org_id = ? AND l.status = 'effective'",
    "SELECT name, work_hours, salary, social_insurance, housing_fund FROM hr_monthly_records "
    "WHERE org_id = ? AND record_type IN ('attendance', 'social_security')"};

// March is days 42 to 62, so this reads 50 * 21 * 8 = 8,400 tasks and 300 * (21 + 1) = 6,600 HR
// records, 15,000 rows in all.
void BM_RawScanSalaryRows(benchmark::State& state) { ScanStatements(state, kMonthScan); }

// A generation, stored; gives the new report's id.
using Generation = std::function<uint64_t(reporting::UseCase&, const Ctx&, uint64_t user)>;

// Times the generation, the report deleted between runs outside the timing.
void Generate(benchmark::State& state, const Generation& gen) {
  Fixture& f = F();
  reporting::UseCase uc(*f.db);
  Ctx ctx;
  int64_t sources = 0;
  for (auto _ : state) {
    // The only timed step; the id it returns is needed to delete the report again below.
    const uint64_t id = gen(uc, ctx, f.user);
    state.PauseTiming();
    sources = orm::From<model::AggregateReportRowSource>(ctx, *f.db).Count();
    uc.DeleteReport(ctx, kOrg, f.user, id);
    state.ResumeTiming();
  }
  state.counters["sources"] = static_cast<double>(sources);
}

// The floor of a generation: the raw scan of its input rows plus a raw insert of what
// one run of it stored (captured once, before the timing).
void Floor(benchmark::State& state, const std::vector<const char*>& sqls, const Generation& gen) {
  Fixture& f = F();
  // The lambda runs at once, so its use case and context are gone before the raw connection opens
  // and only the captured rows remain. The callback deletes the generated report, as the
  // benchmarks do.
  const bench::StoreCopy copy = [&] {
    reporting::UseCase uc(*f.db);
    Ctx ctx;
    return bench::CaptureOneRun(
        f.path, [&] { return gen(uc, ctx, f.user); },
        [&](uint64_t id) { uc.DeleteReport(ctx, kOrg, f.user, id); });
  }();
  sqlite3* db = bench::OpenRaw(f.path);
  std::vector<sqlite3_stmt*> statements;
  for (const char* sql : sqls) {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
    statements.push_back(st);
  }
  for (auto _ : state) {
    for (sqlite3_stmt* st : statements) {
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, kOrg);
      benchmark::DoNotOptimize(Drain(db, st));
    }
    // The insert is timed, and the ids it gives back let the untimed removal undo just this copy,
    // so that the next iteration inserts into the same state.
    const std::vector<int64_t> ids = copy.Insert(db);
    state.PauseTiming();
    bench::StoreCopy::Remove(db, ids);
    state.ResumeTiming();
  }
  // Both counters come from the capture, as every iteration stores the same copy.
  state.counters["rows"] = static_cast<double>(copy.rows());
  state.counters["sources"] = static_cast<double>(copy.sources());
  for (sqlite3_stmt* st : statements) sqlite3_finalize(st);
  sqlite3_close(db);
}

// The month must match the one written into kMonthScan, or the floor would read other rows than
// the report.
const Generation kSalary = [](reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateRDSalaryAllocation(uc, ctx, user, kOrg, "2025-03").id;
};
const Generation kLaborCost = [](reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateRDLaborCostSummary(uc, ctx, user, kOrg, "2025-03").id;
};
const Generation kMonthlyWorktime = [](reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateRDMonthlyWorktimeSummary(uc, ctx, user, kOrg, "2025-03").id;
};
// Takes no period, which is why its floor uses kYearScan.
const Generation kPersonRatio = [](reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateRDProjectPersonRatio(uc, ctx, user, kOrg).id;
};
// kYearScan has no date filter either; it matches this year because all logs and HR records of the
// fixture fall in 2025.
const Generation kAnnualWorktime = [](reporting::UseCase& uc, const Ctx& ctx, uint64_t user) {
  return reporting::GenerateRDAnnualWorktime(uc, ctx, user, kOrg, "2025").id;
};

// Each floor pairs a scan with the generator whose stored rows it copies: the three monthly
// reports take kMonthScan, the other two kYearScan.
void BM_FloorSalaryAllocation(benchmark::State& state) { Floor(state, kMonthScan, kSalary); }
void BM_FloorLaborCostSummary(benchmark::State& state) { Floor(state, kMonthScan, kLaborCost); }
void BM_LaborCostSummary(benchmark::State& state) { Generate(state, kLaborCost); }
void BM_FloorMonthlyWorktimeSummary(benchmark::State& state) { Floor(state, kMonthScan, kMonthlyWorktime); }
void BM_MonthlyWorktimeSummary(benchmark::State& state) { Generate(state, kMonthlyWorktime); }
void BM_FloorPersonRatio(benchmark::State& state) { Floor(state, kYearScan, kPersonRatio); }
void BM_FloorAnnualWorktime(benchmark::State& state) { Floor(state, kYearScan, kAnnualWorktime); }
void BM_AnnualWorktime(benchmark::State& state) { Generate(state, kAnnualWorktime); }

// The list route's work: the stored headers decoded and written as the reply's array.
void BM_ListRoute(benchmark::State& state) {
  Fixture& f = F();
  reporting::UseCase uc(*f.db);
  Ctx ctx;
  size_t bytes = 0;
  // Fetching, decoding and writing are all timed, with a new writer each time so that the byte
  // count covers a single reply.
  for (auto _ : state) {
    auto items = uc.listAggregateReportItems<reporting::RDSalaryAllocationReport>(ctx, kOrg, "rd_listed");
    json::Writer w;
    w.BeginArray();
    for (const auto& it : items) reporting::WritePayload(w, it);
    w.EndArray();
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_RawReadHeaders(benchmark::State& state) {
  Fixture& f = F();
  sqlite3* db = nullptr;
  Check(sqlite3_open(f.path.c_str(), &db), db);
  const char* sql =
      "SELECT id, org_id, report_type, report_no, project_id, project_code, project_name, period_value, "
      "expense_type, generated_by, created_by, report_json, created_at, updated_at FROM aggregate_reports "
      "WHERE org_id = ? AND report_type = 'rd_listed' ORDER BY created_at DESC, id DESC";
  // Reads report_json as plain text without decoding it, so the distance to BM_ListRoute includes
  // the cost of turning headers into reports and back into JSON.
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, kOrg);
    rows = Drain(db, st);
  }
  state.counters["rows"] = static_cast<double>(rows);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_PersonRatio(benchmark::State& state) {
  Fixture& f = F();
  reporting::UseCase uc(*f.db);
  Ctx ctx;
  for (auto _ : state) {
    auto header = reporting::GenerateRDProjectPersonRatio(uc, ctx, f.user, kOrg);
    state.PauseTiming();
    uc.DeleteReport(ctx, kOrg, f.user, header.id);
    state.ResumeTiming();
  }
}

// Reads all 100,000 tasks and all 78,600 HR records, 178,600 rows in a pass.
void BM_RawScanPersonRatioRows(benchmark::State& state) { ScanStatements(state, kYearScan); }

BENCHMARK(BM_RawScanSalaryRows)->Unit(benchmark::kMillisecond);
// Benchmarks that store a report run a fixed five times, which bounds the untimed deleting; the
// plain reads leave the count to the library.
BENCHMARK(BM_FloorSalaryAllocation)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SalaryAllocation)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloorLaborCostSummary)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LaborCostSummary)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloorMonthlyWorktimeSummary)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MonthlyWorktimeSummary)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawReadHeaders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListRoute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawScanPersonRatioRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorPersonRatio)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PersonRatio)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloorAnnualWorktime)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AnnualWorktime)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();

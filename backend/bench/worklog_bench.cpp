// The daily hour budget of work logs against a reference measured in the same run: the
// check of one day (the day's people from attendance and booked task rows, then the
// budget of a new log's rows) in an organisation holding a company-year of logs
// (200 members x 250 days x 3 task rows, attendance every day), against the same two
// queries stepped through on the sqlite3 C API.
//
//   cmake --build build --target bench_worklog && build/backend/bench/bench_worklog
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/hr_record.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel {
namespace {

// Fills one database file with a year of attendance, logs and task rows, then times reading a
// single day back from it in three ways: through the use case, through the database handle and on
// the bare C API. Shared() builds the fixture for whichever benchmark runs first, and each
// benchmark calls it before its timing loop, so the filling is not in the figures. kOrg and kDay
// tie the filled rows to the queries; changing one on a single side would leave the queries
// measuring an empty day.
constexpr uint64_t kOrg = 1;
constexpr int kMembers = 200;
constexpr int kDays = 250;
constexpr int kTasksPerLog = 3;
const char* const kDay = "2025-06-28";  // a day in the middle of the year (DayOf never gives the 28th)

// Gives 25 days to a month: 0 is 2025-01-01, 26 is 2025-02-02 and 249, the last one used, is
// 2025-10-25. From 300 on the month would run past 12.
std::string DayOf(int i) {
  // Working days from 2025-01-01 on, as text; only their distinctness matters here.
  return fmt::format("2025-{:02d}-{:02d}", 1 + i / 25, 1 + i % 25);
}

// Owns the database file from construction to the end of the program. A file left by an earlier
// run is removed before opening, so the row counts start from zero.
struct Fixture {
  std::string path = bench::TempPath("worklog");
  std::unique_ptr<sql::DB> db;

  Fixture() {
    logger::SetSink([](std::string_view) {});
    bench::Remove(path);
    db = sql::DB::Open("sqlite", path);
    Ctx ctx;
    database::AutoMigrate(ctx, *db);
    // One transaction holds all the inserts, so SQLite commits once and not after each of the
    // 50,000 single log inserts.
    db->Transaction(ctx, [&](sql::Tx& tx) {
      model::Organization o;
      o.id = kOrg;
      o.code = "ORG-B";
      o.name = "基准公司";
      orm::Create(ctx, tx, o);
      std::vector<uint64_t> projects;
      for (int p = 0; p < 10; ++p) {
        model::Project pr;
        pr.code = fmt::format("PRJ-B-{}", p);
        pr.name = pr.code;
        pr.org_id = kOrg;
        orm::Create(ctx, tx, pr);
        projects.push_back(pr.id);
      }
      std::vector<std::string> days;
      for (int d = 0; d < kDays; ++d) days.push_back(DayOf(d));
      // Replaces entry 125, which was 2025-06-01, so there are still 250 distinct days. The
      // measured day is inserted halfway through, with other days' rows before and after it.
      days[kDays / 2] = kDay;
      std::vector<model::HRMonthlyRecord> attendance;
      for (const std::string& day : days) {
        for (int m = 1; m <= kMembers; ++m) {
          model::HRMonthlyRecord r;
          r.org_id = kOrg;
          r.member_id = m;
          r.record_type = "attendance";
          r.name = fmt::format("员工{}", m);
          r.month = day.substr(0, 7);
          r.work_date = day;
          r.start_time = "08:00";
          r.end_time = "17:00";
          r.work_hours = orm::Decimal(8);
          attendance.push_back(std::move(r));
        }
      }
      // 200 members on 250 days make 50,000 attendance rows, written 500 at a time.
      orm::CreateBatch(ctx, tx, attendance, 500);
      int n = 0;
      for (const std::string& day : days) {
        std::vector<model::WorkLog> logs;
        for (int m = 1; m <= kMembers; ++m) {
          model::WorkLog l;
          l.project_id = projects[m % projects.size()];
          l.code = fmt::format("RZ-2025-{:02d}", ++n);
          l.work_date = day;
          // Logs are created one by one because the task rows below need the id that each insert
          // puts into the log.
          orm::Create(ctx, tx, l);
          logs.push_back(std::move(l));
        }
        std::vector<model::WorkLogTask> tasks;
        for (const model::WorkLog& l : logs) {
          for (int t = 0; t < kTasksPerLog; ++t) {
            model::WorkLogTask row;
            row.work_log_id = l.id;
            row.seq = t + 1;
            // Spreads a log's three rows over three neighbouring members, wrapping at 200: log id
            // 199 gives members 200, 1 and 2. With consecutive ids, the day's 200 logs give each
            // member three rows, 1.5 hours in all, well within the 8 hours of attendance.
            const int m = static_cast<int>((l.id + t) % kMembers) + 1;
            row.operator_member_id = m;
            row.operator_name = fmt::format("员工{}", m);
            row.hours = orm::Decimal::Parse("0.5");
            row.start_time = "08:00";
            row.end_time = "08:30";
            tasks.push_back(std::move(row));
          }
        }
        orm::CreateBatch(ctx, tx, tasks, 500);
      }
    });
  }
  // The handle is closed first, so the file is no longer open when it is removed.
  ~Fixture() {
    db.reset();
    bench::Remove(path);
  }
};

// The library may call a benchmark function several times while it settles the iteration count;
// the static keeps the database from being filled again on each call.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// The check that create and update run: the day's people, then the new rows' budget.
void BM_HourBudgetCheck(benchmark::State& state) {
  Fixture& f = Shared();
  Ctx ctx;
  // One more hour for each of members 10, 11 and 12. On top of the 1.5 hours already booked that
  // makes 2.5 of 8, so the check goes through all rows without hitting the limit.
  std::vector<worklogcrud::WorkLogTaskInput> rows(3);
  for (int i = 0; i < 3; ++i) {
    rows[i].operator_member_id = 10 + i;
    rows[i].operator_name = fmt::format("员工{}", 10 + i);
    rows[i].hours = orm::Decimal(1);
  }
  size_t people = 0;
  for (auto _ : state) {
    auto day = worklogcrud::dailyPeople(ctx, *f.db, kOrg, kDay, 0);
    worklogcrud::assertDailyHourBudgets(day, kDay, rows);
    people = day->size();
    benchmark::DoNotOptimize(day);
  }
  state.counters["people"] = static_cast<double>(people);
}
BENCHMARK(BM_HourBudgetCheck)->Unit(benchmark::kMillisecond);

// The two statements through the database handle, without the mapper.
void BM_DriverTwoQueries(benchmark::State& state) {
  Fixture& f = Shared();
  Ctx ctx;
  for (auto _ : state) {
    // The placeholders are bound in the order they stand in the text: organisation first here,
    // date first in the second statement.
    auto a = f.db->Query(ctx, "SELECT id, org_id, member_id, record_type, name, position, month, work_date, start_time, "
      "end_time, work_hours, project_name, content, remark, salary, social_insurance, "
      "housing_fund, created_at, updated_at FROM hr_monthly_records "
      "WHERE org_id = ? AND record_type = ? AND work_date = ? ORDER BY id asc", {kOrg, "attendance", kDay});
    auto t = f.db->Query(ctx, "SELECT t.operator_member_id, t.operator, t.hours, t.end_time FROM work_log_tasks AS t "
      "LEFT JOIN work_logs AS w ON w.id = t.work_log_id "
      "LEFT JOIN projects AS p ON p.id = w.project_id WHERE w.work_date = ? AND p.org_id = ?", {kDay, kOrg});
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DriverTwoQueries)->Unit(benchmark::kMillisecond);

// The same two statements on the sqlite3 C API, every selected column read.
void BM_RawTwoQueries(benchmark::State& state) {
  Fixture& f = Shared();
  sqlite3* conn = nullptr;
  // A second, read-only connection to the fixture's file; it sees the rows because the filling
  // transaction has been committed.
  if (sqlite3_open_v2(f.path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("open");
  }
  const char* attendance_sql =
      "SELECT id, org_id, member_id, record_type, name, position, month, work_date, start_time, "
      "end_time, work_hours, project_name, content, remark, salary, social_insurance, "
      "housing_fund, created_at, updated_at FROM hr_monthly_records "
      "WHERE org_id = ? AND record_type = ? AND work_date = ? ORDER BY id asc";
  const char* tasks_sql =
      "SELECT t.operator_member_id, t.operator, t.hours, t.end_time FROM work_log_tasks AS t "
      "LEFT JOIN work_logs AS w ON w.id = t.work_log_id "
      "LEFT JOIN projects AS p ON p.id = w.project_id WHERE w.work_date = ? AND p.org_id = ?";
  sqlite3_stmt *a = nullptr, *t = nullptr;
  // Both statements are compiled once, outside the loop, so this reference times binding, stepping
  // and reading without SQL parsing.
  sqlite3_prepare_v2(conn, attendance_sql, -1, &a, nullptr);
  sqlite3_prepare_v2(conn, tasks_sql, -1, &t, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    sqlite3_reset(a);
    sqlite3_bind_int64(a, 1, kOrg);
    // SQLITE_STATIC lets SQLite use the text without copying it, which holds because the literal
    // and kDay live as long as the program.
    sqlite3_bind_text(a, 2, "attendance", -1, SQLITE_STATIC);
    sqlite3_bind_text(a, 3, kDay, -1, SQLITE_STATIC);
    while (sqlite3_step(a) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(a); ++c) benchmark::DoNotOptimize(sqlite3_column_text(a, c));
      ++rows;
    }
    sqlite3_reset(t);
    sqlite3_bind_text(t, 1, kDay, -1, SQLITE_STATIC);
    sqlite3_bind_int64(t, 2, kOrg);
    while (sqlite3_step(t) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) benchmark::DoNotOptimize(sqlite3_column_text(t, c));
      ++rows;
    }
  }
  // The count restarts in each iteration, so this is one pass: 200 attendance rows and 600 task
  // rows, 800 together.
  state.counters["rows"] = static_cast<double>(rows);
  // Statements go before the connection, since sqlite3_close refuses to close while any are left.
  sqlite3_finalize(a);
  sqlite3_finalize(t);
  sqlite3_close(conn);
}
BENCHMARK(BM_RawTwoQueries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();

// The work-log import against the spreadsheet reader alone, in the same run: a dispatch
// sheet of 5,000 rows (20 owners × 50 days, five rows a log, so 1,000 logs) through
// ImportWorkLogs, against ParseXLSXFirstSheet of the same file.
//
//   cmake --build build --target bench_worklog_import && build/backend/bench/bench_worklog_import
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel {
namespace {

// Builds a dispatch sheet in memory and times it twice: read by the spreadsheet reader alone, and
// taken through the whole import into a prepared database. The gap between the two figures is what
// the import adds to the reading. DispatchSheet and Populate must agree, because the sheet refers
// to members by name, processes by code and equipment by name, and Populate creates the records
// behind them. Both sides take member names from Person, while the GX codes and equipment names
// are formatted separately and have to be changed together.
constexpr uint64_t kOrg = 1;
constexpr int kOwners = 20;
constexpr int kDays = 50;
constexpr int kRowsPerLog = 5;
constexpr int kLogs = kOwners * kDays;

using bench::Remove;
using bench::TempPath;

std::string Person(int i) { return fmt::format("研发人员{:02d}", i); }

// The organisation with 40 members (the 20 owners with accounts), 10 processes, 5 items
// of equipment and the project; gives the project id.
uint64_t Populate(sql::DB& db) {
  Ctx ctx;
  model::Organization org;
  org.id = kOrg;
  org.code = "ORG-B";
  org.name = "衡川";
  orm::Create(ctx, db, org);
  for (int i = 0; i < 40; ++i) {
    model::Member m;
    m.code = fmt::format("MBR-B-{:02d}", i);
    m.org_id = kOrg;
    m.name = Person(i);
    if (i < kOwners) {
      // The user comes first because the organisation link and the member both store its id.
      // Members 20 to 39 get no account and appear in the sheet as operators only.
      model::User u;
      u.account = fmt::format("u{}", i);
      u.code = "USR-B-" + u.account;
      u.name = m.name;
      orm::Create(ctx, db, u);
      model::OrganizationUser ou{kOrg, u.id};
      orm::Create(ctx, db, ou);
      m.user_id = u.id;
    }
    orm::Create(ctx, db, m);
  }
  for (int i = 0; i < 10; ++i) {
    model::Process p;
    p.org_id = kOrg;
    p.code = fmt::format("GX-{:02d}", i);
    p.name = fmt::format("工序{}", i);
    orm::Create(ctx, db, p);
  }
  for (int i = 0; i < 5; ++i) {
    model::Equipment e;
    e.org_id = kOrg;
    e.code = fmt::format("SB-{:02d}", i);
    e.name = fmt::format("设备{}", i);
    orm::Create(ctx, db, e);
  }
  model::Project p;
  p.code = "PRJ-B";
  p.name = "试制项目";
  p.org_id = kOrg;
  orm::Create(ctx, db, p);
  return p.id;
}

// Dates and owners on the first row of each log only, as dispatch sheets are written;
// clocks as texts, hours and quantities as numbers.
std::string DispatchSheet() {
  using ucbase::XLSXCell;
  // A text cell carries no number; the number cells come from XLSXNumber.
  auto text = [](std::string t) { return XLSXCell{std::move(t), std::nullopt}; };
  std::vector<std::vector<XLSXCell>> rows;
  // The data rows below fill these 14 columns by position, so a column added or moved here must
  // change there too.
  rows.push_back({text("工作日期"), text("责任人"), text("操作人员"), text("工序"), text("燃动设备"), text("报废数量"),
                  text("工作时间起"), text("工作时间止"), text("工时"), text("工作内容"), text("订单号"),
                  text("产品名称"), text("研发数量"), text("当天工作内容")});
  for (int d = 0; d < kDays; ++d) {
    // Day 0 is 2024-03-01 and day 49 is 2024-04-25, so the sheet spans two months.
    const std::string date = fmt::format("2024-{:02d}-{:02d}", d / 25 + 3, d % 25 + 1);
    for (int o = 0; o < kOwners; ++o) {
      for (int r = 0; r < kRowsPerLog; ++r) {
        const bool first = r == 0;
        // Rows after the first leave date and owner blank and name an operator instead: for owner
        // 3 these are persons 08, 13, 18 and 23. The highest index is 19 + 4 * 5 = 39, the last
        // member created. Process codes run over the even numbers GX-00 to GX-08, and the
        // equipment over all five items.
        rows.push_back({text(first ? date : ""), text(first ? Person(o) : ""),
                        text(first ? "" : Person((o + r * 5) % 40)), text(fmt::format("GX-{:02d}", r * 2)),
                        text(fmt::format("设备{}", r)), ucbase::XLSXNumber(r), text(fmt::format("{}:00", 8 + r)),
                        text(fmt::format("{}:30", 8 + r)), ucbase::XLSXNumber(1.5), text("试制<第" + std::to_string(r) + "道>"),
                        text(first ? fmt::format("WO-{}", o) : ""), text(first ? "样件" : ""),
                        first ? ucbase::XLSXNumber(10) : text(""), text(first ? "整日\n记录" : "")});
      }
    }
  }
  return ucbase::BuildXLSXSingleSheet("派工", rows);
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string file = DispatchSheet();
  for (auto _ : state) benchmark::DoNotOptimize(ucbase::ParseXLSXFirstSheet(file));
  // Data rows only, 1,000 logs of five; the heading row is not counted.
  state.counters["rows"] = kLogs * kRowsPerLog;
}

void BM_Import(benchmark::State& state) {
  logger::SetSink([](std::string_view) {});
  const std::string file = DispatchSheet();
  const std::string path = TempPath("worklog-import");
  Remove(path);
  auto db = sql::DB::Open("sqlite", path);
  Ctx ctx;
  database::AutoMigrate(ctx, *db);
  // Populate needs the tables that AutoMigrate has just made, and its project id is the one the
  // import books on.
  const uint64_t project = Populate(*db);
  worklogcrud::WorkLogCrud uc(*db);
  for (auto _ : state) {
    auto r = uc.ImportWorkLogs(ctx, {kOrg, project, 1, "work_log_v1", "bench.xlsx", file});
    // The count is in logs, not rows. A run that took in fewer than 1,000 would look faster than
    // it is, so it stops the benchmark.
    if (r.imported_count != kLogs) throw std::runtime_error("import");
    state.PauseTiming();
    // Emptied with the clock stopped, so that each import starts without logs from the one before.
    // Task rows go first because they refer to the logs.
    db->Exec(ctx, "DELETE FROM work_log_tasks");
    db->Exec(ctx, "DELETE FROM work_logs");
    state.ResumeTiming();
  }
  state.counters["logs"] = kLogs;
  Remove(path);
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();

// The dashboard against references measured in the same run: the summary and the two
// yearly views of a company with 50 projects, 100,000 work-log task rows and 200,000
// journal lines, against the same aggregate scans written directly on the sqlite3 C
// API (the subject codes given as constants, so the reference skips the subject
// lookups the use case makes). The summary's reference reads the journal in one
// grouped pass.
//
//   cmake --build build --target bench_dashboard && build/backend/bench/bench_dashboard
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "bench/bench_files.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/model/work_log.hpp"
#include "internal/seed/seed.hpp"
#include "internal/usecase/dashboard/dashboard.hpp"
#include "platform/orm/query.hpp"

namespace tamrel {
namespace {

// Times three dashboard calls of the use case beside hand-written SQL over the same SQLite file. A
// Fixture, built once on first use, fills the file; the use case reads through the Fixture's
// database object, while Raw opens its own connection by path. Each benchmark prepares its use
// case or statements before the timing loop, so building the data is not timed. The references
// must keep to the organisation, year and filters of the calls they stand beside, or the two would
// time different work.
constexpr uint64_t kOrg = 1;
constexpr int kProjects = 50;
constexpr int kTasks = 100000;
constexpr int kTasksPerLog = 5;
constexpr int kLines = 200000;

using bench::Check;
using bench::Remove;
using bench::TempPath;

struct Fixture {
  std::string path = TempPath("dashboard");
  std::unique_ptr<sql::DB> db;
  Fixture() {
    logger::SetSink([](std::string_view) {});
    // Process ids come round again: a file left under this name, or its -wal, would mix old rows
    // into the new database.
    Remove(path);
    db = sql::DB::Open("sqlite", path);
    Ctx ctx;
    database::AutoMigrate(ctx, *db);
    seed::EnsureStandardSubjects(ctx, *db);
    const char* statuses[] = {"applying", "implementing", "accepting", "accepted"};
    // One transaction for all rows: outside one, SQLite commits each insert by itself. Raw's
    // connection sees the rows only after this commit.
    db->Transaction(ctx, [&](sql::Tx& tx) {
      for (int i = 1; i <= kProjects; ++i) {
        model::Project p;
        p.org_id = kOrg;
        p.code = fmt::format("P-{:03d}", i);
        p.name = fmt::format("项目{}", i);
        // Projects 1, 2, 3, 4 get implementing, accepting, accepted, applying, so the 50 split
        // into 13, 13, 12 and 12.
        p.status = statuses[i % 4];
        p.budget = orm::Decimal(i % 7);
        orm::Create(ctx, tx, p);
        // Mixes the budget cases: project 2 has a budget and an item, 3 a budget only, 14 an item
        // beside a zero budget, 7 neither.
        if (i % 2 == 0) {
          model::ProjectBudgetItem b;
          b.project_id = p.id;
          b.sheet_type = "budget";
          b.subject = "设备费";
          b.amount = orm::Decimal::FromScaled(i * 13, 2);
          orm::Create(ctx, tx, b);
        }
      }
      for (int i = 0; i < 200; ++i) {
        model::Member m;
        m.org_id = kOrg;
        m.code = fmt::format("M-{}", i);
        m.name = fmt::format("员工{}", i);
        // Members 0, 10, ... 190 have left, so 20 of the 200 fail the leave-date test of the head
        // count.
        if (i % 10 == 0) m.leave_date = "2024-06-30";
        orm::Create(ctx, tx, m);
      }
      std::vector<model::WorkLogTask> tasks;
      for (int l = 0; l < kTasks / kTasksPerLog; ++l) {
        model::WorkLog w;
        // Relies on the projects having ids 1 to 50, as a new table numbers them in order of
        // insertion.
        w.project_id = static_cast<uint64_t>(l % kProjects + 1);
        w.code = fmt::format("RZ-{}", l);
        // Three divides twelve, so the month fixes the year: 2024 only gets months 02, 05, 08 and
        // 11 (l = 4 gives 2024-05-05). Days stop at 28, so each date exists.
        w.work_date = fmt::format("{}-{:02d}-{:02d}", 2023 + l % 3, l % 12 + 1, l % 28 + 1);
        // Every fifth log is a draft, and 5 divides 50, so the drafts fall on projects 1, 6, ...
        // 46, which have no effective log.
        w.status = l % 5 ? "effective" : "draft";
        w.creator = "记录人";
        orm::Create(ctx, tx, w);
        for (int t = 0; t < kTasksPerLog; ++t) {
          model::WorkLogTask task;
          // A task needs its log's id, so logs are created one by one and the tasks gathered for
          // the batch after the loop.
          task.work_log_id = w.id;
          task.seq = t + 1;
          task.operator_name = fmt::format("员工{}", (l * kTasksPerLog + t) % 180);
          task.hours = orm::Decimal::FromScaled(150 + (l + t) % 500, 2);
          tasks.push_back(std::move(task));
        }
      }
      orm::CreateBatch(ctx, tx, tasks, 500);
      std::vector<model::JournalEntry> lines;
      const char* codes[] = {"43010201", "43010202", "43010205", "43010208", "5001", "43010101"};
      for (int i = 0; i < kLines; ++i) {
        model::JournalEntry e;
        e.org_id = kOrg;
        // Every tenth line has no project. As 10 divides 50, projects 1, 11, 21, 31 and 41 get no
        // line and the other 45 get 4,000 each.
        if (i % 10) e.project_id = static_cast<uint64_t>(i % kProjects + 1);
        // i % 6 also fixes the year: 2024 holds only 43010202 and 5001, so the R&D expense of that
        // year rests on 43010202 alone.
        e.account_code = codes[i % 6];
        e.entry_date = fmt::format("{}-{:02d}-{:02d}", 2023 + i % 3, i % 12 + 1, i % 28 + 1);
        // Among the 43010202 lines (i % 6 == 1), i % 12 is 1 or 7, so half are equipment and half
        // material.
        e.cost_element_name = i % 4 == 1 ? "研发设备" : "材料";
        e.debit = orm::Decimal::FromScaled(10000 + i % 977, 2);
        e.credit = orm::Decimal::FromScaled(i % 5 == 0 ? 3000 + i % 131 : 0, 2);
        lines.push_back(std::move(e));
      }
      orm::CreateBatch(ctx, tx, lines, 500);
    });
  }
  ~Fixture() { Remove(path); }
};

// The static is built by whichever benchmark runs first and kept until the process exits. The
// library may call a benchmark function several times while it settles the iteration count; the
// data is not rebuilt for that.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Summary(benchmark::State& state) {
  dashboard::UseCase uc(*F().db);
  Ctx ctx;
  for (auto _ : state) benchmark::DoNotOptimize(uc.Summary(ctx, kOrg));
}

// The year has to match the one bound in BM_RawProjectRDRatio.
void BM_ProjectRDRatio(benchmark::State& state) {
  dashboard::UseCase uc(*F().db);
  Ctx ctx;
  for (auto _ : state) benchmark::DoNotOptimize(uc.ProjectRDRatio(ctx, kOrg, "2024"));
}

void BM_RDWorktimeProgress(benchmark::State& state) {
  dashboard::UseCase uc(*F().db);
  Ctx ctx;
  for (auto _ : state) benchmark::DoNotOptimize(uc.RDWorktimeProgress(ctx, kOrg, "2024"));
}

// The raw references: each statement prepared once, bound and stepped per iteration,
// every row read into plain values.
struct Raw {
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> stmts;
  explicit Raw(const std::vector<const char*>& sqls) {
    Check(sqlite3_open(F().path.c_str(), &db), db);
    for (const char* s : sqls) {
      sqlite3_stmt* st = nullptr;
      Check(sqlite3_prepare_v2(db, s, -1, &st, nullptr), db);
      stmts.push_back(st);
    }
  }
  // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any is left unfinalized.
  ~Raw() {
    for (auto* s : stmts) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // Steps statement i with the organisation as every parameter; gives the rows'
  // first two columns as text and integer.
  std::vector<std::pair<std::string, int64_t>> Run(size_t i, const char* year = nullptr) {
    sqlite3_stmt* s = stmts[i];
    // A statement that has been stepped takes new bindings only after a reset; on the first run
    // this does nothing.
    sqlite3_reset(s);
    for (int p = 1; p <= sqlite3_bind_parameter_count(s); ++p) {
      const char* name = sqlite3_bind_parameter_name(s, p);
      // SQLite names a numbered parameter by its own text, so "?2" marks the year and the rest
      // take the organisation. Statements run without a year must not contain ?2, which would then
      // be bound to NULL.
      if (name && std::string(name) == "?2") {
        sqlite3_bind_text(s, p, year, -1, SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(s, p, kOrg);
      }
    }
    std::vector<std::pair<std::string, int64_t>> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      // A NULL project_id becomes "", and a statement with a single column gives 0 as its second
      // value. Columns past the second are computed by SQLite but not copied out.
      out.emplace_back(bench::ColumnText(s, 0), sqlite3_column_count(s) > 1 ? sqlite3_column_int64(s, 1) : 0);
    }
    return out;
  }
};

// Rounds each amount to whole ten-thousandths before summing, so the sums are exact integers:
// 100.05 less 30.05 is 1000500 - 300500 = 700000. The column names are unqualified, so the joined
// statement with alias j spells the expression out.
#define NET "CAST(ROUND(debit * 10000) AS INTEGER) - CAST(ROUND(credit * 10000) AS INTEGER)"
// A prefix test: 43010201 matches and 5001 does not, which leaves five of the fixture's six codes.
#define ROOT "account_code LIKE '4301%'"
#define NO_CARRY "NOT (account_code LIKE '43010108%' OR account_code LIKE '43010208%')"
// The brackets matter: AND binds tighter than OR, so without them "org_id = ?1 AND" would cover
// only the first prefix.
#define DIRECT "(account_code LIKE '43010102%' OR account_code LIKE '43010202%')"
#define LABOUR "(account_code LIKE '43010101%' OR account_code LIKE '43010201%')"

// The summary's journal figures in one grouped pass over the organisation's R&D lines:
// summed per project, account code and equipment flag, then put into the expense
// without carry-over, the direct input, the labour cost and the equipment debit per
// project by the code of each group (the lines without a project are one more project).
#define JOURNAL_ONCE                                                                                          \
  "SELECT project_id, COALESCE(SUM(CASE WHEN " NO_CARRY " THEN net ELSE 0 END), 0), COALESCE(SUM(CASE WHEN " \
  DIRECT " THEN net ELSE 0 END), 0), COALESCE(SUM(CASE WHEN " LABOUR " THEN net ELSE 0 END), 0), "            \
  "COALESCE(SUM(CASE WHEN " NO_CARRY " AND " DIRECT " AND is_equipment THEN debit ELSE 0 END), 0) FROM "      \
  "(SELECT project_id, account_code, cost_element_name LIKE '%设备%' AS is_equipment, SUM(" NET ") AS net, "   \
  "SUM(CAST(ROUND(debit * 10000) AS INTEGER)) AS debit FROM journal_entries WHERE org_id = ?1 AND " ROOT     \
  " GROUP BY project_id, account_code, is_equipment) AS g GROUP BY project_id"
// The same pass testing every condition on every line.
#define JOURNAL_PER_LINE                                                                                           \
  "SELECT project_id, COALESCE(SUM(CASE WHEN " NO_CARRY " THEN " NET " ELSE 0 END), 0), COALESCE(SUM(CASE "     \
  "WHEN " DIRECT " THEN " NET " ELSE 0 END), 0), COALESCE(SUM(CASE WHEN " LABOUR " THEN " NET                    \
  " ELSE 0 END), 0), COALESCE(SUM(CASE WHEN " NO_CARRY " AND " DIRECT " AND cost_element_name LIKE '%设备%' "     \
  "THEN CAST(ROUND(debit * 10000) AS INTEGER) ELSE 0 END), 0) FROM journal_entries WHERE org_id = ?1 AND " ROOT \
  " GROUP BY project_id"

// One iteration is the sum of all eight statements. The hours here include draft logs, unlike
// BM_RawRDWorktimeProgress. The journal pass returns 46 rows: 45 projects and the group without
// one.
void BM_RawSummary(benchmark::State& state) {
  Raw raw({
      "SELECT status, COUNT(*) FROM projects WHERE org_id = ?1 GROUP BY status",
      "SELECT COUNT(*) FROM members WHERE org_id = ?1 AND category = 'employee' AND (leave_date IS NULL OR leave_date = '')",
      "SELECT COUNT(*) FROM projects WHERE org_id = ?1",
      JOURNAL_ONCE,
      "SELECT COALESCE(SUM(CAST(ROUND(t.hours * 10000) AS INTEGER)), 0) FROM work_log_tasks t JOIN work_logs w ON "
      "w.id = t.work_log_id JOIN projects p ON p.id = w.project_id WHERE p.org_id = ?1",
      "SELECT d.cert_type, COUNT(*) FROM project_documents d JOIN projects ON projects.id = d.project_id WHERE "
      "projects.org_id = ?1 AND d.category = '项目成果' GROUP BY d.cert_type",
      "SELECT id, budget, code, name FROM projects WHERE org_id = ?1 ORDER BY id",
      "SELECT project_id, amount FROM project_budget_items WHERE sheet_type = 'budget' AND project_id IN (SELECT id "
      "FROM projects WHERE org_id = ?1) ORDER BY project_id, seq, id",
  });
  for (auto _ : state) {
    for (size_t i = 0; i < raw.stmts.size(); ++i) benchmark::DoNotOptimize(raw.Run(i));
  }
}

// The journal pass alone, the same testing every line, and the four separate scans the
// summary made before.
void BM_RawJournalOnce(benchmark::State& state) {
  // The inner grouping folds the 166,667 lines under 4301 into 192 groups of project, code and
  // equipment flag, so the outer prefix tests run 192 times instead of once a line.
  Raw raw({JOURNAL_ONCE});
  for (auto _ : state) benchmark::DoNotOptimize(raw.Run(0));
}

// Gives the same figures as JOURNAL_ONCE; the difference in time is what the inner grouping saves
// or costs.
void BM_RawJournalPerLine(benchmark::State& state) {
  Raw raw({JOURNAL_PER_LINE});
  for (auto _ : state) benchmark::DoNotOptimize(raw.Run(0));
}

// The second and third scans need no ROOT, as their prefixes already lie under 4301. The fourth
// adds net and equipment debit into one figure per project and leaves out lines without a project.
void BM_RawJournalFourScans(benchmark::State& state) {
  Raw raw({
      "SELECT COALESCE(SUM(" NET "), 0) FROM journal_entries WHERE org_id = ?1 AND " ROOT " AND " NO_CARRY,
      "SELECT COALESCE(SUM(" NET "), 0) FROM journal_entries WHERE org_id = ?1 AND " DIRECT,
      "SELECT COALESCE(SUM(" NET "), 0) FROM journal_entries WHERE org_id = ?1 AND " LABOUR,
      "SELECT project_id, COALESCE(SUM(" NET "), 0) + COALESCE(SUM(CASE WHEN " DIRECT " AND cost_element_name LIKE "
      "'%设备%' THEN CAST(ROUND(debit * 10000) AS INTEGER) ELSE 0 END), 0) FROM journal_entries WHERE org_id = ?1 AND "
      "project_id IS NOT NULL AND " ROOT " AND " NO_CARRY " GROUP BY project_id",
  });
  for (auto _ : state) {
    for (size_t i = 0; i < raw.stmts.size(); ++i) benchmark::DoNotOptimize(raw.Run(i));
  }
}

// The inner join drops projects without a matching line: for 2024 the fixture leaves 25 rows, the
// even project ids, since 43010202 only falls on odd i.
void BM_RawProjectRDRatio(benchmark::State& state) {
  Raw raw({
      "SELECT DISTINCT SUBSTR(entry_date, 1, 4) FROM journal_entries WHERE org_id = ?1 AND " ROOT " AND " NO_CARRY,
      "SELECT id, code, name FROM projects WHERE org_id = ?1 ORDER BY id",
      "SELECT projects.id, COALESCE(SUM(CAST(ROUND(j.debit * 10000) AS INTEGER) - CAST(ROUND(j.credit * 10000) AS "
      "INTEGER)), 0) FROM projects JOIN journal_entries j ON j.project_id = projects.id AND j.org_id = ?1 WHERE "
      "projects.org_id = ?1 AND SUBSTR(j.entry_date, 1, 4) = ?2 AND j.account_code LIKE '4301%' AND NOT "
      "(j.account_code LIKE '43010108%' OR j.account_code LIKE '43010208%') GROUP BY projects.id",
  });
  for (auto _ : state) {
    for (size_t i = 0; i < raw.stmts.size(); ++i) benchmark::DoNotOptimize(raw.Run(i, "2024"));
  }
}

// The name falls back from operator to creator to user when blank; the fixture fills in every
// operator, so the first applies. Effective logs of 2024 give 60 different people.
void BM_RawRDWorktimeProgress(benchmark::State& state) {
  Raw raw({
      "SELECT COALESCE(NULLIF(TRIM(t.operator), ''), NULLIF(TRIM(w.creator), ''), NULLIF(TRIM(u.name), ''), '未填写') "
      "AS person, COALESCE(SUM(CAST(ROUND(t.hours * 10000) AS INTEGER)), 0) FROM work_log_tasks t JOIN work_logs w ON "
      "w.id = t.work_log_id JOIN projects p ON p.id = w.project_id LEFT JOIN users u ON u.id = w.creator_user_id "
      "WHERE p.org_id = ?1 AND w.status = 'effective' AND SUBSTR(w.work_date, 1, 4) = ?2 GROUP BY person",
      "SELECT COUNT(*) FROM members WHERE org_id = ?1 AND category = 'employee' AND (leave_date IS NULL OR leave_date = '')",
  });
  for (auto _ : state) {
    for (size_t i = 0; i < raw.stmts.size(); ++i) benchmark::DoNotOptimize(raw.Run(i, "2024"));
  }
}

// Benchmarks run in this order unless filtered, each reference just before the call it is compared
// with.
BENCHMARK(BM_RawJournalOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawJournalPerLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawJournalFourScans)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawProjectRDRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectRDRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRDWorktimeProgress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RDWorktimeProgress)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();

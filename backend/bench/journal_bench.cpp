// The journal against references measured in the same run:
//  (a) importing a workbook of 20,000 lines (40 subject paths, 20 projects, 300
//      materials) through ImportJournalEntries, against ParseXLSXFirstSheet alone on
//      the same file;
//  (b) the query over 200,000 lines with a start date in the middle, against the same
//      two statements (the opening sum, the ordered listing with the project join) on
//      the sqlite3 C API; and the query with its JSON reply.
//
//   cmake --build build --target bench_journal && build/backend/bench/bench_journal
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/project.hpp"
#include "internal/seed/seed.hpp"
#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "platform/json/writer.hpp"
#include "bench/bench_files.hpp"
#include "platform/orm/query.hpp"

namespace tamrel {
namespace {

using journalentrycrud::JournalEntryCrud;

constexpr uint64_t kOrg = 1;
constexpr uint64_t kUser = 7;
constexpr int kImportLines = 20000;
constexpr int kQueryLines = 200000;

using bench::Check;
using bench::Remove;
using bench::TempPath;

// A migrated database with the standard tree, 20 granted projects (order numbers
// ORD-1 ... ORD-20).
std::unique_ptr<sql::DB> OpenDatabase(const std::string& path) {
  Remove(path);
  auto db = sql::DB::Open("sqlite", path);
  Ctx ctx;
  database::AutoMigrate(ctx, *db);
  seed::EnsureStandardSubjects(ctx, *db);
  for (int i = 1; i <= 20; ++i) {
    model::Project p;
    p.code = fmt::format("PRJ-B-{:02d}", i);
    p.org_id = kOrg;
    p.name = fmt::format("项目{}", i);
    p.order_numbers = fmt::format("ORD-{}", i);
    orm::Create(ctx, *db, p);
    model::UserProjectPermission g;
    g.user_id = kUser;
    g.project_id = p.id;
    g.authorized = true;
    orm::Create(ctx, *db, g);
  }
  return db;
}

// 40 subject paths: 20 under each expensed category's new levels, half of them raw
// materials with one of 300 materials.
std::string ImportWorkbook(int lines) {
  using ucbase::XLSXCell;
  std::vector<std::vector<XLSXCell>> rows;
  auto text = [](std::string t) { return XLSXCell{std::move(t), std::nullopt}; };
  rows.push_back({text("凭证号"), text("日期"), text("摘要"), text("科目"), text("项目名称"), text("订单号"), text("借方"),
                  text("贷方"), text("材料"), text("数量")});
  for (int i = 0; i < lines; ++i) {
    const int path = i % 40;
    const bool raw = path >= 20;
    std::string subject = raw ? fmt::format("原材料-钢材{}", path) : fmt::format("研发支出/费用化支出/人员人工费用/明细{}", path);
    rows.push_back({text(fmt::format("记-{:05d}", i / 4)),
                    text(fmt::format("2024-{:02d}-{:02d}", i % 12 + 1, i % 28 + 1)),
                    text("摘要"),
                    text(subject),
                    text(i % 2 ? fmt::format("项目{}", i % 20 + 1) : ""),
                    text(fmt::format("ord {}", i % 20 + 1)),
                    ucbase::XLSXNumber(100 + i % 97),
                    ucbase::XLSXNumber(0),
                    text(raw ? fmt::format("物料{}", i % 300) : ""),
                    raw ? ucbase::XLSXNumber(2) : text("")});
  }
  return ucbase::BuildXLSXSingleSheet("序时账", rows);
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string file = ImportWorkbook(kImportLines);
  for (auto _ : state) benchmark::DoNotOptimize(ucbase::ParseXLSXFirstSheet(file));
  state.counters["lines"] = kImportLines;
}

void BM_Import(benchmark::State& state) {
  logger::SetSink([](std::string_view) {});
  const std::string file = ImportWorkbook(kImportLines);
  const std::string path = TempPath("journal-import");
  auto db = OpenDatabase(path);
  JournalEntryCrud uc(*db);
  Ctx ctx;
  for (auto _ : state) {
    auto r = uc.ImportJournalEntries(ctx, {kOrg, kUser, "bench.xlsx", file});
    if (r.ImportedCount != kImportLines) throw std::runtime_error("import");
    state.PauseTiming();
    db->Exec(ctx, "DELETE FROM journal_entries");
    state.ResumeTiming();
  }
  Remove(path);
}

struct QueryFixture {
  std::string path = TempPath("journal-query");
  std::unique_ptr<sql::DB> db;
  QueryFixture() {
    db = OpenDatabase(path);
    Ctx ctx;
    std::vector<model::JournalEntry> lines;
    lines.reserve(kQueryLines);
    for (int i = 0; i < kQueryLines; ++i) {
      model::JournalEntry e;
      e.org_id = kOrg;
      e.project_id = static_cast<uint64_t>(i % 20 + 1);
      e.account_code = i % 3 ? "43010201" : "43010101";
      e.entry_date = fmt::format("2024-{:02d}-{:02d}", i * 12 / kQueryLines + 1, i % 28 + 1);
      e.voucher_no = fmt::format("记-{:06d}", i);
      e.summary = "研发人员工资";
      e.order_number = fmt::format("ORD-{}", i % 20 + 1);
      e.debit = orm::Decimal::FromScaled(10000 + i % 977, 2);
      e.credit = orm::Decimal::FromScaled(i % 5 == 0 ? 3000 + i % 131 : 0, 2);
      lines.push_back(std::move(e));
    }
    db->Transaction(ctx, [&](sql::Tx& tx) { orm::CreateBatch(ctx, tx, lines, 500); });
  }
  ~QueryFixture() { Remove(path); }
};

QueryFixture& Fixture() {
  static QueryFixture f;
  return f;
}

journalentrycrud::JournalEntryQuery MidYear() {
  journalentrycrud::JournalEntryQuery q;
  q.StartDate = "2024-07-01";
  return q;
}

void BM_Query(benchmark::State& state, bool with_json) {
  JournalEntryCrud uc(*Fixture().db);
  Ctx ctx;
  size_t rows = 0;
  for (auto _ : state) {
    auto out = uc.FindJournalEntriesByQuery(ctx, kOrg, MidYear());
    rows = out.size();
    if (with_json) {
      json::Writer w;
      w.BeginArray();
      for (const auto& e : out) model::WriteJSON(w, e);
      w.EndArray();
      benchmark::DoNotOptimize(w.Take());
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The list route's reply: the lines read in pages and written as they come, the encoded
// pieces handed on (here: counted and dropped) as the transport would send them.
void BM_QueryStreamed(benchmark::State& state) {
  JournalEntryCrud uc(*Fixture().db);
  Ctx ctx;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    json::Writer w;
    w.FlushTo([&](std::string_view piece) { bytes += piece.size(); }, 64 * 1024);
    w.BeginArray();
    uc.EachJournalEntry(ctx, kOrg, MidYear(), [&](const model::JournalEntry& e) { model::WriteJSON(w, e); });
    w.EndArray();
    bytes += w.str().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same two statements by hand: the opening sum, then every line of the range with
// its project's name, read into records (amounts as doubles, texts copied).
void BM_RawSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(Fixture().path.c_str(), &db), db);
  const char* opening_sql =
      "SELECT COALESCE(SUM(journal_entries.debit - journal_entries.credit), 0) AS net FROM journal_entries "
      "LEFT JOIN projects ON projects.id = journal_entries.project_id WHERE (journal_entries.org_id = ? OR "
      "journal_entries.org_id IS NULL) AND journal_entries.entry_date < ?";
  const char* list_sql =
      "SELECT journal_entries.*, projects.name AS project_name FROM journal_entries LEFT JOIN projects ON "
      "projects.id = journal_entries.project_id WHERE (journal_entries.org_id = ? OR journal_entries.org_id IS "
      "NULL) AND journal_entries.entry_date >= ? ORDER BY journal_entries.entry_date asc, journal_entries.id asc";
  sqlite3_stmt* opening = nullptr;
  sqlite3_stmt* list = nullptr;
  Check(sqlite3_prepare_v2(db, opening_sql, -1, &opening, nullptr), db);
  Check(sqlite3_prepare_v2(db, list_sql, -1, &list, nullptr), db);
  // Every column of the statement into a record: ids and amounts as numbers, texts
  // (the two time stamps included) copied, the running balance in doubles.
  struct Line {
    int64_t id, org_id, project_id, subject_id, material_id, creator;
    std::string code, date, voucher, summary, counter, order, cost_element, material, created, updated, project;
    double qty, debit, credit, balance;
  };
  size_t rows = 0;
  for (auto _ : state) {
    sqlite3_reset(opening);
    sqlite3_bind_int64(opening, 1, kOrg);
    sqlite3_bind_text(opening, 2, "2024-07-01", -1, SQLITE_STATIC);
    Check(sqlite3_step(opening), db);
    double balance = sqlite3_column_double(opening, 0);
    sqlite3_reset(list);
    sqlite3_bind_int64(list, 1, kOrg);
    sqlite3_bind_text(list, 2, "2024-07-01", -1, SQLITE_STATIC);
    std::vector<Line> out;
    auto text = [&](int c) { return bench::ColumnText(list, c); };
    // The column order of the table: id, org_id, project_id, account_subject_id,
    // material_id, creator_user_id, account_code, entry_date, voucher_no, summary,
    // counter_account, order_number, cost_element_name, material_name, qty, debit,
    // credit, created_at, updated_at, then project_name.
    while (sqlite3_step(list) == SQLITE_ROW) {
      Line l{sqlite3_column_int64(list, 0), sqlite3_column_int64(list, 1), sqlite3_column_int64(list, 2),
             sqlite3_column_int64(list, 3), sqlite3_column_int64(list, 4), sqlite3_column_int64(list, 5),
             text(6), text(7), text(8), text(9), text(10), text(11), text(12), text(13), text(17), text(18), text(19),
             sqlite3_column_double(list, 14), sqlite3_column_double(list, 15), sqlite3_column_double(list, 16), 0};
      balance += l.debit - l.credit;
      l.balance = balance;
      out.push_back(std::move(l));
    }
    rows = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
  sqlite3_finalize(opening);
  sqlite3_finalize(list);
  sqlite3_close(db);
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, list, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, json, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryStreamed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();

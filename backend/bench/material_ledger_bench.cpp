// The organisation's material ledger over 20,000 effective lines of 200 materials with a
// start date in the middle, against its two statements (the opening groups, the ordered
// listing with the document and project joins) on the sqlite3 C API with the running
// balances in doubles; and the ledger with its JSON reply.
//
//   cmake --build build --target bench_material_ledger && build/backend/bench/bench_material_ledger
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_files.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/project.hpp"
#include "internal/seed/seed.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel {
namespace {

using materialdoccrud::MaterialDocCrud;

// Times one material ledger over a seeded SQLite file in two ways: through MaterialDocCrud, with
// or without writing the JSON reply, and through two hand-written statements on the C API. The
// first call of Data() builds the Fixture before a timed loop starts, and the benchmarks then
// share it. The raw side sums the documents before kStart into opening balances, then walks the
// later lines in order and carries each balance forward. Both sides report their row count, so a
// difference in what they return shows beside the times.
constexpr uint64_t kOrg = 1;
constexpr int kLines = 20000;
constexpr int kMaterials = 200;
// kLines must stay a multiple of this: the fixture makes kLines / kLinesPerDoc documents, 2,000
// here, with this many lines each.
constexpr int kLinesPerDoc = 10;
constexpr const char* kStart = "2024-07-01";

using bench::Check;
using bench::Remove;
using bench::TempPath;

struct Fixture {
  std::string path = TempPath("material-ledger");
  std::unique_ptr<sql::DB> db;
  Fixture() {
    Remove(path);
    db = sql::DB::Open("sqlite", path);
    Ctx ctx;
    database::AutoMigrate(ctx, *db);
    seed::EnsureStandardSubjects(ctx, *db);
    std::vector<uint64_t> projects;
    for (int i = 1; i <= 10; ++i) {
      model::Project p;
      p.code = fmt::format("PRJ-L-{:02d}", i);
      p.org_id = kOrg;
      p.name = fmt::format("项目{}", i);
      orm::Create(ctx, *db, p);
      projects.push_back(p.id);
    }
    // Every fourth document is an issue; dates run through the year in order.
    db->Transaction(ctx, [&](sql::Tx& tx) {
      // Lines are gathered over all documents and stored after the loop, each already carrying the
      // id of its stored document; 20,000 lines go in as 40 batches of 500.
      std::vector<model::MaterialDocItem> items;
      const int docs = kLines / kLinesPerDoc;
      for (int d = 0; d < docs; ++d) {
        model::MaterialDoc doc;
        doc.org_id = kOrg;
        doc.project_id = projects[static_cast<size_t>(d) % projects.size()];
        doc.doc_type = d % 4 == 3 ? "issue" : "receipt";
        doc.status = "effective";
        doc.code = fmt::format("DJ-2024-{:04d}", d + 1);
        // The month follows the document's place in the run, and the day cycles through 1 to 28,
        // which exist in every month. With 2,000 documents, d = 1000 gives 1000 * 12 / 2000 + 1 =
        // 7 and 1000 % 28 + 1 = 21, so 2024-07-21. The first 1,000 documents fall before kStart
        // and the rest after it.
        doc.doc_date = fmt::format("2024-{:02d}-{:02d}", d * 12 / docs + 1, d % 28 + 1);
        orm::Create(ctx, tx, doc);
        for (int k = 0; k < kLinesPerDoc; ++k) {
          const int line = d * kLinesPerDoc + k;
          model::MaterialDocItem it;
          it.doc_id = doc.id;
          it.seq = k + 1;
          it.material_code = fmt::format("M-{:03d}", line % kMaterials);
          it.material_name = fmt::format("物料{}", line % kMaterials);
          it.spec = "Q235";
          it.unit = "kg";
          it.qty = orm::Decimal::FromScaled(100 + line % 37, 1);
          it.price = orm::Decimal::FromScaled(250 + line % 11, 2);
          it.amount = it.qty * it.price;
          items.push_back(std::move(it));
        }
      }
      orm::CreateBatch(ctx, tx, items, 500);
    });
  }
  ~Fixture() { Remove(path); }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

// Takes the start date that BM_RawSqlite binds, so both ledgers begin on the same day.
materialdoccrud::MaterialLedgerQuery Query() { return {"1001", kStart, "", std::nullopt}; }

void BM_Ledger(benchmark::State& state, bool with_json) {
  logger::SetSink([](std::string_view) {});
  MaterialDocCrud uc(*Data().db);
  Ctx ctx;
  size_t rows = 0;
  for (auto _ : state) {
    auto out = uc.FindMaterialLedgerByQuery(ctx, kOrg, Query());
    rows = out.size();
    // Writing happens inside the timed loop, so the json figure is the list figure plus the cost
    // of the reply.
    if (with_json) {
      json::Writer w;
      w.BeginArray();
      for (const auto& r : out) materialdoccrud::WriteJSON(w, r);
      w.EndArray();
      benchmark::DoNotOptimize(w.Take());
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The ledger's two statements by hand (the type lists written out), read into records
// with every column, the balances kept per material key in doubles.
void BM_RawSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(Data().path.c_str(), &db), db);
  // Both statements share this filter and its numbered parameters: ?1 is the organisation, used
  // twice but bound once, and ?2 in their tails is the start date. The LEFT JOIN keeps a document
  // without a project, provided it names the organisation itself.
  const std::string where =
      " FROM material_doc_items i JOIN material_docs d ON d.id = i.doc_id"
      " LEFT JOIN projects p ON p.id = d.project_id"
      " WHERE (d.org_id = ?1 OR (d.org_id IS NULL AND p.org_id = ?1))"
      " AND d.status = 'effective' AND d.doc_type IN ('receipt', 'issue')";
  // Sums run on integers of ten-thousandths, so adding many lines gathers no floating error: 13.6
  // goes in as 136000, negated for an issue, and the reader divides the total by 10000.
  const std::string opening_sql =
      "SELECT i.material_code, i.material_name,"
      " COALESCE(SUM(CASE WHEN d.doc_type IN ('receipt') THEN CAST(ROUND(i.qty * 10000) AS INTEGER)"
      " ELSE -CAST(ROUND(i.qty * 10000) AS INTEGER) END), 0),"
      " COALESCE(SUM(CASE WHEN d.doc_type IN ('receipt') THEN CAST(ROUND(i.amount * 10000) AS INTEGER)"
      " ELSE -CAST(ROUND(i.amount * 10000) AS INTEGER) END), 0)" +
      where + " AND d.doc_date < ?2 GROUP BY i.material_code, i.material_name";
  // The running balances depend on this order; the document id, line number and line id settle the
  // sequence of lines that share a date.
  const std::string list_sql =
      "SELECT d.id, d.doc_type, d.code, d.voucher_no, d.doc_date, d.project_id, p.name, i.material_id,"
      " i.material_code, i.material_name, i.spec, i.unit, i.qty, i.price, i.amount" +
      where + " AND d.doc_date >= ?2 ORDER BY d.doc_date ASC, d.id ASC, i.seq ASC, i.id ASC";
  sqlite3_stmt* opening = nullptr;
  sqlite3_stmt* list = nullptr;
  Check(sqlite3_prepare_v2(db, opening_sql.c_str(), -1, &opening, nullptr), db);
  Check(sqlite3_prepare_v2(db, list_sql.c_str(), -1, &list, nullptr), db);
  struct Line {
    int64_t doc_id, project_id, material_id;
    std::string doc_type, doc_code, voucher, date, project, code, name, spec, unit;
    double qty, price, amount, balance_qty, balance_amount, balance_price;
  };
  auto text = bench::ColumnText;
  size_t rows = 0;
  for (auto _ : state) {
    std::unordered_map<std::string, std::pair<double, double>> balance;
    sqlite3_reset(opening);
    sqlite3_bind_int64(opening, 1, kOrg);
    sqlite3_bind_text(opening, 2, kStart, -1, SQLITE_STATIC);
    while (sqlite3_step(opening) == SQLITE_ROW) {
      auto& b = balance[text(opening, 0)];
      // Rows are grouped by code and name but the map is keyed by code alone, so a code with two
      // names gives two rows, which are added together here.
      b.first += static_cast<double>(sqlite3_column_int64(opening, 2)) / 10000;
      b.second += static_cast<double>(sqlite3_column_int64(opening, 3)) / 10000;
    }
    sqlite3_reset(list);
    sqlite3_bind_int64(list, 1, kOrg);
    sqlite3_bind_text(list, 2, kStart, -1, SQLITE_STATIC);
    std::vector<Line> out;
    while (sqlite3_step(list) == SQLITE_ROW) {
      // The initialisers follow the order of Line's members, not of the columns, hence 0, 5 and 7
      // before the texts; the three balances are filled in below.
      Line l{sqlite3_column_int64(list, 0), sqlite3_column_int64(list, 5), sqlite3_column_int64(list, 7),
             text(list, 1), text(list, 2), text(list, 3), text(list, 4), text(list, 6), text(list, 8),
             text(list, 9), text(list, 10), text(list, 11), sqlite3_column_double(list, 12),
             sqlite3_column_double(list, 13), sqlite3_column_double(list, 14), 0, 0, 0};
      auto& b = balance[l.code];
      const double sign = l.doc_type == "receipt" ? 1 : -1;
      b.first += sign * l.qty;
      b.second += sign * l.amount;
      l.balance_qty = b.first;
      l.balance_amount = b.second;
      // Average price of what is left, or 0 when the quantity is exactly zero. An opening of 10
      // for 25.00 and a receipt of 10 for 26.00 give 51.00 / 20 = 2.55.
      l.balance_price = b.first != 0 ? b.second / b.first : 0;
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

BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ledger, list, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ledger, json, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();

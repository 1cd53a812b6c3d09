/*
 * Exercises the report store on each back end the suite is instantiated for, then checks two
 * groups of plain helpers that need no database. Most store tests build an input whose payload
 * references point at local headers and items, save it in a transaction, and compare what the
 * readers or direct table queries give back. The save also writes ids and numbers into those
 * locals, so they must outlive the call, and several tests read their expectations from them. The
 * clock is fixed in 2025, which is why expected report numbers carry that year.
 */
#include "internal/usecase/reporting/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>

#include "internal/database/testing.hpp"
#include "internal/model/attachment.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

// A header payload holding the common fields the store fills by column name, plus a note it knows
// nothing about. The note can therefore only come back through the stored JSON.
struct TestHeader {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string report_no;
  std::string note;
  uint64_t created_by = 0;
  orm::Time created_at;
  orm::Time updated_at;

  // The table is a function-local static because Payload() keeps its address: a descriptor built
  // per call would dangle in the PayloadRef. The column strings are both the JSON keys and the
  // names by which the store finds its common fields, so renaming one changes both.
  static const orm::Table<TestHeader>& Schema() {
    static const auto t = orm::Table<TestHeader>("test_header")
                              .Col("id", &TestHeader::id)
                              .Col("org_id", &TestHeader::org_id)
                              .Col("report_no", &TestHeader::report_no)
                              .Col("note", &TestHeader::note)
                              .Col("created_by", &TestHeader::created_by)
                              .Col("created_at", &TestHeader::created_at)
                              .Col("updated_at", &TestHeader::updated_at);
    return t;
  }
};

// An item payload whose id, report_id and seq come from the store; seq only while it is 0. Input()
// also uses the name as the row key.
struct TestItem {
  uint64_t id = 0;
  uint64_t report_id = 0;
  int seq = 0;
  std::string name;
  Decimal hours;

  static const orm::Table<TestItem>& Schema() {
    static const auto t = orm::Table<TestItem>("test_item")
                              .Col("id", &TestItem::id)
                              .Col("report_id", &TestItem::report_id)
                              .Col("seq", &TestItem::seq)
                              .Col("name", &TestItem::name)
                              .Col("hours", &TestItem::hours);
    return t;
  }
};

// 2025-06-15 12:00 local time.
std::chrono::system_clock::time_point testNow() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 5 mean June 2025.
  tm.tm_year = 125;
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 or 1 could
  // shift the hour in some zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The fixture runs once per back end and gives each test a UseCase on the migrated database with
// the fixed clock. UseCase keeps only a reference to the database, so it must not be used after
// that is gone.
class StoreTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // next line would go on to use the database of a skipped test.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(*db_, testNow);
  }

  // Stores a bare header with that number (as an earlier run would have).
  void Stored(std::optional<uint64_t> org, const std::string& no, const std::string& type = "x") {
    // Goes straight to the table, past the numbering, so a test can plant any number it likes. The
    // default type differs from the one Input() uses, yet the planted numbers count, because
    // nextReportNo takes a prefix and no type.
    AggregateReport h;
    h.org_id = org;
    h.report_type = type;
    h.report_no = no;
    orm::Create(ctx_, *db_, h);
  }

  // Adds only the attachment record; no file is written. The owner type must stay equal to
  // kAttachmentOwnerReport, or the store would not see the attachment as the report's.
  void Attach(uint64_t report_id, const std::string& url, uint64_t org = 1) {
    model::Attachment a;
    a.org_id = org;
    a.owner_type = "report";
    a.owner_id = report_id;
    a.file_url = url;
    orm::Create(ctx_, *db_, a);
  }

  // Taking the input by value copies the payload references, not the payloads, so the caller's
  // header and items still receive their ids. An error inside the transaction reaches the caller,
  // where Refusal can read it.
  AggregateReport Save(aggregateReportInput in) {
    return db_->Transaction(ctx_, [&](sql::Tx& tx) { return uc_->saveAggregateReport(ctx_, tx, in); });
  }

  // The padding around the period, the user name and the source texts is deliberate: the save test
  // expects these trimmed. The result points into the header and the vector, so neither may be
  // destroyed nor the vector resized before the save has run.
  aggregateReportInput Input(TestHeader* h, std::vector<TestItem>* items, uint64_t user = 5) {
    aggregateReportInput in;
    in.OrgID = 1;
    in.ReportType = "rd_product_destination";
    in.NoPrefix = "PD";
    in.PeriodValue = " 2025-03 ";
    in.GeneratedBy = " 张三 ";
    in.CreatedBy = user;
    in.Report = Payload(*h);
    // Iterates by reference because Payload() stores the item's address; a copy here would leave
    // dangling pointers and the vector without its ids.
    for (TestItem& it : *items) {
      aggregateReportRowInput r;
      r.RowKey = it.name;
      r.ItemPtr = Payload(it);
      // Exactly one source per row, so tests can expect equal counts of rows and sources.
      r.Sources.push_back({" work_log ", 11, " sub ", " RZ-1 ", R"({"a":1})"});
      in.Rows.push_back(std::move(r));
    }
    return in;
  }

  std::unique_ptr<UseCase> uc_;
};

TEST_P(StoreTest, NumbersFollowTheLargestSuffixOfTheOrganisation) {
  struct Case {
    std::vector<std::string> stored;
    int attempt;
    std::string want;
  };
  // The number is the largest suffix plus one plus the attempt: 7 gives 08, and with attempt 1
  // gives 09. PD-2025-03-17 does not count as 17, or the second case would give 18. Suffixes
  // compare as numbers and two digits are only the minimum width, so 99 leads to 100. Another year
  // or prefix leaves the count at 01.
  const Case cases[] = {
      {{}, 0, "PD-2025-01"},
      {{"PD-2025-07", "PD-2025-03-17"}, 0, "PD-2025-08"},
      {{"PD-2025-07"}, 1, "PD-2025-09"},  // a first attempt that clashed
      {{"PD-2025-99"}, 0, "PD-2025-100"},
      {{"PD-2024-40", "RS-2025-30"}, 0, "PD-2025-01"},
  };
  uint64_t org = 100;
  for (const Case& c : cases) {
    // A fresh organisation per case keeps the numbers planted by earlier cases out of the later
    // ones.
    ++org;
    for (const std::string& no : c.stored) Stored(org, no);
    Stored(org + 1000, "PD-2025-50");  // another organisation's numbers do not count
    sql::Tx tx = db_->Begin(ctx_);
    EXPECT_EQ(uc_->nextReportNo(ctx_, tx, "PD", org, c.attempt), c.want) << c.want;
    tx.Rollback(ctx_);
  }
  // Reports without an organisation form a group of their own: the 50s and 99 stored above for
  // real organisations do not raise this result above 05.
  Stored(std::nullopt, "PD-2025-04");
  sql::Tx tx = db_->Begin(ctx_);
  EXPECT_EQ(uc_->nextReportNo(ctx_, tx, "PD", std::nullopt, 0), "PD-2025-05");
}

TEST_P(StoreTest, SaveWritesHeaderRowsSourcesAndCommonFields) {
  TestHeader h;
  h.note = "n";
  h.id = 999;  // the store's id wins
  // With 200 rows per statement, 450 rows take two full inserts and a partial one, so ids and
  // sequences must also hold across batch borders.
  std::vector<TestItem> items(450);
  for (size_t i = 0; i < items.size(); ++i) items[i].name = "k" + std::to_string(i);
  // A key that is blank after trimming is replaced by the row's position counted from 1, so index
  // 2 becomes row-3.
  items[2].name = "  ";
  // This key has 131 characters. The cut at 128 code points drops two of the letters and the final
  // multi-byte character.
  items[3].name = std::string(130, 'a') + "尾";
  items[4].seq = 77;  // a sequence of its own stays
  AggregateReport saved = Save(Input(&h, &items));
  EXPECT_EQ(saved.report_no, "PD-2025-01");
  EXPECT_EQ(saved.period_value, "2025-03");
  EXPECT_EQ(saved.generated_by, "张三");
  EXPECT_EQ(saved.created_by, std::optional<uint64_t>(5));
  EXPECT_EQ(h.id, saved.id);
  EXPECT_EQ(h.report_no, "PD-2025-01");
  EXPECT_EQ(h.created_by, 5u);

  auto s = uc_->getAggregateReport(ctx_, 1, "rd_product_destination", saved.id);
  ASSERT_EQ(s.rows.size(), 450u);
  EXPECT_EQ(s.rows[2].row_key, "row-3");
  EXPECT_EQ(s.rows[3].row_key, std::string(128, 'a'));
  EXPECT_EQ(s.rows[449].seq, 450);
  auto d = uc_->getAggregateReportDetail<TestHeader, TestItem>(ctx_, 1, "rd_product_destination",
                                                               saved.id);
  EXPECT_EQ(d.report.note, "n");
  EXPECT_EQ(d.report.id, saved.id);
  ASSERT_EQ(d.items.size(), 450u);
  EXPECT_EQ(d.items[0].seq, 1);
  EXPECT_EQ(d.items[4].seq, 77);
  // The item and the raw row at the same index must agree, which shows that decoding keeps the
  // order of the rows.
  EXPECT_EQ(d.items[10].id, s.rows[10].id);
  EXPECT_EQ(d.items[10].report_id, saved.id);

  auto sources = uc_->listAggregateReportRowSources(ctx_, 1, saved.id, s.rows[0].id);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].source_type, "work_log");
  EXPECT_EQ(sources[0].source_sub_id, "sub");
  EXPECT_EQ(sources[0].source_code, "RZ-1");
  EXPECT_EQ(sources[0].meta_json, R"({"a":1})");
  // Counts the whole table: one source for each of the 450 rows, none lost or doubled at a batch
  // border.
  EXPECT_EQ(orm::From<AggregateReportRowSource>(ctx_, *db_).Count(), 450);
  // A row of another report, another organisation, another type: not found.
  for (auto fn : std::vector<std::function<void()>>{
           [&] { uc_->listAggregateReportRowSources(ctx_, 1, saved.id, s.rows[0].id + 100000); },
           [&] { uc_->listAggregateReportRowSources(ctx_, 2, saved.id, s.rows[0].id); },
           [&] { uc_->getAggregateReport(ctx_, 1, "worktime", saved.id); },
           [&] { uc_->getAggregateReport(ctx_, std::nullopt, "rd_product_destination", saved.id); },
       }) {
    // Each mismatch gives the same text as a missing record, including the lookup without an
    // organisation.
    EXPECT_EQ(Refusal(fn), "record not found");
  }
}

// The texts a header and its sources copy from stored records (a project's code and
// name, the user's name, a source's code) are kept as far as their columns hold them,
// cut between characters, when a record holds a longer one: the report is made, new and
// as a replacement, and its payload keeps the whole text.
TEST_P(StoreTest, CopiedTextsLongerThanTheirColumnsAreFittedNotRefused) {
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The column holds 255 characters, so the cut falls after the first emoji: 254 + 1 = 255. That
  // emoji takes four bytes in UTF-8 and two units in UTF-16, so a cut counted in either would drop
  // or split it.
  const std::string name = repeat("名", 254) + repeat("😀", 46);  // 300 characters
  const std::string fitted = repeat("名", 254) + "😀";
  TestHeader h;
  h.note = name;
  std::vector<TestItem> items(2);
  items[0].name = "甲";
  items[1].name = "乙";
  // The order matters: the first pass creates the report whose id the second pass looks up as its
  // target.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacement" : "new");
    aggregateReportInput in = Input(&h, &items);
    if (replace) in.TargetID = orm::From<AggregateReport>(ctx_, *db_).Pluck<uint64_t>("id").front();
    in.ProjectCode = repeat("P", 300);
    in.ProjectName = name;
    in.GeneratedBy = name;
    in.Rows[1].Sources[0].SourceCode = name;
    const AggregateReport saved = Save(std::move(in));
    const AggregateReport stored = orm::From<AggregateReport>(ctx_, *db_).Where("id = ?", saved.id).First();
    EXPECT_EQ(stored.project_name, fitted);
    EXPECT_EQ(stored.generated_by, fitted);
    EXPECT_EQ(stored.project_code, repeat("P", 255));
    auto s = uc_->getAggregateReport(ctx_, 1, "rd_product_destination", saved.id);
    ASSERT_EQ(s.rows.size(), 2u);
    auto sources = uc_->listAggregateReportRowSources(ctx_, 1, saved.id, s.rows[1].id);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].source_code, fitted);
    auto d = uc_->getAggregateReportDetail<TestHeader, TestItem>(ctx_, 1, "rd_product_destination", saved.id);
    EXPECT_EQ(d.report.note, name);
  }
  // Still one report after both passes, so the second one replaced the first instead of adding to
  // it.
  EXPECT_EQ(orm::From<AggregateReport>(ctx_, *db_).Count(), 1);
}

// Each stored row's payload names the row's own id and its report, and ids are never
// handed out twice, not even those of the newest report after it was deleted.
TEST_P(StoreTest, RowPayloadsCarryTheirRowIdsAndIdsAreNotReused) {
  TestHeader h;
  std::vector<TestItem> items(3);
  const AggregateReport first = Save(Input(&h, &items));
  // Read from the item the save filled in, since the row itself is gone after the delete. A table
  // that numbered from its largest remaining id would hand this value out again.
  const uint64_t last_first = items.back().id;
  uc_->DeleteReport(ctx_, 1, 5, first.id);

  TestHeader h2;
  std::vector<TestItem> items2(250);  // more than one batch
  const AggregateReport second = Save(Input(&h2, &items2));
  const auto rows = orm::From<AggregateReportRow>(ctx_, *db_).Order("seq asc").Find();
  ASSERT_EQ(rows.size(), 250u);
  EXPECT_GT(rows.front().id, last_first);
  for (const AggregateReportRow& r : rows) {
    TestItem stored;
    // Parses the stored text directly. decodeAggregateRows is handed the row and the report id as
    // well, and could cover up a wrong id inside the JSON.
    unmarshalJSON(r.row_json, Payload(stored));
    EXPECT_EQ(stored.id, r.id);
    EXPECT_EQ(stored.report_id, second.id);
    EXPECT_EQ(stored.seq, r.seq);
    EXPECT_EQ(items2[r.seq - 1].id, r.id);
  }
}

// Every back end stores the same rows and sources and links each source to its own row,
// across several multi-row statements with a partial last one, for a new report and for
// its rewrite in place. On MySQL the save also runs with spaced auto-increment ids, where
// the ids a batch reports cannot be counted on and are asked for instead, and with a row
// of another report inserted between two of its batches (as another session's insert
// would be), which numbers the next batch otherwise than the store expects.
TEST_P(StoreTest, ManyRowsAndSourcesAreStoredAndLinkedAlike) {
  // What one stored row must look like: its key and its sources in the order they were given.
  struct Want {
    std::string key;
    std::vector<aggregateReportRowSourceInput> sources;
  };
  // Row i gets i % 4 sources, some without a source id.
  auto build = [](size_t n, const std::string& tag, std::vector<TestItem>* items, std::vector<Want>* want) {
    // Assigning fresh items clears any ids and sequences, so the store has to fill them all.
    items->assign(n, TestItem{});
    want->assign(n, Want{});
    // The key holds a control character and differs from the name, so a mix-up of the two or a
    // lost separator shows. Hours grow by a quarter: row 3 holds 75 at scale 2, which is 0.75.
    for (size_t i = 0; i < n; ++i) {
      (*items)[i].name = fmt::format("{}-{}", tag, i);
      (*items)[i].hours = Decimal::FromScaled(static_cast<int64_t>(i) * 25, 2);
      (*want)[i].key = fmt::format("{}\x1f{}", tag, i);
      // Rows 0 to 3 get none, one, two and three sources, then the pattern repeats. A source id is
      // i * 10 + j, so row 5's only source has 50 and no two rows share one; a third source (j =
      // 2) has none.
      for (size_t j = 0; j < i % 4; ++j) {
        (*want)[i].sources.push_back(
            {"journal_entry", j == 2 ? std::nullopt : std::optional<uint64_t>(i * 10 + j),
             fmt::format("s{}", j), fmt::format("JZ-{}", i), fmt::format(R"({{"i":{},"j":{}}})", i, j)});
      }
    }
  };
  // Pairs each item with the key and sources at the same index, so both vectors must have the same
  // length. The items are taken by pointer because the save writes into them.
  auto input = [](std::vector<TestItem>* items, const std::vector<Want>& want, TestHeader* h) {
    aggregateReportInput in;
    in.OrgID = 1;
    in.ReportType = "rd_aux_ledger";
    in.NoPrefix = "RX";
    in.CreatedBy = 5;
    in.Report = Payload(*h);
    for (size_t i = 0; i < items->size(); ++i) {
      aggregateReportRowInput r;
      r.RowKey = want[i].key;
      r.ItemPtr = Payload((*items)[i]);
      r.Sources = want[i].sources;
      in.Rows.push_back(std::move(r));
    }
    return in;
  };
  // The stored rows of the report, in seq order, against what was saved.
  auto check = [&](const AggregateReport& saved, const std::vector<TestItem>& items,
                   const std::vector<Want>& want, const std::string& label) {
    // An ASSERT in here ends only this lambda, not the test, so the calling loop goes on after a
    // failed comparison.
    SCOPED_TRACE(label);
    const auto rows = orm::From<AggregateReportRow>(ctx_, *db_)
                          .Where("report_id = ?", saved.id)
                          .Order("seq asc")
                          .Find();
    ASSERT_EQ(rows.size(), want.size());
    size_t source_count = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const AggregateReportRow& r = rows[i];
      ASSERT_EQ(r.seq, static_cast<int>(i + 1));
      if (i > 0) {
        EXPECT_GT(r.id, rows[i - 1].id) << i;
      }
      EXPECT_EQ(r.row_key, want[i].key);
      EXPECT_EQ(items[i].id, r.id) << i;
      // Payload() needs a mutable object and the items are const here, hence the copy. Comparing
      // the whole text, not just the fields, shows that the JSON was stored with the final ids.
      TestItem expect = items[i];  // the payload as the store filled it in
      EXPECT_EQ(r.row_json, marshalJSON(Payload(expect))) << i;
      TestItem stored;
      unmarshalJSON(r.row_json, Payload(stored));
      EXPECT_EQ(stored.id, r.id) << i;
      EXPECT_EQ(stored.report_id, saved.id) << i;
      EXPECT_EQ(stored.seq, r.seq) << i;
      EXPECT_EQ(stored.name, items[i].name) << i;
      const auto sources = uc_->listAggregateReportRowSources(ctx_, 1, saved.id, r.id);
      ASSERT_EQ(sources.size(), want[i].sources.size()) << i;
      for (size_t j = 0; j < sources.size(); ++j) {
        const aggregateReportRowSourceInput& w = want[i].sources[j];
        EXPECT_EQ(sources[j].report_row_id, r.id);
        EXPECT_EQ(sources[j].source_type, w.SourceType);
        EXPECT_EQ(sources[j].source_id, w.SourceID);
        EXPECT_EQ(sources[j].source_sub_id, w.SourceSubID);
        EXPECT_EQ(sources[j].source_code, w.SourceCode);
        EXPECT_EQ(sources[j].meta_json, w.Meta) << i << " " << j;
      }
      source_count += sources.size();
    }
    // Both counts cover the whole table, so rows or sources left over from a replaced report would
    // show. This holds only because each mode starts with empty tables and the foreign row is
    // removed before the check.
    EXPECT_EQ(orm::From<AggregateReportRow>(ctx_, *db_).Count(), static_cast<int64_t>(rows.size()));
    EXPECT_EQ(orm::From<AggregateReportRowSource>(ctx_, *db_).Count(),
              static_cast<int64_t>(source_count));
  };

  const bool mysql = db_->dialect().kind() == sql::Dialect::Kind::kMysql;
  for (const std::string mode : {"plain ids", "spaced ids", "interleaved insert"}) {
    // The other two modes rely on MySQL's auto-increment setting and on its quoting of table
    // names, so the other back ends run the plain one alone.
    if (mode != "plain ids" && !mysql) continue;
    SCOPED_TRACE(mode);
    orm::From<AggregateReportRowSource>(ctx_, *db_).Where("id > 0").Delete();
    orm::From<AggregateReportRow>(ctx_, *db_).Where("id > 0").Delete();
    orm::From<AggregateReport>(ctx_, *db_).Where("id > 0").Delete();
    // An id that none of the reports made here has, so the foreign row can be told apart and
    // deleted.
    constexpr uint64_t kOtherReport = 999999;
    int row_inserts = 0, row_updates = 0;
    bool inserting = false;
    std::string other_error;
    sql::Tx* current = nullptr;
    if (mode == "interleaved insert") {
      // After the save's second row statement a row of another report goes in.
      db_->SetStatementHook([&](const Ctx&, std::chrono::steady_clock::time_point, const sql::StatementFetch& fetch, const Error*) {
        // The insert made below passes through this same hook; without the flag it would be
        // counted as one of the save's statements.
        if (inserting) return;
        const std::string text = fetch.Sql();
        if (text.rfind("UPDATE `aggregate_report_rows`", 0) == 0) ++row_updates;
        if (text.rfind("INSERT INTO `aggregate_report_rows`", 0) != 0) return;
        // Acts on exactly the second row insert of a save. For 450 rows that lies before the third
        // batch; for the rewrite of 230 rows it comes after the last, so no later batch is
        // affected.
        if (++row_inserts != 2) return;
        inserting = true;
        // The error is kept as text and checked after the transaction, so a failed insert does not
        // throw through the statement the hook was called from.
        other_error = Refusal([&] {
          AggregateReportRow other;
          other.report_id = kOtherReport;
          other.row_key = "x";
          orm::Create(ctx_, *current, other);
        });
        inserting = false;
      });
    }
    auto save = [&](aggregateReportInput in) {
      row_inserts = 0;
      AggregateReport saved = db_->Transaction(ctx_, [&](sql::Tx& tx) {
        // The hook writes through this transaction, so it must be set before the save sends its
        // first statement.
        current = &tx;
        // Ids now advance in steps of 3. A session setting is not undone by the commit, so it is
        // set back before the transaction ends and the connection is used for other work.
        if (mode == "spaced ids") tx.Exec(ctx_, "SET SESSION auto_increment_increment = 3");
        AggregateReport r = uc_->saveAggregateReport(ctx_, tx, std::move(in));
        if (mode == "spaced ids") tx.Exec(ctx_, "SET SESSION auto_increment_increment = 1");
        return r;
      });
      if (mode == "interleaved insert") {
        EXPECT_EQ(other_error, "");
        // Deleting exactly one row proves that the hook fired once, and clears the row away before
        // the table counts.
        EXPECT_EQ(orm::From<AggregateReportRow>(ctx_, *db_).Where("report_id = ?", kOtherReport).Delete(), 1);
      }
      return saved;
    };
    // 450 rows: two full statements and one of 50; 672 sources: three full and one of 72.
    TestHeader h;
    std::vector<TestItem> items;
    std::vector<Want> want;
    build(450, "a", &items, &want);
    const AggregateReport first = save(input(&items, want, &h));
    check(first, items, want, "new report");
    // The third batch was numbered after the other row: its 50 payloads went again.
    if (mode == "interleaved insert") {
      EXPECT_GE(row_updates, 50);
    }
    const uint64_t last_first = items.back().id;

    // The rewrite in place: 230 rows, one full statement and one of 30.
    TestHeader h2;
    std::vector<TestItem> items2;
    std::vector<Want> want2;
    build(230, "b", &items2, &want2);
    aggregateReportInput again = input(&items2, want2, &h2);
    // The target id turns the save into a rewrite: the header keeps its id while its rows and
    // sources are replaced.
    again.TargetID = first.id;
    const AggregateReport second = save(std::move(again));
    EXPECT_EQ(second.id, first.id);
    check(second, items2, want2, "rewritten report");
    EXPECT_GT(items2.front().id, last_first);  // row ids are not handed out twice
  }
  // The hook captures locals of the loop body by reference. The interleaved mode is the last one,
  // so no statement runs between their end and this reset; a mode placed after it would need the
  // reset inside the loop.
  db_->SetStatementHook(nullptr);
}

TEST_P(StoreTest, ReplacementKeepsIdentityAndAttachments) {
  TestHeader h;
  std::vector<TestItem> items(3);
  AggregateReport first = Save(Input(&h, &items, 5));
  Attach(first.id, "/uploads/a.pdf");

  TestHeader h2;
  std::vector<TestItem> items2(1);
  aggregateReportInput in = Input(&h2, &items2, 8);
  in.TargetID = first.id;
  in.GeneratedBy = "李四";
  AggregateReport second = Save(in);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.report_no, first.report_no);
  EXPECT_EQ(second.created_at, first.created_at);
  AggregateReport stored = uc_->findReportHeader(ctx_, 1, first.id);
  EXPECT_EQ(stored.generated_by, "李四");
  // The creator follows the latest generation, while id, number and creation time stay. From then
  // on it is user 8, not 5, who passes DeleteReport's creator check.
  EXPECT_EQ(stored.created_by, std::optional<uint64_t>(8));
  EXPECT_EQ(stored.report_no, first.report_no);
  // The three old rows and their sources make way for the single new one, while the attachment,
  // tied to the unchanged report id, stays.
  EXPECT_EQ(orm::From<AggregateReportRow>(ctx_, *db_).Count(), 1);
  EXPECT_EQ(orm::From<AggregateReportRowSource>(ctx_, *db_).Count(), 1);
  EXPECT_EQ(orm::From<model::Attachment>(ctx_, *db_).Count(), 1);

  aggregateReportInput gone = Input(&h2, &items2, 8);
  // No report has this id. The save must fail rather than quietly store a new report.
  gone.TargetID = first.id + 50;
  EXPECT_EQ(Refusal([&] { Save(gone); }), "record not found");
}

TEST_P(StoreTest, StoredHeaderWinsOverJsonExceptNumber) {
  AggregateReport r;
  r.id = 7;
  r.report_no = "PD-2025-03";
  r.created_by = 4;
  // The header columns beat the JSON for id (7 over 99) and creator (4 over 12). The number works
  // the other way round: the column fills it only when the JSON leaves it blank, so OWN-1 below
  // survives.
  r.report_json = R"({"id":99,"created_by":12,"report_no":"","note":"x"})";
  TestHeader h = uc_->decodeAggregateReport<TestHeader>(r);
  EXPECT_EQ(h.id, 7u);
  EXPECT_EQ(h.created_by, 4u);
  EXPECT_EQ(h.report_no, "PD-2025-03");
  r.report_json = R"({"report_no":"OWN-1"})";
  EXPECT_EQ(uc_->decodeAggregateReport<TestHeader>(r).report_no, "OWN-1");
  r.report_json = "  ";
  EXPECT_EQ(uc_->decodeAggregateReport<TestHeader>(r).note, "");
  r.report_json = "{";
  // Only the fact that malformed text throws is checked; the wording belongs to the JSON parser.
  EXPECT_NE(Refusal([&] { uc_->decodeAggregateReport<TestHeader>(r); }), "");
}

TEST_P(StoreTest, LookupForReplacementWithoutProjectMatchesOnlyProjectless) {
  for (std::optional<uint64_t> project : {std::optional<uint64_t>(3), std::optional<uint64_t>()}) {
    AggregateReport h;
    h.org_id = 1;
    h.report_type = "rd_aux_summary";
    // The project id goes into the number (03 and 00) so that the two headers do not share one.
    h.report_no = "RA-2025-0" + std::to_string(project.value_or(0));
    h.project_id = project;
    h.period_value = "2025";
    orm::Create(ctx_, *db_, h);
  }
  auto id = [&](std::optional<uint64_t> project) {
    return uc_->findAggregateReportID(ctx_, *db_, 1, "rd_aux_summary", " 2025 ", project, "");
  };
  auto with = orm::From<AggregateReport>(ctx_, *db_).Where("project_id = 3").First();
  auto without = orm::From<AggregateReport>(ctx_, *db_).Where("project_id IS NULL").First();
  EXPECT_EQ(id(3), with.id);
  EXPECT_EQ(id(std::nullopt), without.id);
  // Project 0 counts as no project and finds the projectless report.
  EXPECT_EQ(id(0), without.id);
  EXPECT_EQ(uc_->findAggregateReportID(ctx_, *db_, std::nullopt, "rd_aux_summary", "2025",
                                       std::nullopt, ""),
            std::nullopt);
}

TEST_P(StoreTest, DeleteChecksCreatorAndRemovesEverything) {
  TestHeader h;
  std::vector<TestItem> items(2);
  AggregateReport mine = Save(Input(&h, &items, 5));
  // The test never creates this file. Failing to remove a file is only logged, so the delete below
  // must still succeed.
  Attach(mine.id, "/uploads/none.pdf");
  EXPECT_EQ(Refusal([&] { uc_->DeleteReport(ctx_, 1, 6, mine.id); }), "只能删除自己生成的报表");
  // User 5 is the creator, but the organisation is matched first, so the report counts as missing
  // in organisation 2.
  EXPECT_EQ(Refusal([&] { uc_->DeleteReport(ctx_, 2, 5, mine.id); }), "record not found");
  uc_->DeleteReport(ctx_, 1, 5, mine.id);
  EXPECT_EQ(orm::From<AggregateReport>(ctx_, *db_).Count(), 0);
  EXPECT_EQ(orm::From<AggregateReportRow>(ctx_, *db_).Count(), 0);
  EXPECT_EQ(orm::From<AggregateReportRowSource>(ctx_, *db_).Count(), 0);
  EXPECT_EQ(orm::From<model::Attachment>(ctx_, *db_).Count(), 0);

  // User 0 is stored as no creator at all, which is why user 6 may delete this report further
  // down.
  AggregateReport nobody = Save(Input(&h, &items, 0));  // no recorded creator
  EXPECT_EQ(nobody.created_by, std::nullopt);
  EXPECT_EQ(nobody.report_no, "PD-2025-01");  // the deleted largest number comes back
  uc_->DeleteReport(ctx_, 1, 6, nobody.id);
  EXPECT_EQ(orm::From<AggregateReport>(ctx_, *db_).Count(), 0);
}

TEST_P(StoreTest, ArchiveOptionsCountBindableAttachments) {
  EXPECT_TRUE(ListArchiveReportOptions(*uc_, ctx_, 1).empty());
  TestHeader h;
  std::vector<TestItem> items;
  AggregateReport r = Save(Input(&h, &items));
  // A type missing from the report-type table is still listed, with its raw key as the label.
  Stored(1, "ZZ-2025-01", "retired_type");
  for (const char* url : {"/uploads/a.pdf", "/uploads/b.PDF", "/uploads/c.docx",
                          "https://x/y/X.PNG?a=1#f", "/uploads/noext", "/uploads/d.pdf"}) {
    Attach(r.id, url, std::string(url) == "/uploads/d.pdf" ? 2 : 1);  // d.pdf: another organisation's
  }
  std::vector<ArchiveReportOption> opts = ListArchiveReportOptions(*uc_, ctx_, 1);
  ASSERT_EQ(opts.size(), 2u);
  // The order of the options is not part of what is tested, so they are told apart by report id.
  const ArchiveReportOption& pd = opts[0].id == r.id ? opts[0] : opts[1];
  const ArchiveReportOption& zz = opts[0].id == r.id ? opts[1] : opts[0];
  // Counted are a.pdf, b.PDF and X.PNG: case is ignored, and so are the query and fragment. The
  // docx and the file without an extension do not qualify, and d.pdf belongs to organisation 2.
  EXPECT_EQ(pd.bindable_count, 3);
  EXPECT_EQ(pd.report_type_label, "各项目研发产品去向");
  EXPECT_EQ(zz.report_type_label, "retired_type");
  EXPECT_EQ(zz.bindable_count, 0);
  EXPECT_TRUE(ListArchiveReportOptions(*uc_, ctx_, std::nullopt).empty());
}

TEST(BindableDocumentFileTypeTest, Cases) {
  // A non-blank address decides alone: a.png with /uploads/b gives nothing, and the name counts
  // only when the address is blank. A dot in a directory, as in /x.y/file, is no extension. Types
  // outside the accepted ones, such as tiff and docx, give an empty text.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "/uploads/A.PDF?x=1", "pdf"},  {"scan.tiff", "", ""},
      {"a.png", " ", "png"},              {"a.png", "/uploads/b", ""},
      {"", "/x.y/file", ""},              {"", "c:\\d\\e.JpeG#frag", "jpeg"},
      {"", "/u/f.svg", "svg"},            {"", "/u/f.docx", ""},
  };
  for (const auto& [name, url, want] : cases) {
    EXPECT_EQ(attachmentcrud::BindableDocumentFileType(name, url), want) << name << " " << url;
  }
}

TEST(LookupTest, TimeRangeAndYear) {
  // Both ends are trimmed before joining; when one is blank the other stands alone, without a
  // dash.
  EXPECT_EQ(buildTimeRange(" 08:30 ", "12:00"), "08:30-12:00");
  EXPECT_EQ(buildTimeRange("08:30", " "), "08:30");
  EXPECT_EQ(buildTimeRange("", "12:00"), "12:00");
  EXPECT_EQ(buildTimeRange("", ""), "");
  // Two thirds is held rounded to 16 decimal places, hence the final 7. Another precision would
  // shift the amounts computed from it.
  EXPECT_EQ(kDecimalTwoThirds().ToString(), "0.6666666666666667");
}

// Without this line the TEST_P cases would not run at all. The names must be unique and made of
// letters, digits and underscores, as GoogleTest builds the test names from them.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::reporting

/*
 * Runs the journal queries against real tables on each configured back end and checks balances,
 * filters, paging, range deletion and the spreadsheet export. Tests store lines through a small
 * helper, read them back through the use case and compare balances as text, so a wrong place or
 * sign shows directly. Two tests change the table from inside the read callback, which pins down
 * that a list keeps the membership and order it began with. Expected balances depend on the order
 * in which lines are stored, because ids settle ties between equal dates.
 */
#include <gtest/gtest.h>

#include "internal/database/statements_testing.hpp"
#include "internal/database/testing.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::journalentrycrud {
namespace {

using database::testing::MigratedTest;

// An argument left empty means no filter on that field, so Q() lists everything the company can
// see.
JournalEntryQuery Q(std::string code = "", std::string start = "", std::string end = "") {
  JournalEntryQuery q;
  q.AccountCode = std::move(code);
  q.StartDate = std::move(start);
  q.EndDate = std::move(end);
  return q;
}

class JournalQueryTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp does not end this one, so it has to leave by itself before
    // using db_.
    if (IsSkipped()) return;
    uc_ = std::make_unique<JournalEntryCrud>(*db_);
  }
  // Amounts are given as text to reach Decimal without passing through a binary float. The id
  // returned is the one Create has filled in.
  uint64_t Line(std::optional<uint64_t> org, std::string code, std::string date, std::string debit,
                std::string credit, std::string voucher = "记-1") {
    JournalEntry e;
    e.org_id = org;
    e.account_code = std::move(code);
    e.entry_date = std::move(date);
    e.voucher_no = std::move(voucher);
    e.debit = Decimal::Parse(debit);
    e.credit = Decimal::Parse(credit);
    orm::Create(ctx_, *db_, e);
    return e.id;
  }
  // "balance direction" of every returned row, the opening row included.
  std::vector<std::string> Balances(const JournalEntryQuery& q, uint64_t org = 1) {
    std::vector<std::string> out;
    for (const JournalEntry& e : uc_->FindJournalEntriesByQuery(ctx_, org, q)) {
      out.push_back(e.balance.ToString() + " " + e.direction + (e.is_opening ? " opening" : ""));
    }
    return out;
  }
  std::unique_ptr<JournalEntryCrud> uc_;
};

using Strings = std::vector<std::string>;

// Traces one ledger: 60.1 + 39.9 opens at 100, the debit of 30 makes 130, the credit of 150 makes
// -20, and 0.1 - 0.2 makes -20.1. The later queries cut the same lines at other dates, so what was
// a running balance in one becomes the opening in another.
TEST_P(JournalQueryTest, OpeningRowAndRunningBalanceInExactCents) {
  Line(1, "43010201", "2024-01-10", "60.1", "0");
  Line(std::nullopt, "43010201", "2024-01-20", "39.9", "0");  // shared lines count
  Line(2, "43010201", "2024-01-20", "1000", "0");             // another company's do not
  Line(1, "43010201", "2024-02-01", "30", "0");                // on the start date: in range
  Line(1, "43010202", "2024-02-02", "0", "150");
  Line(1, "1001", "2024-02-03", "0.1", "0.2");
  EXPECT_EQ(Balances(Q("4301", "2024-02-01")), (Strings{"100 借 opening", "130 借", "-20 贷"}));
  EXPECT_EQ(Balances(Q("", "2024-02-01", "2024-02-02")), (Strings{"100 借 opening", "130 借", "-20 贷"}));
  EXPECT_EQ(Balances(Q("", "2024-02-03")), (Strings{"-20 贷 opening", "-20.1 贷"}));
  // A start after the last line still yields the opening row, carrying the closing balance.
  EXPECT_EQ(Balances(Q("", "2025-01-01")), (Strings{"-20.1 贷 opening"}));
  EXPECT_EQ(Balances(Q("", "2020-01-01", "2020-12-31")), (Strings{"0 平 opening"}));
  EXPECT_EQ(Balances(Q("430102")).size(), 4u);  // no start: no opening row
  // A start date is given, yet without an organisation there is no opening row either.
  EXPECT_TRUE(uc_->FindJournalEntriesByQuery(ctx_, std::nullopt, Q("", "2024-01-01")).empty());

  std::vector<JournalEntry> rows = uc_->FindJournalEntriesByQuery(ctx_, 1, Q("4301", "2024-02-01"));
  json::Writer w;
  WriteJSON(w, rows[0]);
  const std::string opening = w.Take();
  // The opening row is no stored line, hence the id 0.
  EXPECT_EQ(opening.rfind("{\"id\":0,", 0), 0u) << opening;
  EXPECT_NE(opening.find("\"summary\":\"期初余额\""), std::string::npos);
  EXPECT_NE(opening.find("\"is_opening\":true"), std::string::npos);
  json::Writer w2;
  WriteJSON(w2, rows[1]);
  // The flag is left out of ordinary lines altogether instead of being written as false.
  EXPECT_EQ(w2.Take().find("is_opening"), std::string::npos);
}

TEST_P(JournalQueryTest, HalfACentRoundsAwayAndTinyBalancesAreLevel) {
  Line(1, "4301", "2024-01-01", "0", "0.004");
  Line(1, "4301", "2024-01-02", "0.005", "0");
  EXPECT_EQ(Balances(Q()), (Strings{"0 平", "0.01 借"}));
  EXPECT_EQ(balanceDirection(Decimal::Parse("-0.005")), "贷");
}

TEST_P(JournalQueryTest, FiltersApplyToTheListAndTheOpeningSum) {
  Line(1, "4301", "2024-01-01", "50", "200", "AB-1");
  Line(1, "4301", "2024-01-02", "99.99", "0", "ab-2");
  Line(1, "4301", "2024-03-01", "100", "0", "50%off");
  Line(1, "4301", "2024-03-02", "0", "100", "500ff");
  JournalEntryQuery q;
  // Either side may reach the minimum: the first line passes by its credit of 200 and then counts
  // in full, 50 - 200 = -150. The second misses by a cent.
  q.AmountMin = 100;
  EXPECT_EQ(Balances(q), (Strings{"-150 贷", "-50 贷", "-150 贷"}));
  q.StartDate = "2024-02-01";
  EXPECT_EQ(Balances(q), (Strings{"-150 贷 opening", "-50 贷", "-150 贷"}));
  q.AmountMax = 100;  // min == max is allowed
  // The maximum drops the first line, whose credit is 200 and whose debit of 50 is under the
  // minimum. The opening falls from -150 to 0, which shows that the sum is filtered too.
  EXPECT_EQ(Balances(q), (Strings{"0 平 opening", "100 借", "0 平"}));

  auto vouchers = [&](JournalEntryQuery f) {
    Strings out;
    for (const JournalEntry& e : uc_->FindJournalEntriesByQuery(ctx_, 1, f)) out.push_back(e.voucher_no);
    return out;
  };
  JournalEntryQuery v;
  v.VoucherNo = "ab-";
  EXPECT_EQ(vouchers(v), (Strings{"AB-1", "ab-2"}));
  // The percent sign is meant literally; as a wildcard it would also find 500ff.
  v.VoucherNo = "0%";
  EXPECT_EQ(vouchers(v), (Strings{"50%off"}));
}

TEST_P(JournalQueryTest, ReadingInPagesGivesTheLinesOfOneRead) {
  model::Project p;
  p.org_id = 1;
  p.code = "P-1";
  p.name = "项目<甲>";
  orm::Create(ctx_, *db_, p);
  // Later dates stored first and runs of equal dates, so that pages split ties and the
  // id order differs from the list's order; a shared line (without organisation) amid
  // the company's own, and another company's line that never shows.
  Line(1, "4301", "2024-03-01", "5", "0");
  Line(1, "4301", "2024-01-15", "0", "2");
  Line(1, "4301", "2024-02-01", "7.25", "0");
  Line(std::nullopt, "4301", "2024-02-01", "0.5", "0");
  Line(2, "4301", "2024-02-01", "100", "0");
  Line(1, "4301", "2024-02-01", "0", "1.5");
  Line(1, "4301", "2023-12-31", "40", "0");  // before the start: only in the opening sum
  Line(1, "4301", "2024-02-01", "3", "0");
  const uint64_t last = Line(1, "4301", "2024-01-15", "1", "0");
  // Gives a single line a project, so the pages hold rows both with and without a name from the
  // join.
  orm::From<JournalEntry>(ctx_, *db_).Where("id = ?", last).Updates({{"project_id", p.id}});

  const JournalEntryQuery q = Q("4301", "2024-01-01");
  // Comparing the encoded text checks every written field and the order of the rows at once, not
  // just the balances.
  auto encode = [&](size_t page_rows) {
    json::Writer w;
    w.BeginArray();
    uc_->EachJournalEntry(ctx_, 1, q, [&](const JournalEntry& e) { WriteJSON(w, e); }, page_rows);
    w.EndArray();
    return w.Take();
  };
  // The list read with page size 0 is the yardstick for the small pages.
  const std::string whole = encode(0);
  for (size_t page_rows : {1, 2, 4}) EXPECT_EQ(encode(page_rows), whole) << page_rows;
  // Every read of lines reads at most one batch: nothing holds the whole list.
  EXPECT_EQ(database::testing::LargestReadBy(*db_, "journal_entries.*", [&] { encode(2); }), 2);
  EXPECT_NE(whole.find("\"project_name\":\"项目\\u003c甲\\u003e\""), std::string::npos) << whole;
  // From 40: -2, +1, +7.25, +0.5, -1.5, +3, +5. The two lines of 15 January and the four of 1
  // February come in the order they were stored.
  EXPECT_EQ(Balances(q), (Strings{"40 借 opening", "38 借", "39 借", "46.25 借", "46.75 借", "45.25 借",
                                  "48.25 借", "53.25 借"}));

  // A line deleted while the list is read is left out, and the balances after it are
  // those of the lines shown; nothing holds the database while a line is handed on.
  Strings seen;
  uc_->EachJournalEntry(
      ctx_, 1, q,
      [&](const JournalEntry& e) {
        // Runs during the opening row, when the ids are already taken but no batch has been read;
        // the deleted line would have been the last, with 53.25.
        if (e.is_opening) orm::From<JournalEntry>(ctx_, *db_).Where("entry_date = ?", "2024-03-01").Delete();
        seen.push_back(e.balance.ToString());
      },
      2);
  EXPECT_EQ(seen, (Strings{"40", "38", "39", "46.25", "46.75", "45.25", "48.25"}));
}

// The list is the lines of the moment it began: a line that moves while the list is read
// comes once, in its place of that moment, and a line written meanwhile does not come;
// the balances are those of the lines shown.
TEST_P(JournalQueryTest, LinesThatMoveWhileTheListIsReadComeOnceInTheirPlace) {
  // The first case has no start, so the changes happen while the first line is handed on. The
  // second has one, so they happen during the opening row, before any line is read.
  struct Case {
    std::string start;
    std::string back, front, added;  // where the first line goes, the last one, a new one
  } cases[] = {
      {"", "2024-12-31", "2023-01-01", "2024-02-01"},
      {"2024-01-01", "2024-02-28", "2024-01-01", "2024-01-20"},
  };
  for (const Case& c : cases) {
    // Clears the lines of the previous case, which would otherwise add to the balances of this
    // one.
    orm::From<JournalEntry>(ctx_, *db_).Where("id > ?", 0).Delete();
    Line(1, "4301", "2023-12-31", "40", "0");  // before the start of the second case
    Line(1, "4301", "2024-01-15", "0", "2");
    Line(std::nullopt, "4301", "2024-01-15", "0.5", "0");
    Line(1, "4301", "2024-02-01", "7.25", "0");
    Line(1, "4301", "2024-02-01", "0", "1.5");
    Line(std::nullopt, "4301", "2024-02-10", "3", "0");
    const JournalEntryQuery q = Q("4301", c.start);
    std::vector<uint64_t> ids;
    Strings balances;
    for (const JournalEntry& e : uc_->FindJournalEntriesByQuery(ctx_, 1, q)) {
      ids.push_back(e.id);
      balances.push_back(e.balance.ToString());
    }
    // With a start date the first entry is the opening row with id 0, so the first real line is
    // the second entry.
    const uint64_t first = ids[c.start.empty() ? 0 : 1], last = ids.back();

    std::vector<uint64_t> seen_ids;
    Strings seen;
    uc_->EachJournalEntry(
        ctx_, 1, q,
        [&](const JournalEntry& e) {
          // Acts once, on the first call. With two lines to a batch, the last line is read only
          // after it has moved.
          if (seen.empty()) {
            auto move = [&](uint64_t id, const std::string& date) {
              orm::From<JournalEntry>(ctx_, *db_).Where("id = ?", id).Updates({{"entry_date", date}});
            };
            move(first, c.back);
            move(last, c.front);
            // The amount of 1000 is far larger than the others, so the new line would be plain to
            // see in any balance that took it in.
            Line(1, "4301", c.added, "1000", "0");
          }
          seen_ids.push_back(e.id);
          seen.push_back(e.balance.ToString());
        },
        2);
    // The quiet read made before the changes is what the disturbed one must repeat, in ids and in
    // balances.
    EXPECT_EQ(seen_ids, ids) << c.start;
    EXPECT_EQ(seen, balances) << c.start;
  }
}

// Of six lines only the first two qualify: they are the company's own, lie under 430102 and fall
// in January. Each of the others fails on one point alone.
TEST_P(JournalQueryTest, RangeDeleteTakesOnlyTheCompanysOwnLines) {
  Line(1, "43010201", "2024-01-01", "1", "0");
  Line(1, "4301020101", "2024-01-31", "1", "0");
  Line(1, "43010101", "2024-01-15", "1", "0");     // another branch
  Line(1, "43010201", "2024-02-01", "1", "0");     // after the range
  Line(std::nullopt, "43010201", "2024-01-15", "1", "0");  // shared: every company sees it
  Line(2, "43010201", "2024-01-15", "1", "0");
  // A month of one digit, a reversed range and a missing start each delete nothing; they come
  // before the valid call, so a wrong deletion would also upset its count.
  for (auto [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"2024-01-01", "2024-1-31"}, {"2024-02-01", "2024-01-01"}, {"", "2024-01-31"}}) {
    EXPECT_EQ(uc_->DeleteJournalEntriesByDateRange(ctx_, 1, "430102", start, end), 0) << start << end;
  }
  EXPECT_EQ(uc_->DeleteJournalEntriesByDateRange(ctx_, 1, "", "2024-01-01", "2024-01-31"), 0);
  EXPECT_EQ(uc_->DeleteJournalEntriesByDateRange(ctx_, std::nullopt, "430102", "2024-01-01", "2024-01-31"), 0);
  EXPECT_EQ(uc_->DeleteJournalEntriesByDateRange(ctx_, 1, "430102", "2024-01-01", "2024-01-31"), 2);
  EXPECT_EQ(orm::From<JournalEntry>(ctx_, *db_).Count(), 4);
  EXPECT_EQ(orm::From<JournalEntry>(ctx_, *db_).Where("org_id IS NULL").Count(), 1);
  // Left under 430102 are the company's line of 1 February and the shared one; the other company's
  // line remains stored but is not listed.
  EXPECT_EQ(uc_->FindJournalEntriesByQuery(ctx_, 1, Q("430102")).size(), 2u);  // the shared line still shows
}

TEST_P(JournalQueryTest, ExportHasTheOpeningRowAndReadsBackAsAnImport) {
  Line(1, "43010201", "2024-01-01", "100", "0");
  JournalEntry e;
  e.org_id = 1;
  e.account_code = "43010201";
  e.entry_date = "2024-02-05";
  e.voucher_no = "记-002";
  e.summary = "工资";
  e.order_number = "A1";
  e.cost_element_name = "研发支出-费用化支出-人员人工费用";
  e.debit = Decimal::Parse("12.5");
  orm::Create(ctx_, *db_, e);
  std::string file =
      BuildJournalEntryExportXLSX("研发支出序时账", uc_->FindJournalEntriesByQuery(ctx_, 1, Q("", "2024-02-01")));
  std::vector<ucbase::XLSXRow> rows = ucbase::ParseXLSXFirstSheet(file);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (ucbase::XLSXRow{"日期", "凭证号数", "摘要", "订单号", "成本要素名称", "项目名称",
                                      "借方", "贷方", "方向", "余额"}));
  // The line of January lies before the start and appears only as the opening balance of 100.
  EXPECT_EQ(rows[1], (ucbase::XLSXRow{"", "", "期初余额", "", "", "", "", "", "借", "100"}));
  // The credit is a written 0, unlike the blank in the opening row, and the balance is 100 + 12.5.
  EXPECT_EQ(rows[2], (ucbase::XLSXRow{"2024-02-05", "记-002", "工资", "A1", "研发支出-费用化支出-人员人工费用",
                                      "", "12.5", "0", "借", "112.5"}));
  std::vector<importJournalRow> back = parseJournalWorkbook(file);
  // The import passes over the opening row, so an exported file does not bring the old balance in
  // as a new line. The remaining line is row 3, after the header and the opening row.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].RowNo, 3);
  // The export has no account code column, so the subject is taken from the cost element name.
  EXPECT_TRUE(back[0].SubjectFromCostElement);
  EXPECT_EQ(back[0].SubjectName, "研发支出-费用化支出-人员人工费用");
  EXPECT_EQ(back[0].Debit.ToString(), "12.5");
}

// Repeats each test for every back end listed, with its name in the test's name; this matters here
// because the opening sum is computed differently on SQLite.
INSTANTIATE_TEST_SUITE_P(Backends, JournalQueryTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::journalentrycrud

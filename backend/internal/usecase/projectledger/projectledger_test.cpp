/*
 * Runs the ledger on a database with the standard subjects seeded, one project of company 1 and
 * the journal lines each test inserts. Results are judged partly as rows and partly as JSON text.
 * Together the tests fix which lines count, where a row's name comes from, how the year is chosen
 * and when the ledger is empty.
 */
#include "internal/usecase/projectledger/projectledger.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/project.hpp"
#include "internal/seed/seed.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectledger {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

// Wraps the rows in an array and returns the text, so that key order and the form of numbers can
// be checked too.
std::string JSON(const std::vector<ProjectLedgerRow>& rows) {
  json::Writer w;
  w.BeginArray();
  for (const auto& r : rows) WriteJSON(w, r);
  w.EndArray();
  return w.str();
}

class ProjectLedgerTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Without this return a skipped test would still go on to seed the database.
    if (IsSkipped()) return;
    seed::EnsureStandardSubjects(ctx_, *db_);
    model::Project p;
    p.org_id = 1;
    p.code = "P-1";
    p.name = "项目";
    orm::Create(ctx_, *db_, p);
    project_ = p.id;
  }
  // Inserts one journal line for company 1, on the fixture's project unless another is given. The
  // amounts are parsed from text, which keeps them exact decimals.
  void Entry(std::string code, std::string date, const char* debit, const char* credit = "0",
             std::optional<uint64_t> project = std::nullopt) {
    model::JournalEntry e;
    e.org_id = 1;
    e.project_id = project ? project : project_;
    e.account_code = std::move(code);
    e.entry_date = std::move(date);
    e.debit = decimal::Decimal::Parse(debit);
    e.credit = decimal::Decimal::Parse(credit);
    orm::Create(ctx_, *db_, e);
  }
  uint64_t project_ = 0;
};

TEST_P(ProjectLedgerTest, OneRowPerCodeWithMonthSums) {
  Entry("43010201", "2024-03-01", "100");
  Entry("43010201", "2024-03-20", "0", "30");
  Entry("43010108", "2024-12-31", "5");       // carry-over: listed like any code
  Entry("43019999", "2024-3-05", "9");        // no month: a row of zeros
  Entry("43010201", "2023-03-01", "1000");    // another year
  Entry("5001", "2024-03-01", "1000");        // not R&D
  Entry("43010201", "2024-03-01", "1000", "0", project_ + 1);  // another project
  UseCase uc(*db_);

  // The blanks around the year are trimmed before it is checked.
  const auto rows = uc.FindProjectLedgers(ctx_, project_, " 2024 ");
  // Three codes are left, sorted as text: 43010108, 43010201, 43019999. That makes 43010201 the
  // row at index 1 with seq 2.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].expense, "结转");
  // December is index 11.
  EXPECT_EQ(rows[0].months[11], decimal::Decimal(5));
  EXPECT_EQ(rows[2].expense, "43019999");
  std::string js = JSON({rows[1]});
  // Cutting the text before the first month fixes the order of the leading keys and shows the year
  // written as a string.
  EXPECT_EQ(js.substr(0, js.find("\"month_01\"")), R"([{"seq":2,"expense":"人员人工费用","year":"2024",)");
  // March is 100 - 30 = 70, and its neighbours are written as plain zeros.
  EXPECT_NE(js.find(R"("month_02":0,"month_03":70,"month_04":0)"), std::string::npos) << js;
  // The 9 without a valid month must not appear as a value. The code in "expense" cannot match by
  // chance, because a quote follows its colon.
  EXPECT_EQ(JSON({rows[2]}).find(":9"), std::string::npos);

  // Without a year: the latest year with R&D lines (the 5001 line of 2025 does not count).
  Entry("5001", "2025-01-01", "1");
  // at(0) throws on an empty ledger, so a missing row fails the test instead of reading past the
  // end.
  EXPECT_EQ(uc.FindProjectLedgers(ctx_, project_, "").at(0).year, "2024");
}

TEST_P(ProjectLedgerTest, YearCheckNamesAndEmptyLedgers) {
  UseCase uc(*db_);
  for (const char* bad : {"24", "2024-01", "２０２４", "20245", "abcd"}) {
    EXPECT_EQ(Refusal([&] { uc.FindProjectLedgers(ctx_, project_, bad); }), kYearMessage) << bad;
  }
  EXPECT_TRUE(uc.FindProjectLedgers(ctx_, project_, "").empty());  // no lines at all
  // The year is well formed here, so the refusal can come only from the project lookup.
  EXPECT_EQ(Refusal([&] { uc.FindProjectLedgers(ctx_, 999, "2024"); }), "record not found");

  // A company name for a system code wins.
  model::AccountSubject own;
  // Same code as the seeded subject, which stays in place, so two names compete for one row.
  own.org_id = 1;
  own.code = "43010201";
  own.name = "本公司人工";
  orm::Create(ctx_, *db_, own);
  Entry("43010201", "2024-01-01", "1");
  EXPECT_EQ(uc.FindProjectLedgers(ctx_, project_, "2024").at(0).expense, "本公司人工");

  // No root named "研发支出": nothing.
  db_->Exec(ctx_, "UPDATE account_subjects SET name = '研发' WHERE name = '研发支出'");
  // The 2024 line found just above is still stored, so the empty result comes from the renamed
  // root alone.
  EXPECT_TRUE(uc.FindProjectLedgers(ctx_, project_, "2024").empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectLedgerTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectledger

#include "internal/usecase/ucbase/batches.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "platform/orm/migrate.hpp"
#include "platform/orm/orm_test_util.hpp"

namespace tamrel::ucbase {
namespace {

namespace ot = orm::testing;

struct ListRow {
  uint64_t id = 0;
  std::string day;
  int64_t amount = 0;

  static const orm::Table<ListRow>& Schema() {
    static const auto t = orm::Table<ListRow>("ucb_list_rows")
                              .Id(&ListRow::id)
                              .Col("day", &ListRow::day)
                              .Col("amount", &ListRow::amount);
    return t;
  }
};

class ListIdsTest : public ::testing::TestWithParam<ot::Backend> {
 protected:
  void SetUp() override {
    db_ = ot::OpenEmpty(GetParam(), {"ucb_list_rows"});
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
    orm::AutoMigrate(ctx_, *db_, {&ListRow::Schema()});
  }
  // `n` rows whose days run against their ids, with runs of equal days.
  void Fill(int n) {
    db_->Exec(ctx_, "DELETE FROM ucb_list_rows");
    std::vector<ListRow> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      rows[static_cast<size_t>(i)].day = "2024-01-" + std::to_string(10 + (i * 7) % 13);
      rows[static_cast<size_t>(i)].amount = i % 5;
    }
    if (n > 0) orm::CreateBatch(ctx_, *db_, rows);
  }
  Ctx ctx_;
  ot::TestDatabase db_;
};

TEST_P(ListIdsTest, OneStatementGivesTheIdsInTheListsOrderAtAnyLength) {
  // Lengths about the number of ids that travel in one text (24 on MySQL, 256 elsewhere).
  for (int n : {0, 1, 23, 24, 25, 255, 256, 257, 1000}) {
    Fill(n);
    const std::vector<uint64_t> want =
        orm::From<ListRow>(ctx_, *db_).Where("amount >= ?", 1).Order("day desc, id asc").Pluck<uint64_t>("id");
    int selects = 0;
    db_->SetStatementHook([&](const Ctx&, auto, const sql::StatementFetch&, const Error*) { ++selects; });
    const ListIds got =
        TakeListIds(ctx_, *db_, {"SELECT id, day FROM ucb_list_rows WHERE amount >= ?", {1}}, "day desc, id asc");
    db_->SetStatementHook(nullptr);
    EXPECT_EQ(selects, 1) << n;
    EXPECT_EQ(got.ids, want) << n;
    EXPECT_TRUE(got.head.empty()) << n;
  }
}

TEST_P(ListIdsTest, TheHeadComesWithTheIdsFromTheSameStatement) {
  Fill(30);
  // The arguments of the list come before those of the head.
  const orm::Cond list{"SELECT id, day FROM ucb_list_rows WHERE day >= ?", {"2024-01-15"}};
  const ListHead head{{"SELECT day AS day, SUM(amount) AS total FROM ucb_list_rows WHERE day < ? GROUP BY day",
                       {"2024-01-13"}},
                      2};
  int selects = 0;
  db_->SetStatementHook([&](const Ctx&, auto, const sql::StatementFetch&, const Error*) { ++selects; });
  const ListIds got = TakeListIds(ctx_, *db_, list, "day asc, id asc", head);
  db_->SetStatementHook(nullptr);
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(got.ids,
            orm::From<ListRow>(ctx_, *db_).Where("day >= ?", "2024-01-15").Order("day, id").Pluck<uint64_t>("id"));
  std::map<std::string, int64_t> totals;
  for (const sql::Row& r : got.head) {
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r.IsNull(2));
    totals[r.Text(0)] = r.Int64(1);
  }
  std::map<std::string, int64_t> want;
  for (const ListRow& r : orm::From<ListRow>(ctx_, *db_).Where("day < ?", "2024-01-13").Find()) want[r.day] += r.amount;
  EXPECT_EQ(totals, want);
  ASSERT_EQ(want.size(), 3u);

  // An empty list still has its head.
  const ListIds none = TakeListIds(ctx_, *db_, {"SELECT id, day FROM ucb_list_rows WHERE day > ?", {"2025"}},
                                   "day asc, id asc", head);
  EXPECT_TRUE(none.ids.empty());
  EXPECT_EQ(none.head.size(), 3u);
}

// The statement that takes the ids of a long list runs in a turn of heavy work; a list that
// fits in one batch takes none.
TEST_P(ListIdsTest, OnlyAListLongerThanABatchTakesATurnOfHeavyWork) {
  for (int n : {0, static_cast<int>(kListBatchRows), static_cast<int>(kListBatchRows) + 1}) {
    Fill(n);
    int takes = 0;
    int gives = 0;
    Ctx ctx;
    ctx.heavy_turn = [&](Ctx::Heavy op) {
      if (op == Ctx::Heavy::kTake) ++takes;
      if (op == Ctx::Heavy::kGive) ++gives;
    };
    const ListIds got = TakeListIds(ctx, *db_, {"SELECT id, day FROM ucb_list_rows", {}}, "day asc, id asc");
    EXPECT_EQ(got.ids.size(), static_cast<size_t>(n));
    EXPECT_EQ(takes, n > static_cast<int>(kListBatchRows) ? 1 : 0) << n;
    EXPECT_EQ(gives, takes) << n;
  }
}

// A list that finds few rows only by scanning many is long work too: the read of its length
// runs out of its budget, and the ids statement takes a turn. (Only SQLite is stopped so; a
// database server does that work outside the process.)
TEST_P(ListIdsTest, AShortListFoundByALongScanTakesATurnOfHeavyWork) {
  if (GetParam().driver != "sqlite") GTEST_SKIP() << "a database server scans outside the process";
  int takes = 0;
  Ctx ctx;
  ctx.heavy_turn = [&](Ctx::Heavy op) {
    if (op == Ctx::Heavy::kTake) ++takes;
  };
  std::string errors;
  db_->SetStatementHook([&](const Ctx&, auto, const sql::StatementFetch&, const Error* err) {
    if (err != nullptr && !errors::Is(*err, sql::kErrBudgetSpent)) errors += err->what();
  });
  const ListIds got = TakeListIds(
      ctx, *db_,
      {"SELECT x AS id, x AS day FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
       "WHERE x < 3000000) SELECT x FROM n) AS scanned WHERE x % 1000000 = 0",
       {}},
      "day asc");
  db_->SetStatementHook(nullptr);
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{1000000, 2000000, 3000000}));
  EXPECT_EQ(takes, 1);
  EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, ListIdsTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

// A statement that gives fixed texts of ids, as a back end that cut them would.
class CannedIds : public sql::Executor {
 public:
  explicit CannedIds(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  sql::Dialect dialect() const override { return sql::Dialect::Sqlite(); }

 protected:
  sql::ExecResult Run(const Ctx&, std::string_view, const sql::Args&, sql::Rows* rows) override {
    *rows = sql::Rows({"snap_ids"});
    for (const std::string& t : texts_) rows->Add({sql::Value(t)});
    return {};
  }

 private:
  std::vector<std::string> texts_;
};

TEST(TakeListIdsTest, IdsCutShortOrOutOfPlaceAreRefused) {
  auto take = [](std::vector<std::string> texts) {
    CannedIds ex(std::move(texts));
    return TakeListIds(Ctx::Background(), ex, {"SELECT id FROM t", {}}, "id").ids;
  };
  EXPECT_EQ(take({"3:30,1:10", "2:20"}), (std::vector<uint64_t>{10, 20, 30}));  // texts and pairs in any order
  EXPECT_TRUE(take({}).empty());
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"1:10,2:20,"},       // cut after a separator
           {"1:10,2:"},          // cut inside a pair
           {"1:10,3:30"},        // a row missing
           {"1:10,1:11"},        // a row twice
           {"0:10"},             // rows count from 1
           {"1:10,x"},
       }) {
    EXPECT_THROW(take(bad), Error) << bad[0];
  }
}

struct Thing {
  uint64_t id = 0;
  std::string name;
};

TEST(EachBatchOfIdsTest, BatchesInTheIdsOrderWithTheCheckpointBetween) {
  std::map<uint64_t, std::string> table{{3, "c"}, {9, "i"}, {1, "a"}, {7, "g"}, {5, "e"}};
  const std::vector<uint64_t> ids{9, 1, 7, 3, 5};  // the list's order, not the ids'
  std::vector<std::vector<uint64_t>> parts;
  auto read = [&](const std::vector<uint64_t>& part) {
    parts.push_back(part);
    std::vector<Thing> out;
    for (auto it = table.rbegin(); it != table.rend(); ++it) {  // in an order of its own
      for (uint64_t id : part) {
        if (id == it->first) out.push_back({it->first, it->second});
      }
    }
    return out;
  };
  auto id_of = [](const Thing& t) { return t.id; };

  struct Case {
    size_t batch;
    std::vector<std::vector<uint64_t>> parts;
    int checkpoints;
  };
  const Case cases[] = {
      {2, {{9, 1}, {7, 3}, {5}}, 2},
      {5, {{9, 1, 7, 3, 5}}, 0},
      {0, {{9, 1, 7, 3, 5}}, 0},  // the default batch
  };
  for (const Case& c : cases) {
    parts.clear();
    int checkpoints = 0;
    Ctx ctx;
    ctx.checkpoint = [&] { ++checkpoints; };
    std::string seen;
    EachOfIds<Thing>(ctx, ids, c.batch, read, id_of, [&](const Thing& t) { seen += t.name; });
    EXPECT_EQ(seen, "iagce") << c.batch;
    EXPECT_EQ(parts, c.parts) << c.batch;
    EXPECT_EQ(checkpoints, c.checkpoints) << c.batch;
  }

  // A row deleted before its batch is read is left out; the others keep their places.
  parts.clear();
  std::string seen;
  EachOfIds<Thing>(Ctx::Background(), ids, 2, read, id_of, [&](const Thing& t) {
    seen += t.name;
    if (t.id == 9) table.erase(3);
  });
  EXPECT_EQ(seen, "iage");

  // A checkpoint that throws (the client has gone) stops the list before its next read.
  parts.clear();
  Ctx gone;
  gone.checkpoint = [] { throw std::runtime_error("gone"); };
  seen.clear();
  EXPECT_THROW(EachOfIds<Thing>(gone, ids, 2, read, id_of, [&](const Thing& t) { seen += t.name; }),
               std::runtime_error);
  EXPECT_EQ(seen, "ia");
  EXPECT_EQ(parts.size(), 1u);
}

}  // namespace
}  // namespace tamrel::ucbase

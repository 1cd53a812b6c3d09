#include "platform/orm/query.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/base/fiber.hpp"

#include "platform/orm/json.hpp"
#include "platform/orm/migrate.hpp"
#include "platform/orm/orm_test_util.hpp"

namespace tamrel::orm {
namespace {

struct Item {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string code;
  std::string name;
  int seq = 0;
  bool enabled = false;
  Decimal amount;
  std::string secret;
  std::optional<Time> done_at;
  Time created_at, updated_at;

  static const Table<Item>& Schema() {
    // clang-format off
    static const auto t = Table<Item>("orm_items")
                              .Id(&Item::id)
                              .Col("org_id", &Item::org_id).Index()
                              .Col("code", &Item::code).Unique()
                              .Col("name", &Item::name)
                              .Col("seq", &Item::seq)
                              .Col("enabled", &Item::enabled)
                              .Col("amount", &Item::amount)
                              .Col("secret", &Item::secret).Hidden()
                              .Col("done_at", &Item::done_at)
                              .Timestamps(&Item::created_at, &Item::updated_at);
    // clang-format on
    return t;
  }
};

struct Tag {
  uint64_t id = 0;
  uint64_t item_id = 0;
  std::string label;
  static const Table<Tag>& Schema() {
    // clang-format off
    static const auto t = Table<Tag>("orm_tags")
                              .Id(&Tag::id)
                              .Col("item_id", &Tag::item_id).Index()
                              .Col("label", &Tag::label);
    // clang-format on
    return t;
  }
};

// A projection of a join: a descriptor without a table of its own.
struct ItemLabel {
  std::string code;
  std::string label;
  int64_t n = 0;
  static const Table<ItemLabel>& Schema() {
    // clang-format off
    static const auto t = Table<ItemLabel>("")
                              .Col("code", &ItemLabel::code)
                              .Col("label", &ItemLabel::label)
                              .Col("n", &ItemLabel::n);
    // clang-format on
    return t;
  }
};

// Texts of every kind of length limit.
struct Sized {
  uint64_t id = 0;
  std::string plain;                // no size: varchar(255) on MySQL, text elsewhere
  std::string code;                 // varchar(8)
  std::optional<std::string> note;  // varchar(4), nullable
  std::string body;                 // a long text: no limit
  std::string tag;                  // varchar(6) on MySQL only, text elsewhere
  static const Table<Sized>& Schema() {
    // clang-format off
    static const auto t = Table<Sized>("orm_sized")
                              .Id(&Sized::id)
                              .Col("plain", &Sized::plain).Label("名称")
                              .Col("code", &Sized::code).Size(8)
                              .Col("note", &Sized::note).Size(4)
                              .Col("body", &Sized::body).Text()
                              .Col("tag", &Sized::tag).TypeFor(kMysql, "varchar(6)");
    // clang-format on
    return t;
  }
};

class QueryTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  void SetUp() override {
    db_ = testing::OpenEmpty(GetParam(), {"orm_items", "orm_tags", "orm_sized"});
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
    AutoMigrate(ctx_, *db_, {&Item::Schema(), &Tag::Schema(), &Sized::Schema()});
  }

  Item Make(std::string code, std::optional<uint64_t> org, int seq, const char* amount = "0") {
    Item it;
    it.code = std::move(code);
    it.name = "名称 " + it.code;
    it.org_id = org;
    it.seq = seq;
    it.amount = Decimal::Parse(amount);
    it.secret = "s3cret";
    Create(ctx_, *db_, it);
    return it;
  }

  std::vector<std::string> Codes(const Query<Item>& q) {
    std::vector<std::string> out;
    for (const auto& it : q.Find()) out.push_back(it.code);
    return out;
  }

  Ctx ctx_;
  testing::TestDatabase db_;
};

TEST_P(QueryTest, CreateFirstSaveDelete) {
  Item a = Make("A", 1, 3, "1.5000");
  EXPECT_GT(a.id, 0u);
  EXPECT_NE(a.created_at, Time{});
  EXPECT_EQ(a.created_at, a.updated_at);

  Item got = From<Item>(ctx_, *db_).Where("id = ?", a.id).First();
  EXPECT_EQ(got.code, "A");
  EXPECT_EQ(got.name, "名称 A");
  EXPECT_EQ(got.org_id, std::optional<uint64_t>(1));
  EXPECT_EQ(got.amount.ToString(), "1.5");
  EXPECT_EQ(got.secret, "s3cret");  // hidden from JSON only, still stored
  EXPECT_EQ(got.created_at, a.created_at);
  EXPECT_FALSE(got.done_at.has_value());

  got.name = "改";
  got.done_at = Now();
  // SQLite's NUMERIC columns keep 15 significant digits; the servers keep all 18.
  const char* big = db_->dialect().kind() == kSqlite ? "12345678901.2345" : "12345678901234.5678";
  got.amount = Decimal::Parse(big);
  Save(ctx_, *db_, got);
  Item again = From<Item>(ctx_, *db_).Where("id = ?", a.id).First();
  EXPECT_EQ(again.name, "改");
  EXPECT_EQ(again.done_at, got.done_at);
  EXPECT_EQ(again.amount.ToString(), big);
  EXPECT_GE(again.updated_at, a.updated_at);
  EXPECT_EQ(again.created_at, a.created_at);

  EXPECT_EQ(Delete(ctx_, *db_, again), 1);
  try {
    From<Item>(ctx_, *db_).Where("id = ?", a.id).First();
    FAIL() << "expected record not found";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrRecordNotFound));
    EXPECT_STREQ(e.what(), "record not found");
  }
  // A delete without a condition would empty the table.
  EXPECT_THROW(From<Item>(ctx_, *db_).Delete(), Error);
}

TEST_P(QueryTest, ConditionsOrNotAndPaging) {
  Make("A", 1, 1);
  Make("B", 1, 2);
  Make("C", 2, 3);
  Make("D", std::nullopt, 4);
  Make("E", 1, 5);

  // An OR group stays one parenthesised condition next to the others.
  EXPECT_EQ(Codes(From<Item>(ctx_, *db_)
                      .Where("org_id = ? OR org_id IS NULL", 2)
                      .Where("seq > ?", 0)
                      .Order("seq desc")),
            (std::vector<std::string>{"D", "C"}));
  EXPECT_EQ(Codes(From<Item>(ctx_, *db_)
                      .Where("org_id = ?", 1)
                      .Where(AnyOf({{"code = ?", {"A"}}, {"code = ?", {"E"}}}))
                      .Order("seq")),
            (std::vector<std::string>{"A", "E"}));
  EXPECT_EQ(Codes(From<Item>(ctx_, *db_).Where("org_id = ?", 1).Or("code = ?", "D").Order("seq")),
            (std::vector<std::string>{"A", "B", "D", "E"}));
  EXPECT_EQ(
      Codes(
          From<Item>(ctx_, *db_).Not("code IN ?", std::vector<std::string>{"A", "B"}).Order("seq")),
      (std::vector<std::string>{"C", "D", "E"}));
  // An empty list matches nothing.
  EXPECT_TRUE(From<Item>(ctx_, *db_).Where("code IN ?", std::vector<std::string>{}).Find().empty());

  auto page = From<Item>(ctx_, *db_).Where("seq >= ?", 2).Order("seq asc");
  EXPECT_EQ(Codes(Query<Item>(page).Offset(1).Limit(2)), (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(Codes(Query<Item>(page).Offset(3)), (std::vector<std::string>{"E"}));
  EXPECT_TRUE(Query<Item>(page).Offset(10).Limit(2).Find().empty());
  // The count keeps the conditions and ignores order and paging.
  EXPECT_EQ(Query<Item>(page).Offset(1).Limit(2).Count(), 4);

  EXPECT_EQ(From<Item>(ctx_, *db_).Where("org_id IS NOT NULL").Group("org_id").Count(), 2);
  auto codes =
      From<Item>(ctx_, *db_).Where("org_id = ?", 1).Order("code desc").Pluck<std::string>("code");
  EXPECT_EQ(codes, (std::vector<std::string>{"E", "B", "A"}));
  EXPECT_TRUE(From<Item>(ctx_, *db_).Where("code = ?", "C").Exists());
  EXPECT_FALSE(From<Item>(ctx_, *db_).Where("code = ?", "Z").Exists());
}

TEST_P(QueryTest, UpdatesWithExpressionsAndJoins) {
  Item a = Make("A", 1, 1);
  Item b = Make("B", 1, 2);
  Tag t1{0, a.id, "x"}, t2{0, a.id, "y"}, t3{0, b.id, "x"};
  Create(ctx_, *db_, t1);
  Create(ctx_, *db_, t2);
  Create(ctx_, *db_, t3);

  // A guarded counter update: the second one with the stale value changes nothing.
  auto bump = [&](int seen) {
    return From<Item>(ctx_, *db_)
        .Where("id = ? AND seq = ?", a.id, seen)
        .Updates({{"seq", Expr{"seq + ?", {10}}}, {"name", sql::Value("bumped")}});
  };
  EXPECT_EQ(bump(1), 1);
  EXPECT_EQ(bump(1), 0);
  Item got = From<Item>(ctx_, *db_).Where("id = ?", a.id).First();
  EXPECT_EQ(got.seq, 11);
  EXPECT_EQ(got.name, "bumped");
  EXPECT_GE(got.updated_at, a.updated_at);
  EXPECT_THROW(From<Item>(ctx_, *db_).Where("id = ?", a.id).Updates({{"no_such", sql::Value(1)}}),
               Error);

  std::vector<ItemLabel> rows;
  From<Item>(ctx_, *db_)
      .As("i")
      .Select("i.code AS code, t.label AS label, COUNT(*) AS n")
      .Joins("JOIN orm_tags t ON t.item_id = i.id")
      .Where("t.label = ?", "x")
      .Group("i.code, t.label")
      .Order("i.code")
      .Scan(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].code, "A");
  EXPECT_EQ(rows[0].label, "x");
  EXPECT_EQ(rows[0].n, 1);
  EXPECT_EQ(rows[1].code, "B");

  EXPECT_EQ(From<Tag>(ctx_, *db_).Where("item_id = ?", a.id).Delete(), 2);
  EXPECT_EQ(From<Tag>(ctx_, *db_).Count(), 1);
}

TEST_P(QueryTest, BatchInsertNumbersEveryRow) {
  std::vector<Item> items(450);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].code = "C" + std::to_string(i);
    items[i].seq = static_cast<int>(i);
  }
  sql::Tx tx = db_->Begin(ctx_);
  CreateBatch(ctx_, tx, items, 200);
  tx.Commit(ctx_);
  for (const auto& it : items) ASSERT_GT(it.id, 0u);
  EXPECT_EQ(From<Item>(ctx_, *db_).Count(), 450);
  for (size_t i : {0, 199, 200, 449}) {
    Item got = From<Item>(ctx_, *db_).Where("id = ?", items[i].id).First();
    EXPECT_EQ(got.code, items[i].code);
    EXPECT_EQ(got.seq, items[i].seq);
  }
  // A duplicate code fails the batch as a unique violation.
  std::vector<Item> dup(1);
  dup[0].code = "C7";
  try {
    CreateBatch(ctx_, *db_, dup);
    FAIL() << "expected a unique violation";
  } catch (const std::exception& e) {
    EXPECT_TRUE(sql::IsUniqueViolation(e)) << e.what();
  }
}

TEST_P(QueryTest, AutoMigrateAddsMissingPartsAndDropsNothing) {
  // An older form of the table: without `done_at`, without the index on org_id, with a
  // column the record no longer has.
  testing::DropTables(*db_, {"orm_items", "orm_tags"});
  auto d = db_->dialect();
  db_->Exec(ctx_, "CREATE TABLE " + d.QuoteIdent("orm_items") + " (" + d.QuoteIdent("id") + " " +
                      Item::Schema().ColumnDefinition(d, Item::Schema().Get("id")) + ", " +
                      d.QuoteIdent("code") + " varchar(255) NOT NULL DEFAULT '', " +
                      d.QuoteIdent("old") + " integer" +
                      (d.kind() == kSqlite ? "" : ", PRIMARY KEY (" + d.QuoteIdent("id") + ")") +
                      ")");
  db_->Exec(ctx_, "INSERT INTO " + d.QuoteIdent("orm_items") + " (" + d.QuoteIdent("code") +
                      ") VALUES ('A')");
  AutoMigrate(ctx_, *db_, {&Item::Schema(), &Tag::Schema()});
  EXPECT_TRUE(HasColumn(ctx_, *db_, "orm_items", "done_at"));
  EXPECT_TRUE(HasColumn(ctx_, *db_, "orm_items", "old"));
  EXPECT_TRUE(HasTable(ctx_, *db_, "orm_tags"));
  auto indexes = ListIndexes(ctx_, *db_, "orm_items");
  std::vector<std::string> names;
  for (const auto& ix : indexes) names.push_back(ix.name);
  EXPECT_EQ(names, (std::vector<std::string>{"idx_orm_items_code", "idx_orm_items_org_id"}));
  // The old row reads with the defaults of the added columns.
  Item got = From<Item>(ctx_, *db_).Where("code = ?", "A").First();
  EXPECT_EQ(got.seq, 0);
  EXPECT_EQ(got.name, "");

  std::string before = DescribeSchema(ctx_, *db_, {"orm_items", "orm_tags"});
  AutoMigrate(ctx_, *db_, {&Item::Schema(), &Tag::Schema()});
  EXPECT_EQ(DescribeSchema(ctx_, *db_, {"orm_items", "orm_tags"}), before);
}

TEST_P(QueryTest, RecordJson) {
  Item a = Make("A<&>", 1, 2, "100.0000");
  Item got = From<Item>(ctx_, *db_).Where("id = ?", a.id).First();
  std::string js = ToJson(got);
  EXPECT_EQ(js.find("secret"), std::string::npos);
  std::string want_head =
      "{\"id\":" + std::to_string(a.id) +
      ",\"org_id\":1,\"code\":\"A\\u003c\\u0026\\u003e\",\"name\":\"名称 A\\u003c\\u0026\\u003e\","
      "\"seq\":2,\"enabled\":false,\"amount\":100,\"done_at\":null,\"created_at\":\"" +
      FormatRfc3339(a.created_at) + "\"";
  EXPECT_EQ(js.substr(0, want_head.size()), want_head);
}

std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A text longer than its column is refused before any statement runs, alike on every back
// end (MySQL would refuse it itself, SQLite and PostgreSQL's text columns would keep it),
// counted in characters as varchar counts them; a text that fits is kept whole.
TEST_P(QueryTest, TextsLongerThanTheirColumnAreRefusedAlike) {
  struct Case {
    const char* column;
    std::function<void(Sized&, std::string)> set;
    size_t most;  // characters the column holds; 0: no limit
  };
  const std::vector<Case> cases = {
      {"plain", [](Sized& r, std::string v) { r.plain = std::move(v); }, 255},
      {"code", [](Sized& r, std::string v) { r.code = std::move(v); }, 8},
      {"note", [](Sized& r, std::string v) { r.note = std::move(v); }, 4},
      {"tag", [](Sized& r, std::string v) { r.tag = std::move(v); }, 6},
      {"body", [](Sized& r, std::string v) { r.body = std::move(v); }, 0},
  };
  auto refused = [&](const std::function<void()>& write) -> const Column* {
    try {
      write();
    } catch (const ValueTooLong& e) {
      EXPECT_TRUE(errors::Is(e, kErrValueTooLong));
      EXPECT_EQ(e.table(), "orm_sized");
      return &e.column();
    }
    return nullptr;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(Sized::Schema().Get(c.column).MaxChars(), static_cast<int>(c.most));
    const size_t most = c.most == 0 ? 3000 : c.most;
    for (std::string_view unit : {"a", "名", "😀"}) {
      SCOPED_TRACE(std::string(unit));
      // as many characters as the column holds: kept whole on every back end
      Sized fits;
      c.set(fits, Repeat(unit, most));
      ASSERT_EQ(refused([&] { Create(ctx_, *db_, fits); }), nullptr);
      Sized back = From<Sized>(ctx_, *db_).Where("id = ?", fits.id).First();
      EXPECT_EQ(back.plain, fits.plain);
      EXPECT_EQ(back.code, fits.code);
      EXPECT_EQ(back.note, fits.note);
      EXPECT_EQ(back.tag, fits.tag);
      EXPECT_EQ(back.body, fits.body);
      if (c.most == 0) continue;

      // one more: refused by insert, batch insert, save and update, and nothing written
      const std::string over = Repeat(unit, most + 1);
      const int64_t before = From<Sized>(ctx_, *db_).Count();
      Sized rec;
      c.set(rec, over);
      EXPECT_EQ(refused([&] { Create(ctx_, *db_, rec); }), &Sized::Schema().Get(c.column));
      std::vector<Sized> batch(3);
      c.set(batch[2], over);
      try {
        CreateBatch(ctx_, *db_, batch);
        ADD_FAILURE() << "batch kept a text too long";
      } catch (const ValueTooLong& e) {
        EXPECT_EQ(e.index(), 2u);
      }
      EXPECT_EQ(From<Sized>(ctx_, *db_).Count(), before);

      Sized saved = back;
      c.set(saved, over);
      EXPECT_EQ(refused([&] { Save(ctx_, *db_, saved); }), &Sized::Schema().Get(c.column));
      EXPECT_EQ(refused([&] {
                  From<Sized>(ctx_, *db_).Where("id = ?", back.id).Updates({{c.column, over}});
                }),
                &Sized::Schema().Get(c.column));
      Sized kept = From<Sized>(ctx_, *db_).Where("id = ?", back.id).First();
      EXPECT_EQ(kept.plain, back.plain);
      EXPECT_EQ(kept.code, back.code);
      EXPECT_EQ(kept.note, back.note);
      EXPECT_EQ(kept.tag, back.tag);
    }
  }
  // The refusal keeps its column through a wrapping.
  Sized rec;
  rec.plain = Repeat("x", 256);
  try {
    try {
      Create(ctx_, *db_, rec);
    } catch (const Error& e) {
      throw Error::Wrap("create", e);
    }
    FAIL() << "expected a refusal";
  } catch (const Error& e) {
    const ValueTooLong* t = errors::As<ValueTooLong>(e);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->column().label, "名称");
    EXPECT_EQ(t->column().MaxChars(), 255);
  }
}

// A text the program copies into a row it builds is fitted to its column: cut after as
// many whole characters as the column holds, and then kept by every back end; a text that
// fits, and a long text, stay whole.
TEST_P(QueryTest, FittedTextsKeepTheWholeCharactersTheirColumnHolds) {
  const std::string mixed = Repeat("a名😀", 100);  // 300 characters
  struct Case {
    std::string text;
    size_t chars;  // of the plain column's value after fitting
  } cases[] = {
      {Repeat("名", 256), 255},
      {Repeat("😀", 300), 255},
      {mixed, 255},
      {Repeat("a", 255), 255},
      {"短", 1},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    Sized rec;
    rec.plain = c.text;
    rec.code = Repeat("码", 9);
    rec.note = Repeat("😀", 5);
    rec.body = Repeat("长", 3000);
    rec.tag = Repeat("签", 7);
    const size_t cut = FitTexts(rec);
    EXPECT_EQ(cut, (c.chars < CharCount(c.text) ? 1u : 0u) + 3u);  // code, note and tag too
    EXPECT_EQ(rec.plain, c.text.substr(0, rec.plain.size()));
    EXPECT_EQ(CharCount(rec.plain), c.chars);
    EXPECT_EQ(rec.code, Repeat("码", 8));
    EXPECT_EQ(rec.note, Repeat("😀", 4));
    EXPECT_EQ(rec.tag, Repeat("签", 6));
    EXPECT_EQ(rec.body, Repeat("长", 3000));
    Create(ctx_, *db_, rec);
    const Sized back = From<Sized>(ctx_, *db_).Where("id = ?", rec.id).First();
    EXPECT_EQ(back.plain, rec.plain);
    EXPECT_EQ(back.code, rec.code);
    EXPECT_EQ(back.note, rec.note);
    EXPECT_EQ(back.tag, rec.tag);
  }
  EXPECT_EQ(FitText(Sized::Schema().Get("plain"), mixed), mixed.substr(0, 85 * 8));
  EXPECT_EQ(FitText(Sized::Schema().Get("body"), mixed), mixed);
}

// Only the delete that removed the records succeeds; the one that found them gone is told.
TEST_P(QueryTest, DeleteOrNotFoundTellsARemovalThatRemovedNothing) {
  Item a = Make("A", 1, 1);
  Item b = Make("B", 1, 2);
  EXPECT_EQ(
      From<Item>(ctx_, *db_).Where("id IN ?", std::vector<uint64_t>{a.id, 999}).DeleteOrNotFound(),
      1);
  try {
    From<Item>(ctx_, *db_).Where("id = ?", a.id).DeleteOrNotFound();
    ADD_FAILURE() << "a second delete of the record succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrRecordNotFound));
  }
  EXPECT_EQ(From<Item>(ctx_, *db_).Count(), 1);
  EXPECT_EQ(From<Item>(ctx_, *db_).Where("id = ?", b.id).Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, QueryTest, ::testing::ValuesIn(testing::Backends()),
                         [](const auto& info) { return testing::BackendName(info.param); });

TEST(QuerySqlTest, StatementTexts) {
  // Text only: no statement runs on this executor.
  auto db = sql::DB::Open("sqlite", ":memory:");
  Ctx ctx;
  sql::Args args;
  auto q = From<Item>(ctx, *db)
               .Where("org_id = ? OR org_id IS NULL", 3)
               .Not("code = ?", "x")
               .Order("id desc")
               .Offset(20);
  EXPECT_EQ(q.SelectSql(args),
            "SELECT "
            "`orm_items`.`id`,`orm_items`.`org_id`,`orm_items`.`code`,`orm_items`.`name`,`orm_"
            "items`.`seq`,"
            "`orm_items`.`enabled`,`orm_items`.`amount`,`orm_items`.`secret`,`orm_items`.`done_at`,"
            "`orm_items`.`created_at`,`orm_items`.`updated_at` FROM `orm_items` WHERE (org_id = ? "
            "OR org_id "
            "IS NULL) AND NOT (code = ?) ORDER BY id desc LIMIT -1 OFFSET 20");
  EXPECT_EQ(args.size(), 2u);
  args.clear();
  EXPECT_EQ(
      q.CountSql(args),
      "SELECT COUNT(*) FROM `orm_items` WHERE (org_id = ? OR org_id IS NULL) AND NOT (code = ?)");
}

// The statement log's caller of a mapper call that waits on a fiber (for a connection,
// say) stays with the fiber when it goes on on another thread; the thread it left keeps
// nothing of it, and the other thread's own callers are its own again afterwards.
TEST(CallerScopeTest, StaysWithItsFiberAcrossThreads) {
  const Loc here = Loc::current();
  const Loc* before = nullptr;
  const Loc* after = nullptr;
  Fiber f([&] {
    CallerScope scope(here);
    before = CurrentCaller();
    Fiber::Current()->Suspend();
    after = CurrentCaller();
  });
  EXPECT_FALSE(f.Run());
  EXPECT_EQ(before, &here);
  EXPECT_EQ(CurrentCaller(), nullptr);
  const Loc mine = Loc::current();
  {
    CallerScope scope(mine);
    EXPECT_EQ(CurrentCaller(), &mine);
  }
  EXPECT_EQ(CurrentCaller(), nullptr);
  std::thread t([&] {
    EXPECT_TRUE(f.Run());
    EXPECT_EQ(CurrentCaller(), nullptr);
  });
  t.join();
  EXPECT_EQ(after, &here);
}

TEST(FormatRfc3339Test, ZeroTime) { EXPECT_EQ(FormatRfc3339(Time{}), "0001-01-01T00:00:00Z"); }

}  // namespace
}  // namespace tamrel::orm

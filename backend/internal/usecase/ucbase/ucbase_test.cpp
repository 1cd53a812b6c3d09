#include "internal/usecase/ucbase/ucbase.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/model/code_rule.hpp"
#include "internal/usecase/ucbase/at_once_testing.hpp"
#include "internal/usecase/ucbase/reservations.hpp"
#include "platform/orm/migrate.hpp"
#include "platform/orm/orm_test_util.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::ucbase {
namespace {

namespace ot = orm::testing;

struct Item {
  uint64_t id = 0;
  std::optional<uint64_t> org_id;
  std::string code;
  std::string name;
  orm::Time created_at, updated_at;

  static const orm::Table<Item>& Schema() {
    static const auto t = orm::Table<Item>("ucb_items")
                              .Id(&Item::id)
                              .Col("org_id", &Item::org_id)
                              .Col("code", &Item::code)
                              .Unique("idx_ucb_items_code")
                              .Col("name", &Item::name)
                              .Unique("idx_ucb_items_name")
                              .Timestamps(&Item::created_at, &Item::updated_at);
    return t;
  }
};

TEST(ListQueryTest, LimitAndOffset) {
  struct Case {
    int64_t page, page_size, limit, offset;
  };
  const Case cases[] = {
      {1, 10, 10, 0},  {0, 10, 10, 0},     {-5, 10, 10, 0},    {3, 20, 20, 40}, {2, 0, 10, 10},
      {2, -1, 10, 10}, {2, 500, 200, 200}, {2, 200, 200, 200}, {4, 1, 1, 3},
  };
  for (const auto& c : cases) {
    ListQuery lq;
    lq.page = c.page;
    lq.page_size = c.page_size;
    EXPECT_EQ(lq.Limit(), c.limit) << c.page << "/" << c.page_size;
    EXPECT_EQ(lq.Offset(), c.offset) << c.page << "/" << c.page_size;
  }
  ListQuery huge;
  huge.page = std::numeric_limits<int64_t>::max();
  huge.page_size = 200;
  EXPECT_GT(huge.Offset(), 0);  // no overflow into a negative offset
}

TEST(LikeContainsTest, EscapesWildcardsAndTheEscapeCharacter) {
  EXPECT_EQ(LikeContains("A_b!"), "%a!_b!!%");
  EXPECT_EQ(LikeContains("50%"), "%50!%%");
  EXPECT_EQ(LikeContains(" Ab "), "% ab %");  // not trimmed
  EXPECT_EQ(LikeContains(""), "%%");
  EXPECT_EQ(LikeContains("材料A"), "%材料a%");
}

TEST(CodePrefixConditionTest, SkipsBlankPrefixes) {
  orm::Cond c = CodePrefixCondition("code", {"5001", " ", "6602"});
  EXPECT_EQ(c.sql, "code LIKE ? OR code LIKE ?");
  ASSERT_EQ(c.args.size(), 2u);
  EXPECT_EQ(c.args[0].value().text(), "5001%");
  EXPECT_EQ(c.args[1].value().text(), "6602%");

  orm::Cond none = CodePrefixCondition("code", {"", "  "});
  EXPECT_TRUE(none.sql.empty());
  EXPECT_TRUE(none.args.empty());
}

TEST(ValidationErrorTest, TextIsTheMessageAndSurvivesWrapping) {
  ValidationError v("名称不能为空");
  EXPECT_STREQ(v.what(), "名称不能为空");
  EXPECT_EQ(v.msg(), "名称不能为空");
  EXPECT_TRUE(IsValidationError(v));

  Error wrapped = Error::Wrap("保存设备", v);
  EXPECT_TRUE(IsValidationError(wrapped));
  EXPECT_STREQ(wrapped.what(), "保存设备: 名称不能为空");

  EXPECT_FALSE(IsValidationError(Error("boom")));
  EXPECT_FALSE(IsValidationError(std::runtime_error("boom")));
  EXPECT_STREQ(Error(kErrCodeConflict).what(), "取号冲突，请重试");
}

TEST(GenerateCodeTest, CurrentYearAndAtLeastTwoDigits) {
  const std::string y = std::to_string(CurrentYear());
  EXPECT_EQ(GenerateCode("USR", 0), "USR-" + y + "-00");
  EXPECT_EQ(GenerateCode("ROL", 7), "ROL-" + y + "-07");
  EXPECT_EQ(GenerateCode("ORG", 123), "ORG-" + y + "-123");
}

TEST(RetryPauseTest, BetweenOneAndThreeMilliseconds) {
  using std::chrono::microseconds;
  microseconds lo = microseconds::max(), hi = microseconds::min();
  for (int i = 0; i < 2000; ++i) {
    microseconds p = RetryPause();
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  EXPECT_GE(lo, microseconds(1000));
  EXPECT_LT(hi, microseconds(3000));
  EXPECT_GT(hi - lo, microseconds(1000));  // really random, not a fixed pause
}

class UcbaseDbTest : public ::testing::TestWithParam<ot::Backend> {
 protected:
  void SetUp() override {
    db_ = ot::OpenEmpty(GetParam(), {"ucb_items", "code_locks"});
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
    orm::AutoMigrate(ctx_, *db_, {&Item::Schema(), &model::CodeLock::Schema()});
  }

  Item Make(std::string code, std::optional<uint64_t> org = std::nullopt, std::string name = "") {
    Item it;
    it.code = std::move(code);
    it.name = name.empty() ? "名称 " + it.code : std::move(name);
    it.org_id = org;
    orm::Create(ctx_, *db_, it);
    return it;
  }

  orm::Query<Item> Q() { return orm::From<Item>(ctx_, *db_); }

  static std::vector<std::string> Codes(const std::vector<Item>& items, bool sorted = false) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.code);
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }

  Ctx ctx_;
  ot::TestDatabase db_;
};

TEST_P(UcbaseDbTest, PaginateCountsAndPages) {
  for (int i = 1; i <= 25; ++i) Make(fmt::format("R{:02d}", i), i % 2 ? 1 : 2);

  struct Case {
    int64_t page, page_size;
    std::string order;
    bool all;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, 3, "", false, {"R01", "R02", "R03"}},
      {-5, 3, "", false, {"R01", "R02", "R03"}},
      {3, 10, "", false, {"R21", "R22", "R23", "R24", "R25"}},
      {4, 10, "", false, {}},  // beyond the last page: no rows, full total
      {1, 2, "code desc, ucb_items.id asc", false, {"R25", "R24"}},
      {3, 1, "", true, {}},  // filled below: every row
  };
  for (const auto& c : cases) {
    ListQuery lq;
    lq.page = c.page;
    lq.page_size = c.page_size;
    lq.order = c.order;
    lq.all = c.all;
    std::vector<Item> got;
    EXPECT_EQ(Paginate(Q(), lq, "code asc", got), 25) << c.page << "/" << c.page_size;
    if (c.all) {
      ASSERT_EQ(got.size(), 25u);
      EXPECT_EQ(got.front().code, "R01");
      EXPECT_EQ(got.back().code, "R25");
    } else {
      EXPECT_EQ(Codes(got), c.want) << c.page << "/" << c.page_size;
    }
  }

  // The count sees the narrowing conditions of the query.
  ListQuery lq;
  lq.page_size = 5;
  std::vector<Item> got;
  EXPECT_EQ(Paginate(Q().Where("org_id = ?", 2), lq, "code desc", got), 12);
  EXPECT_EQ(Codes(got), (std::vector<std::string>{"R24", "R22", "R20", "R18", "R16"}));
}

// Rows equal in every key of the order (imports create many in one instant) must keep
// one order from page to page: paging through shows each exactly once.
TEST_P(UcbaseDbTest, PagesOfRowsWithEqualKeysShowEveryRowOnce) {
  std::vector<uint64_t> ids;
  for (int i = 1; i <= 30; ++i) ids.push_back(Make(fmt::format("T{:02d}", i), i % 3 ? 1 : 2).id);
  db_->Exec(ctx_, "UPDATE ucb_items SET created_at = ?",
            {orm::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1))});
  std::vector<uint64_t> desc_ids(ids.rbegin(), ids.rend());
  std::vector<uint64_t> org_then_id;  // org 1 first, each org by id ascending
  for (uint64_t org : {1, 2}) {
    for (int i = 1; i <= 30; ++i) {
      if ((i % 3 ? 1u : 2u) == org) org_then_id.push_back(ids[i - 1]);
    }
  }
  struct Case {
    std::string order, default_order;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"", "created_at desc", desc_ids},  // newest first: among equals the newer id first
      {"", "created_at asc", ids},
      {"created_at desc, ucb_items.id asc", "created_at desc", ids},  // a request's own tie-break
      {"org_id asc", "created_at desc", org_then_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order + " | " + c.default_order);
    std::vector<uint64_t> seen;
    for (int64_t page = 1; page <= 5; ++page) {
      ListQuery lq;
      lq.page = page;
      lq.page_size = 7;
      lq.order = c.order;
      std::vector<Item> got;
      EXPECT_EQ(Paginate(Q(), lq, c.default_order, got), 30);
      for (const Item& it : got) seen.push_back(it.id);
    }
    EXPECT_EQ(seen, c.want);
  }
}

TEST(WithIdTieBreakTest, AddsTheIdInTheFirstKeysDirectionUnlessItEndsTheOrder) {
  struct Case {
    const char* order;
    const char* want;
  } cases[] = {
      {"created_at desc", "created_at desc, t.id desc"},
      {"created_at DESC", "created_at DESC, t.id desc"},
      {"code", "code, t.id asc"},
      {"code asc, name desc", "code asc, name desc, t.id asc"},
      {"", "t.id asc"},
      {"code desc, t.id asc", "code desc, t.id asc"},
      {"capitalization_date desc, id desc", "capitalization_date desc, id desc"},
      {"id", "id"},
      {"code asc, \"t\".\"id\" desc", "code asc, \"t\".\"id\" desc"},
      {"paid", "paid, t.id asc"},  // a column merely ending in "id"
  };
  for (const auto& c : cases) EXPECT_EQ(WithIdTieBreak(c.order, "t.id"), c.want) << c.order;
}

TEST_P(UcbaseDbTest, PaginateDefaultPageSizeAndCap) {
  for (int i = 1; i <= 205; ++i) Make(fmt::format("P{:03d}", i));
  struct Case {
    int64_t page_size;
    size_t rows;
  };
  for (const Case c : {Case{0, 10}, Case{-1, 10}, Case{500, 200}}) {
    ListQuery lq;
    lq.page_size = c.page_size;
    std::vector<Item> got;
    EXPECT_EQ(Paginate(Q(), lq, "code asc", got), 205);
    EXPECT_EQ(got.size(), c.rows) << c.page_size;
  }
}

TEST_P(UcbaseDbTest, TextFiltersMatchWhatTheUserTyped) {
  Make("K-1", 1, "50% off");
  Make("K-2", 1, "500 units");
  Make("K-3", 1, "a_b");
  Make("K-4", 1, "axb");
  Make("K-5", 1, "Mixed CASE");
  Make("K-6", 1, "x!y");
  Make("K-7", 1, "c:\\dir");
  Make("MIX-8", 2, "other");

  struct Case {
    Filters filters;
    std::vector<std::string> columns;
    bool keyword;  // ApplyKeywordLike instead of ApplyLike
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"K-1", "K-2", "K-3", "K-4", "K-5", "K-6", "K-7", "MIX-8"};
  const Case cases[] = {
      // The user's "%" and "_" are wildcards; the escape character is not.
      {{{"name", "50%"}}, {"name"}, false, {"K-1", "K-2"}},
      {{{"name", "a_b"}}, {"name"}, false, {"K-3", "K-4"}},
      {{{"name", "!"}}, {"name"}, false, {"K-6"}},
      {{{"name", "x!"}}, {"name"}, false, {"K-6"}},
      // A backslash is an ordinary character (it is the default escape of PostgreSQL
      // and MySQL).
      {{{"name", "\\"}}, {"name"}, false, {"K-7"}},
      {{{"name", "MIXED"}}, {"name"}, false, {"K-5"}},
      {{{"name", " off"}}, {"name"}, false, {"K-1"}},  // the value is not trimmed
      {{{"name", "5"}, {"code", "k-2"}}, {"code", "name"}, false, {"K-2"}},  // AND
      {{{"code", "K-1"}}, {"name"}, false, all},  // only the listed columns filter
      {{{"name", ""}}, {"name"}, false, all},
      {{{"keyword", "  MIX "}}, {"code", "name"}, true, {"K-5", "MIX-8"}},  // OR over columns
      {{{"keyword", "%"}}, {"code", "name"}, true, all},
      {{{"keyword", "5_0"}}, {"code", "name"}, true, {"K-2"}},
      {{{"keyword", "k-_"}}, {"code", "name"}, true, {"K-1", "K-2", "K-3", "K-4", "K-5", "K-6", "K-7"}},
      {{{"keyword", "\t \u3000"}}, {"code", "name"}, true, all},
      {{{"keyword", "mix"}}, {}, true, all},
      {{{"name", "mix"}}, {"code", "name"}, true, all},  // no keyword filter
  };
  for (const auto& c : cases) {
    auto q = Q();
    if (c.keyword) {
      ApplyKeywordLike(q, c.filters, c.columns);
    } else {
      ApplyLike(q, c.filters, c.columns);
    }
    EXPECT_EQ(Codes(q.Find(), true), c.want)
        << (c.filters.empty() ? "" : c.filters.begin()->second);
  }

  // The escaped pattern, for the filters that match "%" and "_" literally: only the
  // text that holds "50%" itself.
  for (const auto& [typed, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"50%", {"K-1"}}, {"A_B", {"K-3"}}, {"x!y", {"K-6"}}}) {
    auto q = Q().Where("LOWER(name) LIKE ? ESCAPE '!'", LikeContains(typed));
    EXPECT_EQ(Codes(q.Find(), true), want) << typed;
  }

  // The keyword's OR group stays inside the other conditions.
  auto q = Q().Where("org_id = ?", 1);
  ApplyKeywordLike(q, {{"keyword", "mix"}}, {"code", "name"});
  EXPECT_EQ(Codes(q.Find(), true), (std::vector<std::string>{"K-5"}));
}

TEST_P(UcbaseDbTest, CodePrefixFilters) {
  Make("5001.01");
  Make("5001.02");
  Make("6602");
  Make("1001");
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> only, without;
  };
  const Case cases[] = {
      {{"5001", " ", "6602"}, {"5001.01", "5001.02", "6602"}, {"1001"}},
      {{"1"}, {"1001"}, {"5001.01", "5001.02", "6602"}},
      {{" ", ""}, {}, {"1001", "5001.01", "5001.02", "6602"}},  // nothing, and nothing removed
      {{}, {}, {"1001", "5001.01", "5001.02", "6602"}},
  };
  for (const auto& c : cases) {
    auto only = Q();
    ApplyCodePrefixFilter(only, "code", c.prefixes);
    EXPECT_EQ(Codes(only.Find(), true), c.only);
    auto without = Q();
    ExcludeCodePrefixes(without, "code", c.prefixes);
    EXPECT_EQ(Codes(without.Find(), true), c.without);
  }
  // Inside other conditions the prefix group stays one group.
  auto q = Q().Where("code <> ?", "6602");
  ApplyCodePrefixFilter(q, "code", {"5001", "6602"});
  EXPECT_EQ(Codes(q.Find(), true), (std::vector<std::string>{"5001.01", "5001.02"}));
}

TEST_P(UcbaseDbTest, MutateByIDSavesOrLeavesUntouched) {
  Item a = Make("M-1", 1, "旧名");
  Item b = Make("M-2", 1, "别的");

  Item saved = MutateByID<Item>(ctx_, *db_, a.id, [](Item& it) { it.name = "新名"; });
  EXPECT_EQ(saved.id, a.id);
  EXPECT_EQ(saved.name, "新名");
  EXPECT_GE(saved.updated_at, a.updated_at);
  Item reread = Q().Where("id = ?", a.id).First();
  EXPECT_EQ(reread.name, "新名");
  EXPECT_EQ(reread.updated_at, saved.updated_at);
  EXPECT_EQ(reread.created_at, a.created_at);

  // A missing record: "record not found", the operation never runs.
  bool called = false;
  try {
    MutateByID<Item>(ctx_, *db_, 999999, [&](Item&) { called = true; });
    ADD_FAILURE() << "expected record not found";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, orm::kErrRecordNotFound));
  }
  EXPECT_FALSE(called);

  // A failing operation propagates unchanged and writes nothing.
  EXPECT_THROW(MutateByID<Item>(ctx_, *db_, a.id,
                                [](Item& it) {
                                  it.name = "半途";
                                  throw ValidationError("不能修改");
                                }),
               ValidationError);
  EXPECT_EQ(Q().Where("id = ?", a.id).First().name, "新名");

  // A failing save (the name is unique) rolls back and the handle stays usable.
  try {
    MutateByID<Item>(ctx_, *db_, a.id, [](Item& it) { it.name = "别的"; });
    ADD_FAILURE() << "expected a unique violation";
  } catch (const std::exception& e) {
    EXPECT_TRUE(sql::IsUniqueViolation(e)) << e.what();
  }
  EXPECT_EQ(Q().Where("id = ?", a.id).First().name, "新名");
  EXPECT_EQ(Q().Where("id = ?", b.id).First().name, "别的");
}

TEST_P(UcbaseDbTest, NextCodeFollowsTheLargestSequenceOfTheYear) {
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "USR", std::nullopt, 2025), "USR-2025-01");
  Make("USR-2025-00");  // the seeded administrator
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "USR", std::nullopt, 2025), "USR-2025-01");

  Make("USR-2025-99");
  Make("USR-2024-37");
  Make("ROL-2025-400");
  Make("USR-2025-ab");                    // no numeric tail
  Make("USR-2025-99999999999999999999");  // beyond 64 bits
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "USR", std::nullopt, 2025), "USR-2025-100");
  Make("USR-2025-100");
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "USR", std::nullopt, 2025), "USR-2025-101");
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "USR", std::nullopt, 2024), "USR-2024-38");
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "USR", std::nullopt, 2026), "USR-2026-01");

  // Per organisation: another organisation's numbers never count; without an
  // organisation every row does.
  Make("DA-2025-04", 1);
  Make("DA-2025-02", 2);
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "DA", 1, 2025), "DA-2025-05");
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "DA", 2, 2025), "DA-2025-03");
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "DA", 3, 2025), "DA-2025-01");
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "DA", std::nullopt, 2025), "DA-2025-05");

  // A number entered by hand is followed; deleting the largest frees it again.
  Item sb = Make("SB-2025-500", 1);
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "SB", 1, 2025), "SB-2025-501");
  orm::Delete(ctx_, *db_, sb);
  EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "SB", 1, 2025), "SB-2025-01");

  const std::string y = std::to_string(CurrentYear());
  Make("WL-" + y + "-08", 4);
  EXPECT_EQ(NextCode<Item>(ctx_, *db_, "WL", 4), "WL-" + y + "-09");
}

TEST_P(UcbaseDbTest, DrawersOfOneNumberingQueueAndNoneGivesUp) {
  // Forty creations at once, each in the shape of a create step that reads before it
  // draws and so takes the numbering's lock first: every one gets through its first
  // run, with the codes 01 to 40 and no gap. Another organisation's numbering is not
  // held up by them and starts at 01.
  const std::string y = std::to_string(CurrentYear());
  constexpr int kRequests = 40;
  std::vector<int> runs(kRequests, 0);
  auto [codes, failures] = ucbase::testing::AtOnce(kRequests, [&](int i) {
    return RetryOnDuplicate([&] {
      ++runs[i];
      Ctx ctx;
      return db_->Transaction(ctx, [&](sql::Tx& tx) {
        LockNumbering<Item>(ctx, tx, "DA", 1);
        orm::From<Item>(ctx, tx).Where("org_id = ?", 1).Count();
        Item it;
        it.org_id = 1;
        it.code = NextCode<Item>(ctx, tx, "DA", 1);
        it.name = "并发 " + std::to_string(i);
        orm::Create(ctx, tx, it);
        return it.code;
      });
    });
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::vector<std::string> want;
  for (int i = 1; i <= kRequests; ++i) want.push_back(fmt::format("DA-{}-{:02d}", y, i));
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, want);
  EXPECT_EQ(runs, std::vector<int>(kRequests, 1));  // no clash, no retry
  EXPECT_EQ(NextCode<Item>(ctx_, *db_, "DA", 2), "DA-" + y + "-01");
}

// A block drawn ahead gives every row what drawing one after the other would, and holds
// its codes against the other drawers of the numbering until it is released (on the
// server back ends; on SQLite it is drawn in the caller's transaction and holds nothing).
TEST_P(UcbaseDbTest, ABlockDrawnAheadHoldsItsCodesUntilReleased) {
  const bool held = db_->dialect().kind() != sql::Dialect::Kind::kSqlite;
  Make("DA-2025-02", 1);
  Make("DA-2025-30", 2);  // another organisation's
  auto next = [&](int year) { return NextCodeForYear<Item>(ctx_, *db_, "DA", 1, year); };
  {
    CodeBlock block(*db_, Item::Schema(), "DA", 1);
    const std::vector<std::string> codes = db_->Transaction(ctx_, [&](sql::Tx& tx) {
      return block.Draw(ctx_, tx, {{2025, ""}, {0, "DA-2025-07"}, {2025, ""}, {2024, ""}, {0, "X-1"}});
    });
    EXPECT_EQ(codes, (std::vector<std::string>{"DA-2025-03", "DA-2025-07", "DA-2025-08",
                                               "DA-2024-01", "X-1"}));
    EXPECT_EQ(next(2025), held ? "DA-2025-09" : "DA-2025-03");
    EXPECT_EQ(next(2024), held ? "DA-2024-02" : "DA-2024-01");
    EXPECT_EQ(next(2023), "DA-2023-01");
    EXPECT_EQ(NextCodeForYear<Item>(ctx_, *db_, "DA", 2, 2025), "DA-2025-31");
    block.Release(ctx_);
    EXPECT_EQ(next(2025), "DA-2025-03");
    EXPECT_EQ(next(2024), "DA-2024-01");
  }
  {
    CodeBlock block(*db_, Item::Schema(), "DA", 1);
    db_->Transaction(ctx_, [&](sql::Tx& tx) { return block.Draw(ctx_, tx, {{2025, ""}}); });
  }  // released by the destructor
  EXPECT_EQ(next(2025), "DA-2025-03");
  EXPECT_EQ(orm::From<model::CodeLock>(ctx_, *db_).Where("name LIKE ?", "%@%").Count(), 0);
}

// The owners of the reservations in code_locks, by their rows' names.
std::set<std::string> Owners(const Ctx& ctx, sql::DB& db) {
  std::set<std::string> out;
  for (std::string& o :
       orm::From<model::CodeLock>(ctx, db).Where("owner <> ?", std::string()).Pluck<std::string>("owner")) {
    out.insert(std::move(o));
  }
  return out;
}

// Another process on the same database, by a handle of its own.
std::unique_ptr<sql::DB> OtherProcess(const ot::Backend& b) {
  return sql::DB::Open(b.driver, std::getenv(b.env.c_str()));
}

// A block's codes stay reserved while the block runs, in this process or another one on
// the same database. Once its time has passed unrenewed (its process ended without
// releasing them), they are drawn again, and the next block drawn removes its rows; a
// block that still runs keeps its codes through that.
TEST_P(UcbaseDbTest, ReservationsOfABlockThatNoLongerRunsAreFreed) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) GTEST_SKIP() << "nothing is reserved";
  std::unique_ptr<sql::DB> other = OtherProcess(GetParam());
  Make("DA-2025-02", 1);
  auto next = [&] { return NextCodeForYear<Item>(ctx_, *db_, "DA", 1, 2025); };
  auto draw = [&](CodeBlock& block, sql::DB& on, size_t n) {
    return on.Transaction(ctx_, [&](sql::Tx& tx) {
      return block.Draw(ctx_, tx, std::vector<CodeBlockRow>(n, {2025, ""}));
    });
  };
  auto rows_of = [&](const std::string& owner) {
    return orm::From<model::CodeLock>(ctx_, *db_).Where("owner = ?", owner).Count();
  };

  CodeBlock running(*other, Item::Schema(), "DA", 1);
  EXPECT_EQ(draw(running, *other, 2), (std::vector<std::string>{"DA-2025-03", "DA-2025-04"}));
  const std::set<std::string> before = Owners(ctx_, *db_);
  ASSERT_EQ(before.size(), 1u);
  const std::string r = *before.begin();
  CodeBlock ended(*other, Item::Schema(), "DA", 1);
  EXPECT_EQ(draw(ended, *other, 3), (std::vector<std::string>{"DA-2025-05", "DA-2025-06", "DA-2025-07"}));
  std::set<std::string> owners = Owners(ctx_, *db_);
  owners.erase(r);
  ASSERT_EQ(owners.size(), 1u);
  const std::string e = *owners.begin();
  EXPECT_EQ(next(), "DA-2025-08");

  // The block `ended` stands for one whose process is gone: nobody moves its time on.
  other->Exec(ctx_, "UPDATE code_locks SET lapses_at = 1 WHERE name = ?", {e});
  EXPECT_EQ(next(), "DA-2025-05");
  {
    CodeBlock fresh(*db_, Item::Schema(), "DA", 1);
    EXPECT_EQ(draw(fresh, *db_, 1), std::vector<std::string>{"DA-2025-05"});
    EXPECT_EQ(rows_of(e), 0);
    EXPECT_EQ(rows_of(r), 2);  // its own row and its reservation
    EXPECT_EQ(next(), "DA-2025-06");
  }
  running.Release(ctx_);
  ended.Release(ctx_);  // nothing left to remove
  EXPECT_EQ(Owners(ctx_, *db_), std::set<std::string>{});
  EXPECT_EQ(next(), "DA-2025-03");
}

// A running owner moves its time on by itself; one that does not counts as ended, and
// so does one whose row is gone. An owner without a name (the numberings' own rows, and
// reservations made before they had owners) always counts as running.
TEST_P(UcbaseDbTest, ARunningOwnerMovesItsTimeOn) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) GTEST_SKIP() << "nothing is reserved";
  ReservationOwner quick(*db_, std::chrono::milliseconds(10));
  ReservationOwner stuck(*db_, std::chrono::hours(1));
  for (ReservationOwner* o : {&quick, &stuck}) {
    db_->Transaction(ctx_, [&](sql::Tx& tx) { EXPECT_EQ(o->Take(ctx_, tx), o->name()); });
  }
  const std::set<std::string, std::less<>> all = {quick.name(), stuck.name(), "", "run:never-there"};
  EXPECT_EQ(RunningOwners(ctx_, *db_, all),
            (std::set<std::string, std::less<>>{"", quick.name(), stuck.name()}));

  auto time_of = [&](const std::string& name) {
    return orm::From<model::CodeLock>(ctx_, *db_).Where("name = ?", name).First().lapses_at;
  };
  db_->Exec(ctx_, "UPDATE code_locks SET lapses_at = 1 WHERE name IN ?",
            {std::vector<std::string>{quick.name(), stuck.name()}});
  for (int i = 0; time_of(quick.name()) == 1; ++i) {
    ASSERT_LT(i, 6000) << "the running owner never moved its time on";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(RunningOwners(ctx_, *db_, all), (std::set<std::string, std::less<>>{"", quick.name()}));
  ReleaseEndedReservations(ctx_, *db_);
  EXPECT_EQ(Owners(ctx_, *db_), std::set<std::string>{quick.name()});
  EXPECT_FALSE(stuck.Renew(ctx_));
  EXPECT_TRUE(quick.Renew(ctx_));
  quick.End(ctx_);
  EXPECT_EQ(Owners(ctx_, *db_), std::set<std::string>{});
}

// A block about to reserve a name that an ended block still holds (it ended after the
// last clearing) takes its place; a name that a running block holds, or one reserved
// without an owner, stays as it is (the insert that follows fails on it).
TEST_P(UcbaseDbTest, ABlockTakesThePlacesThatEndedBlocksLeft) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) GTEST_SKIP() << "nothing is reserved";
  ReservationOwner running(*db_, std::chrono::hours(1)), ended(*db_, std::chrono::hours(1));
  db_->Transaction(ctx_, [&](sql::Tx& tx) {
    for (auto [name, owner] : std::vector<std::pair<std::string, std::string>>{
             {"t=1", ended.Take(ctx_, tx)}, {"t=2", running.Take(ctx_, tx)}, {"t=3", ""}}) {
      model::CodeLock l{name, owner};
      orm::Create(ctx_, tx, l);
    }
  });
  db_->Exec(ctx_, "UPDATE code_locks SET lapses_at = 1 WHERE name = ?", {ended.name()});
  auto names = [&] {
    std::vector<std::string> out =
        orm::From<model::CodeLock>(ctx_, *db_).Where("name LIKE ?", "t=%").Pluck<std::string>("name");
    std::sort(out.begin(), out.end());
    return out;
  };
  db_->Transaction(ctx_, [&](sql::Tx& tx) { TakeOverEnded(ctx_, tx, {"t=1", "t=2", "t=3", "t=4"}); });
  EXPECT_EQ(names(), (std::vector<std::string>{"t=2", "t=3"}));
}

TEST_P(UcbaseDbTest, EnsureUniqueCode) {
  Item own = Make("SB-2025-01", 1);
  Make("SB-2025-02", 1);
  Make("SB-2025-03", std::nullopt);

  auto check = [&](std::optional<uint64_t> org, std::string code, uint64_t exclude) -> std::string {
    try {
      EnsureUniqueCode<Item>(ctx_, *db_, org, code, exclude, "设备编码");
      return "";
    } catch (const ValidationError& e) {
      return e.msg();
    }
  };
  EXPECT_EQ(check(1, "", 0), "设备编码不能为空");
  EXPECT_EQ(check(1, "SB-2025-09", 0), "");
  EXPECT_EQ(check(1, "SB-2025-01", 0), "设备编码[SB-2025-01]已存在，不能重复保存");
  EXPECT_EQ(check(1, "SB-2025-01", own.id), "");  // its own unchanged code
  EXPECT_EQ(check(1, "SB-2025-02", own.id), "设备编码[SB-2025-02]已存在，不能重复保存");
  EXPECT_EQ(check(2, "SB-2025-01", 0), "");  // another organisation
  EXPECT_EQ(check(std::nullopt, "SB-2025-01", 0), "");
  EXPECT_EQ(check(std::nullopt, "SB-2025-03", 0), "设备编码[SB-2025-03]已存在，不能重复保存");
}

TEST_P(UcbaseDbTest, RetryOnDuplicateRunsTheWholeStepAgain) {
  Make("DUP", std::nullopt, "taken");
  using Clock = std::chrono::steady_clock;

  // Two real unique violations, then success, after two pauses; each run is its own
  // transaction, so the failed ones leave nothing behind.
  int runs = 0;
  auto start = Clock::now();
  uint64_t id = RetryOnDuplicate([&] {
    ++runs;
    return db_->Transaction(ctx_, [&](sql::Tx& tx) {
      Item it;
      it.name = "new " + std::to_string(runs);
      orm::Create(ctx_, tx, it);  // written before the clash, rolled back with it
      it.code = runs <= 2 ? "DUP" : NextCode<Item>(ctx_, tx, "USR", std::nullopt);
      orm::Save(ctx_, tx, it);
      return it.id;
    });
  });
  EXPECT_EQ(runs, 3);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2));
  EXPECT_EQ(Q().Where("id = ?", id).First().name, "new 3");
  EXPECT_EQ(Q().Count(), 2);

  // The numbering's lost race, wrapped, counts as a clash too.
  runs = 0;
  RetryOnDuplicate([&] {
    if (++runs == 1) throw Error::Wrap("取号", Error(kErrCodeConflict));
  });
  EXPECT_EQ(runs, 2);

  // Any other error ends it at once, unchanged.
  runs = 0;
  EXPECT_THROW(RetryOnDuplicate([&] {
                 ++runs;
                 throw ValidationError("名称不能为空");
               }),
               ValidationError);
  EXPECT_EQ(runs, 1);

  // A unique violation of another column never goes away: ten runs, then the wrapping
  // error, which still is the violation but does not tell the database's text.
  runs = 0;
  start = Clock::now();
  try {
    RetryOnDuplicate([&] {
      ++runs;
      Make("FRESH-" + std::to_string(runs), std::nullopt, "taken");
    });
    ADD_FAILURE() << "expected the retry to give up";
  } catch (const Error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text, "still conflicting after 10 attempts: 数据库操作失败");
    EXPECT_TRUE(sql::IsUniqueViolation(e));
  }
  EXPECT_EQ(runs, 10);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(9));  // nine pauses
  EXPECT_EQ(Q().Count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, UcbaseDbTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::ucbase

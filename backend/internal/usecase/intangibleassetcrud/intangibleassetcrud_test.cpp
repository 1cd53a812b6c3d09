/*
 * Exercises the asset register in two layers: the input check alone, with no database, and then
 * creating, finding, updating, deleting and listing assets on every back end the fixture supplies.
 * The database tests insert their own projects first, because an asset is accepted only when its
 * order number is listed by a project of the same organisation. Refusals are compared by their
 * text, so both the wording and the order of the checks are pinned here.
 */
#include "internal/usecase/intangibleassetcrud/intangibleassetcrud.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/database/testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::intangibleassetcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using model::IntangibleAsset;

// An input that passes normalizeAndValidate, so a test that changes one field knows which field
// caused the refusal. Create still needs a project listing the order number.
IntangibleAssetInput Valid(std::string order = "A-1") {
  IntangibleAssetInput in;
  in.order_number = std::move(order);
  in.asset_name = "专利";
  in.asset_code = "ZC-01";
  in.amount = decimal::Decimal::Parse("10");
  in.capitalization_date = "2024-03-01";
  return in;
}

TEST(NormalizeAndValidate, FirstFailureInOrder) {
  // Builds n copies of a character that takes three bytes in UTF-8: 255 of them are 765 bytes and
  // must still pass a limit of 255.
  auto chinese = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "资";
    return s;
  };
  struct Case {
    const char* what;
    std::function<void(IntangibleAssetInput&)> change;
    std::string want;
  };
  // The first case breaks two rules and expects the order number's message, which fixes that check
  // before the name's. The ideographic space counts as blank. -0.001 would round to zero at two
  // places, so its refusal shows the sign is tested before rounding.
  const Case cases[] = {
      {"empty order and name", [](auto& in) { in.order_number = " "; in.asset_name = ""; }, "订单号不能为空"},
      {"blank name", [](auto& in) { in.asset_name = "\u3000"; }, "资产名称不能为空"},
      {"name 256", [&](auto& in) { in.asset_name = chinese(256); }, "资产名称不能超过 255 个字符"},
      {"blank code", [](auto& in) { in.asset_code = ""; }, "资产编号不能为空"},
      {"code 129", [&](auto& in) { in.asset_code = std::string(129, 'x'); }, "资产编号不能超过 128 个字符"},
      {"tiny negative", [](auto& in) { in.amount = decimal::Decimal::Parse("-0.001"); }, "无形资产金额不能为负数"},
      {"no date", [](auto& in) { in.capitalization_date = ""; }, "资本化日期不能为空"},
      {"short parts", [](auto& in) { in.capitalization_date = "2024-2-3"; }, "资本化日期格式应为 YYYY-MM-DD"},
      {"no such day", [](auto& in) { in.capitalization_date = "2024-02-30"; }, "资本化日期格式应为 YYYY-MM-DD"},
      {"order 256", [](auto& in) { in.order_number = std::string(256, 'A'); }, "订单号不能超过 255 个字符"},
      {"description 501", [&](auto& in) { in.description = chinese(501); }, "描述不能超过 500 个字符"},
  };
  for (const Case& c : cases) {
    IntangibleAssetInput in = Valid();
    c.change(in);
    EXPECT_EQ(Refusal([&] { normalizeAndValidate(in); }), c.want) << c.what;
  }
  // The limits count characters, not bytes.
  IntangibleAssetInput in = Valid();
  in.asset_name = "  " + chinese(255) + " ";
  in.description = chinese(500);
  // 2024 is a leap year, so the 29th passes where the table above refuses the 30th.
  in.capitalization_date = "2024-02-29";
  in.amount = decimal::Decimal::Parse("12.345");
  IntangibleAssetInput out = normalizeAndValidate(in);
  EXPECT_EQ(out.asset_name, chinese(255));
  // The half goes up: 12.345 becomes 12.35, where rounding to the even digit would give 12.34.
  EXPECT_EQ(out.amount.ToString(), "12.35");
  in.amount = decimal::Decimal::Parse("12.344");
  EXPECT_EQ(normalizeAndValidate(in).amount.ToString(), "12.34");
}

class IntangibleAssetCrudTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so this one must stop by itself
    // before it uses db_.
    if (IsSkipped()) return;
    crud_ = std::make_unique<IntangibleAssetCrud>(*db_);
  }
  // Writes the row with plain SQL; the code doubles as the name, and numbers is the free text from
  // which the order numbers are read.
  void Project(uint64_t org, const std::string& code, const std::string& numbers,
               const std::string& status = "applying") {
    db_->Exec(ctx_, "INSERT INTO projects (code, org_id, name, status, order_numbers) VALUES (?, ?, ?, ?, ?)",
              {code, org, code, status, numbers});
  }
  std::unique_ptr<IntangibleAssetCrud> crud_;
};

TEST_P(IntangibleAssetCrudTest, OrderNumberMustBeListedByAProjectOfTheOrganisation) {
  // No project lists a number yet: no choices and every create refused.
  EXPECT_TRUE(crud_->ListOrderNumbers(ctx_, 1).empty());
  EXPECT_EQ(Refusal([&] { crud_->Create(ctx_, 1, Valid("X-9")); }),
            "订单号[X-9]不在立项申请表中，请先在项目立项申请表里填写该订单号");

  Project(1, "P1", "b-2，A-1\nc-3");
  Project(1, "P2", "a-1；Z-0", "accepted");  // any status counts; the first spelling stays
  Project(2, "P3", "OTHER-1");
  // The full-width comma, the line break and the full-width semicolon all separate numbers. A-1
  // and a-1 share one key and P1 came first, so A-1 stays. Byte order puts the capital Z-0 before
  // b-2.
  EXPECT_EQ(crud_->ListOrderNumbers(ctx_, 1), (std::vector<std::string>{"A-1", "Z-0", "b-2", "c-3"}));
  EXPECT_TRUE(crud_->ListOrderNumbers(ctx_, std::nullopt).empty());
  EXPECT_TRUE(crud_->ListOrderNumbers(ctx_, 0).empty());

  // Another case passes and is kept as typed (trimmed); two numbers at once do not.
  IntangibleAsset a = crud_->Create(ctx_, 1, Valid("  B-2 "));
  EXPECT_EQ(a.order_number, "B-2");
  EXPECT_EQ(a.org_id, std::optional<uint64_t>(1));
  EXPECT_EQ(crud_->Create(ctx_, 1, Valid("z-0")).order_number, "z-0");
  EXPECT_EQ(Refusal([&] { crud_->Create(ctx_, 1, Valid("A-1，b-2")); }),
            "订单号[A-1，b-2]不在立项申请表中，请先在项目立项申请表里填写该订单号");
  // OTHER-1 is listed, but by a project of organisation 2, which does not help organisation 1.
  EXPECT_NE(Refusal([&] { crud_->Create(ctx_, 1, Valid("OTHER-1")); }), "");
  EXPECT_EQ(Refusal([&] { crud_->Create(ctx_, std::nullopt, Valid()); }), "缺少组织信息");
  EXPECT_EQ(Refusal([&] { crud_->Create(ctx_, 0, Valid()); }), "缺少组织信息");
  // Only B-2 and z-0 were stored; the refused creates left no row.
  EXPECT_EQ(orm::From<IntangibleAsset>(ctx_, *db_).Count(), 2);
}

TEST_P(IntangibleAssetCrudTest, AmountsAndTextsAreStoredChecked) {
  Project(1, "P1", "A-1");
  IntangibleAssetInput in = Valid();
  in.amount = decimal::Decimal::Parse("12.345");
  in.description = " 说明 ";
  IntangibleAsset a = crud_->Create(ctx_, 1, in);
  // Read back from the database, so the rounding and trimming are checked on the stored row and
  // not just on the returned one.
  IntangibleAsset stored = crud_->Find(ctx_, 1, a.id);
  EXPECT_EQ(stored.amount.ToString(), "12.35");
  EXPECT_EQ(stored.description, "说明");
  EXPECT_EQ(stored.capitalization_date, "2024-03-01");
  IntangibleAssetInput zero = Valid();
  zero.amount = decimal::Decimal();
  EXPECT_EQ(crud_->Find(ctx_, 1, crud_->Create(ctx_, 1, zero).id).amount.ToString(), "0");
  // A large amount keeps its cents on every back end (SQLite's numeric columns hold 15
  // significant digits).
  IntangibleAssetInput big = Valid();
  // Thirteen digits before the point and two after make fifteen, the most that SQLite's numeric
  // column is said to hold.
  big.amount = decimal::Decimal::Parse("1234567890123.45");
  EXPECT_EQ(crud_->Find(ctx_, 1, crud_->Create(ctx_, 1, big).id).amount.ToString(),
            "1234567890123.45");
}

TEST_P(IntangibleAssetCrudTest, RecordsOfAnotherOrganisationAreNotFound) {
  Project(1, "P1", "A-1");
  // Both organisations list A-1, so the refusals for organisation 2 come from who owns the record
  // and not from the order number.
  Project(2, "P2", "A-1");
  IntangibleAsset a = crud_->Create(ctx_, 1, Valid());
  const std::string missing = "record not found";
  EXPECT_EQ(Refusal([&] { crud_->Find(ctx_, 2, a.id); }), missing);
  EXPECT_EQ(Refusal([&] { crud_->Find(ctx_, std::nullopt, a.id); }), missing);
  EXPECT_EQ(Refusal([&] { crud_->Update(ctx_, 2, a.id, Valid()); }), missing);
  EXPECT_EQ(Refusal([&] { crud_->Delete(ctx_, 2, a.id); }), missing);
  EXPECT_EQ(Refusal([&] { crud_->Delete(ctx_, std::nullopt, a.id); }), missing);
  // A missing record is named before the input is judged.
  IntangibleAssetInput bad = Valid();
  bad.asset_name = "";
  EXPECT_EQ(Refusal([&] { crud_->Update(ctx_, 1, a.id + 100, bad); }), missing);
  EXPECT_EQ(Refusal([&] { crud_->Update(ctx_, 1, a.id, bad); }), "资产名称不能为空");

  // a-1 has the same key as the listed A-1, so the update passes and the new spelling replaces the
  // old one.
  IntangibleAssetInput change = Valid("a-1");
  change.asset_name = "软件著作权";
  change.amount = decimal::Decimal::Parse("1.005");
  IntangibleAsset saved = crud_->Update(ctx_, 1, a.id, change);
  EXPECT_EQ(saved.asset_name, "软件著作权");
  // The nearest binary double to 1.005 lies just below it and would round to 1.00; 1.01 shows the
  // amount stays decimal.
  EXPECT_EQ(crud_->Find(ctx_, 1, a.id).amount.ToString(), "1.01");
  EXPECT_EQ(crud_->Find(ctx_, 1, a.id).order_number, "a-1");

  crud_->Delete(ctx_, 1, a.id);
  EXPECT_EQ(Refusal([&] { crud_->Delete(ctx_, 1, a.id); }), missing);
}

TEST_P(IntangibleAssetCrudTest, ListFiltersByKeywordAndPagesNewestFirst) {
  Project(1, "P1", "A-1、B_2");
  Project(2, "P2", "A-1");
  auto add = [&](uint64_t org, std::string order, std::string name, std::string code, std::string date) {
    IntangibleAssetInput in = Valid(std::move(order));
    in.asset_name = std::move(name);
    in.asset_code = std::move(code);
    in.capitalization_date = std::move(date);
    return crud_->Create(ctx_, org, in).id;
  };
  uint64_t a = add(1, "A-1", "Alpha 专利", "ZC-1", "2024-01-05");
  uint64_t b = add(1, "B_2", "软件", "ZC-2", "2024-03-01");
  uint64_t c = add(1, "A-1", "设备", "SB-3", "2024-03-01");
  // This asset has the newest date and a name holding the keyword used below, so a list that
  // leaked across organisations would show it at once.
  add(2, "A-1", "Alpha", "ZC-9", "2024-09-01");
  auto ids = [](const IntangibleAssetPage& p) {
    std::vector<uint64_t> out;
    for (const auto& r : p.items) out.push_back(r.id);
    return out;
  };
  ucbase::ListQuery lq;
  IntangibleAssetPage all = crud_->FindIntangibleAssets(ctx_, 1, lq);
  EXPECT_EQ(all.total, 3);
  EXPECT_EQ(ids(all), (std::vector<uint64_t>{c, b, a}));  // date desc, then id desc
  // The keyword is trimmed and letter case is ignored: " alpha " finds "Alpha 专利".
  lq.filters["keyword"] = " alpha ";
  EXPECT_EQ(ids(crud_->FindIntangibleAssets(ctx_, 1, lq)), (std::vector<uint64_t>{a}));
  lq.filters["keyword"] = "zc-";
  EXPECT_EQ(crud_->FindIntangibleAssets(ctx_, 1, lq).total, 2);
  lq.filters["keyword"] = "b_2";
  EXPECT_EQ(ids(crud_->FindIntangibleAssets(ctx_, 1, lq)), (std::vector<uint64_t>{b}));
  lq.filters.clear();
  lq.page_size = 2;
  // Pages count from 1: with two rows a page, the second holds only the oldest of the three
  // assets, while the total still counts all three.
  lq.page = 2;
  IntangibleAssetPage second = crud_->FindIntangibleAssets(ctx_, 1, lq);
  EXPECT_EQ(second.total, 3);
  EXPECT_EQ(ids(second), (std::vector<uint64_t>{a}));
  // Without an organisation the list is empty with a total of 0; it is not refused as a write
  // would be.
  IntangibleAssetPage none = crud_->FindIntangibleAssets(ctx_, std::nullopt, lq);
  EXPECT_EQ(none.total, 0);
  EXPECT_TRUE(none.items.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, IntangibleAssetCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::intangibleassetcrud

/*
 * Tests the shared import helpers in two groups. Plain tests feed order numbers, dates, id lists
 * and sizes through the text functions and compare fixed results. The parameterised group runs on
 * migrated databases, where its fixture adds projects, grants and members and the tests check
 * lookups, caches and refusal texts, including that rows of another organisation stay out of
 * reach.
 */
#include "internal/usecase/ucbase/import.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::ucbase {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

TEST(OrderNumbersTest, SplitNormaliseAndKey) {
  EXPECT_EQ(SplitOrderNumbers("A-001，B 002;A-001"), (std::vector<std::string>{"A-001", "B 002"}));
  // The line break "\r\n" is two separators with an empty piece between them, which is dropped
  // like the one in ",,". The last "A" stays because repeats are compared by exact text and "a"
  // differs from it.
  EXPECT_EQ(SplitOrderNumbers(" a\r\nb、c；d,,a\nA "),
            (std::vector<std::string>{"a", "b", "c", "d", "A"}));
  EXPECT_TRUE(SplitOrderNumbers(" ,\n ").empty());
  for (const char* v : {"so-123.45", "SO 123_45", "SO/123\\45", " so\t-12345 "}) {
    EXPECT_EQ(NormalizeOrderNumber(v), "SO12345") << v;
  }
  // Unicode case mapping; full-width and Chinese characters kept
  EXPECT_EQ(NormalizeOrderNumber("ｓｏ-é订单"), "ＳＯÉ订单");
  // Unlike NormalizeOrderNumber, the key keeps the hyphen, so "SO-123" and "SO123" stay different
  // here.
  EXPECT_EQ(OrderNumberKey("  so-123 "), "SO-123");
}

TEST(ImportDateTest, FormsSerialsAndTheRest) {
  struct Case {
    const char* in;
    const char* want;
  };
  // 45658.75 loses its time of day and gives the same date as 45658. 2958465 is the last serial
  // accepted, so 2958466 comes back as typed. 20251332 fails both readings: month 13 is no date,
  // and the number lies above the serial range.
  const Case cases[] = {
      {"2025/3/7", "2025-03-07"},   {"2025.03.07", "2025-03-07"}, {" 2025-3-17 ", "2025-03-17"},
      {"20250307", "2025-03-07"},   {"45658", "2025-01-01"},      {"45,658", "2025-01-01"},
      {"45658.75", "2025-01-01"},   {"2958465", "9999-12-31"},    {"", ""},
      // left for the caller: impossible days, serials outside the range, mixed separators
      {"2025-02-30", "2025-02-30"}, {"12345", "12345"},           {"2025-03/07", "2025-03/07"},
      {"20251332", "20251332"},     {"2958466", "2958466"},       {"明天", "明天"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeImportDate(c.in), c.want) << c.in;
}

TEST(ImportDateTest, SerialDateTime) {
  using namespace std::chrono;  // NOLINT
  EXPECT_EQ(ExcelSerialDateTime(45658.5), sys_days{year{2025} / 1 / 1} + hours{12});
  // Serials are counted as plain days: 32 is 1900-01-31 and 28 more reach 1900-02-28. No room is
  // made for the 29 February 1900 that spreadsheets show for serial 60.
  EXPECT_EQ(ExcelSerialDateTime(60), sys_days{year{1900} / 2 / 28});
  EXPECT_EQ(ExcelSerialDateTime(0), sys_days{year{1899} / 12 / 30});
}

TEST(FormatTest, IdListsAndFileSizes) {
  EXPECT_EQ(ParseIDList("3, x, 5,,3"), (std::vector<uint64_t>{3, 5, 3}));
  // The first number is the largest uint64_t; the next is one more, overflows and is skipped. "-1"
  // and "+2" are skipped because a sign is not a digit.
  EXPECT_EQ(ParseIDList(" 18446744073709551615,18446744073709551616,-1,+2"),
            (std::vector<uint64_t>{18446744073709551615u}));
  EXPECT_TRUE(ParseIDList("  ").empty());
  struct Case {
    int64_t bytes;
    const char* want;
  };
  // 5000000 / 1048576 is about 4.77 and prints as 4.8 MB. TB is the largest unit, so 2 to the
  // power 50 stays at 1024.0 TB, and a negative count falls under the plain byte form.
  const Case cases[] = {{0, "0 B"},          {-5, "-5 B"},           {1023, "1023 B"},
                        {1024, "1.0 KB"},    {1536, "1.5 KB"},       {1048576, "1.0 MB"},
                        {5000000, "4.8 MB"}, {int64_t{1} << 40, "1.0 TB"}, {int64_t{1} << 50, "1024.0 TB"}};
  for (const Case& c : cases) EXPECT_EQ(FormatFileSize(c.bytes), c.want) << c.bytes;
}

TEST(ImportInputTest, OrganisationIsCheckedFirst) {
  EXPECT_EQ(Refusal([] { ValidateImportInput(0, ""); }), "未找到当前公司，无法导入");
  EXPECT_EQ(Refusal([] { ValidateImportInput(1, ""); }), "导入文件不能为空");
  EXPECT_EQ(Refusal([] { ValidateImportInput(1, "x"); }), "");
}

TEST(InventorySubjectTest, TwoFixedScopes) {
  auto raw = FindInventorySubject(" 原材料 ");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->DocTypes(), (std::vector<std::string>{"receipt", "issue"}));
  EXPECT_EQ(FindInventorySubject("库存商品")->DocTypes(),
            (std::vector<std::string>{"inbound", "outbound"}));
  // Blanks around the name are ignored, but the rest must match in full: a longer name that merely
  // starts with a known one finds nothing.
  EXPECT_FALSE(FindInventorySubject("原材料库"));
}

// Supplies the rows the database tests work on, each helper writing straight to the database so
// that the lookups under test are not used to set up their own data.
class LookupTest : public MigratedTest {
 protected:
  // The counter gives each project of a test its own code, so tests need only care about name and
  // order numbers. The id is read after Create has filled it in.
  uint64_t AddProject(uint64_t org, const std::string& name, const std::string& orders = "") {
    model::Project p;
    p.code = "P-" + std::to_string(++n_);
    p.org_id = org;
    p.name = name;
    p.order_numbers = orders;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  void Grant(uint64_t user, uint64_t project, bool authorized) {
    model::UserProjectPermission g{user, project, authorized};
    orm::Create(ctx_, *db_, g);
  }
  // The id is read back by code after a raw INSERT, so each member in a test needs its own code.
  uint64_t AddMember(uint64_t org, const std::string& name, const std::string& code) {
    db_->Exec(ctx_, "INSERT INTO members (code, org_id, name) VALUES (?, ?, ?)", {code, org, name});
    return orm::From<model::Member>(ctx_, *db_).Where("code = ?", code).First().id;
  }
  int n_ = 0;
};

TEST_P(LookupTest, ProjectsByNameAndOrderNumber) {
  // Once normalised, the first project holds SO1 and X9 and the second X9, which makes X9
  // ambiguous. The third repeats a name and a number in organisation 2 and must never turn up for
  // organisation 1.
  const uint64_t a = AddProject(1, "甲", "SO-1\nso1，X-9");
  const uint64_t b = AddProject(1, "乙", "x9");
  AddProject(2, "甲", "SO-1");
  EXPECT_EQ(FindProjectByName(ctx_, *db_, 1, " 甲 ").id, a);
  EXPECT_EQ(Refusal([&] { FindProjectByName(ctx_, *db_, 1, "丙 "); }), "项目[丙]不存在，不能导入");

  ProjectLookup lookup{*db_, 1};
  EXPECT_EQ(lookup.ByName(ctx_, "甲")->id, a);
  EXPECT_FALSE(lookup.ByName(ctx_, "丙"));
  EXPECT_FALSE(lookup.ByName(ctx_, "  "));
  EXPECT_EQ(lookup.ByNameCache.size(), 2u);  // the miss is remembered, the blank never asked

  // SO-1 and so1 of one project index it once
  auto so1 = lookup.ByOrderNumber(ctx_, "SO1");
  ASSERT_EQ(so1.size(), 1u);
  EXPECT_EQ(MatchProjectByOrderNumber(so1, "so-1").id, a);
  auto x9 = lookup.ByOrderNumber(ctx_, "X9");
  EXPECT_EQ(x9.size(), 2u);
  // The message quotes the row's own spelling "X-9" although the search used "X9", and names the
  // projects in ascending id order, as the index holds them.
  EXPECT_EQ(Refusal([&] { MatchProjectByOrderNumber(x9, "X-9"); }),
            "订单号[X-9]同时匹配到项目[甲、乙]，不能导入");
  EXPECT_EQ(Refusal([&] { MatchProjectByOrderNumber(lookup.ByOrderNumber(ctx_, "NONE"), "none"); }),
            "订单号[none]未匹配到项目，请先在项目档案里维护该订单号");
  (void)b;
}

TEST_P(LookupTest, AccessNeedsAnAuthorisedGrantInTheOrganisation) {
  const uint64_t p = AddProject(1, "甲");
  const uint64_t q = AddProject(1, "乙");
  // User 7 has one authorised and one unauthorised grant and user 8 none, so the three refusals
  // below each have a different cause.
  Grant(7, p, true);
  Grant(7, q, false);
  EXPECT_TRUE(HasProjectAccess(ctx_, *db_, 7, 1, p));
  EXPECT_FALSE(HasProjectAccess(ctx_, *db_, 7, 2, p));  // another organisation
  EXPECT_FALSE(HasProjectAccess(ctx_, *db_, 7, 1, q));
  EXPECT_FALSE(HasProjectAccess(ctx_, *db_, 8, 1, p));

  ProjectAccessChecker access{*db_, 7, 1};
  auto rows = orm::From<model::Project>(ctx_, *db_).Order("id asc").Find();
  // No project returns before the cache is touched, which is why the final check finds just two
  // entries.
  access.Ensure(ctx_, nullptr, 2);
  access.Ensure(ctx_, &rows[0], 2);
  EXPECT_EQ(Refusal([&] { access.Ensure(ctx_, &rows[1], 3); }), "第3行项目[乙]你没有访问权限，不能导入");
  // The refusal is remembered as well as the permission.
  EXPECT_EQ(access.Cache, (std::map<uint64_t, bool>{{p, true}, {q, false}}));
}

TEST_P(LookupTest, MemberDirectoryAndDisplayNames) {
  const uint64_t m12 = AddMember(1, " X ", "M12");
  const uint64_t m30 = AddMember(1, "X", "M30");
  const uint64_t other = AddMember(1, "Y", "M40");
  const uint64_t unnamed = AddMember(1, "", "M50");
  AddMember(2, "X", "M60");

  MemberDirectory d = LoadMemberDirectory(ctx_, *db_, 1, {m30, 0, m30}, {" X ", "X", ""});
  // Only M12 and M30 match. The id 0 and the empty name are not searched for, since the unnamed
  // member would otherwise be a third row, and M60 belongs to organisation 2.
  ASSERT_EQ(d.Rows.size(), 2u);
  EXPECT_EQ(d.ByName.at("X").ID, m12);  // the lowest id of the name
  // The member was stored as " X "; the directory gives the name trimmed.
  EXPECT_EQ(d.ByID.at(m12).Name, "X");
  // With neither ids nor names the whole organisation is loaded, four of the five members; without
  // an organisation, in the next check, even a known id finds nothing.
  EXPECT_EQ(LoadMemberDirectory(ctx_, *db_, 1, {}, {}).Rows.size(), 4u);
  EXPECT_TRUE(LoadMemberDirectory(ctx_, *db_, std::nullopt, {m12}, {}).Rows.empty());
  EXPECT_FALSE(LoadMemberDirectory(ctx_, *db_, 1, {other}, {}).ByName.count("X"));

  // The answers line up with the ids asked for, repeats included: the unknown 999 gives an empty
  // text, and the member without a name shows its code.
  EXPECT_EQ(DisplayNamesByID(ctx_, *db_, "members", "name", "code", 1, {other, 999, unnamed, other}),
            (std::vector<std::string>{"Y", "", "M50", "Y"}));
  EXPECT_TRUE(DisplayNamesByID(ctx_, *db_, "members", "name", "code", 1, {}).empty());

  const uint64_t p = AddProject(1, "甲");
  db_->Exec(ctx_, "UPDATE projects SET creator_user_id = 5 WHERE id = ?", {p});
  EXPECT_EQ(CreatorUserID(ctx_, *db_, "projects", p), std::optional<uint64_t>(5));
  // A project without a creator gives no value, while a project that does not exist, as in the
  // next check, is an error.
  EXPECT_EQ(CreatorUserID(ctx_, *db_, "projects", AddProject(1, "乙")), std::nullopt);
  EXPECT_THROW(CreatorUserID(ctx_, *db_, "projects", 999), Error);
}

INSTANTIATE_TEST_SUITE_P(Backends, LookupTest,
                         ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::ucbase

/*
 * Runs the journal import from workbook bytes to stored rows on each back end. The fixture seeds
 * the standard subjects and three projects, and the tests then build small sheets, import them and
 * compare counts, codes, lines and refusal texts. They cover creation of missing subjects and
 * materials, repeated vouchers, rollback after a refusal, cost-element matching and exact names.
 * The last test imports a voucher while the journal is being read, to show that the reader keeps
 * one consistent view.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/database/statements_testing.hpp"
#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/account_subject_mapping.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project.hpp"
#include "internal/seed/seed.hpp"
#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::journalentrycrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using ucbase::XLSXCell;

// The user who holds the project permissions and the organisation that owns the projects made by
// the fixture.
constexpr uint64_t kOrg = 1, kUser = 5;

// Rows of cells: a number where the text reads as one and the column is an amount.
std::string Workbook(const std::vector<std::vector<XLSXCell>>& rows) {
  return ucbase::BuildXLSXSingleSheet("Sheet1", rows);
}
XLSXCell T(std::string s) { return {std::move(s), std::nullopt}; }
XLSXCell N(double v) { return ucbase::XLSXNumber(v); }

// Import puts this row first, so the first data row is sheet row 2, the number the messages quote.
// Rows may stop early; the columns left out count as blank.
const std::vector<XLSXCell> kHead = {T("凭证号"), T("日期"), T("科目"), T("项目名称"), T("订单号"),
                                     T("借方"),   T("贷方"), T("材料"), T("数量")};

class JournalImportTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    seed::EnsureStandardSubjects(ctx_, *db_);
    uc_ = std::make_unique<JournalEntryCrud>(*db_);
    // X-9 here and X9 in the next project have the same key, which gives the refusal test an order
    // number matching two projects. The third project exists but is not open to the user.
    p1_ = Project("甲项目", "A-1，X-9", true);
    Project("乙项目", "X9", true);
    Project("无权项目", "N-1", false);
  }
  // Stores a permission row in either case; granted only decides whether it allows access.
  uint64_t Project(const std::string& name, const std::string& orders, bool granted) {
    model::Project p;
    p.code = "PRJ-" + name;
    p.org_id = kOrg;
    p.name = name;
    p.order_numbers = orders;
    orm::Create(ctx_, *db_, p);
    model::UserProjectPermission g{kUser, p.id, granted};
    orm::Create(ctx_, *db_, g);
    return p.id;
  }
  ImportJournalEntriesResult Import(std::vector<std::vector<XLSXCell>> rows) {
    rows.insert(rows.begin(), kHead);
    return uc_->ImportJournalEntries(ctx_, {kOrg, kUser, "j.xlsx", Workbook(rows)});
  }
  // The refusal's text, or an empty string when the import goes through.
  std::string Refused(std::vector<std::vector<XLSXCell>> rows) {
    return Refusal([&] { Import(std::move(rows)); });
  }
  int64_t Lines() { return orm::From<JournalEntry>(ctx_, *db_).Count(); }
  std::unique_ptr<JournalEntryCrud> uc_;
  uint64_t p1_ = 0;
};

TEST_P(JournalImportTest, CreatesMissingLevelsOnceAndMaterialsWithWLCodes) {
  // The first two rows write one path with different separators and must share the level they
  // create. The last two share a subject and a material in the same way, which leaves two new
  // subjects and one new material for four lines.
  auto r = Import({
      {T("记-001"), T("2024/1/5"), T("研发支出/费用化支出/人员人工费用/加班费"), T("甲项目"), T(""), N(100), N(0)},
      {T("记-001"), T("2024-01-05"), T("研发支出-费用化支出-人员人工费用-加班费"), T(""), T(" a 1 "), N(0), N(5)},
      {T("记-002"), N(45292), T("原材料-钢材"), T("甲项目"), T(""), N(30), N(0), T("钢板"), N(2)},
      {T("记-003"), T("2024-01-06"), T("原材料-钢材"), T("甲项目"), T(""), N(30), N(0), T("钢板"), N(1)},
  });
  EXPECT_EQ((std::tuple{r.ImportedCount, r.CreatedSubjectCount, r.CreatedMaterialCount}),
            (std::tuple<int64_t, int64_t, int64_t>{4, 2, 1}));
  auto overtime = orm::From<model::AccountSubject>(ctx_, *db_).Where("name = ?", "加班费").Find();
  ASSERT_EQ(overtime.size(), 1u);
  // The three upper levels are seeded, so only the fourth is new: the first child of 43010201 gets
  // 01 appended. It belongs to the organisation although its parents are standard subjects.
  EXPECT_EQ((std::tuple{overtime[0].code, overtime[0].level, overtime[0].org_id}),
            (std::tuple<std::string, int, std::optional<uint64_t>>{"4301020101", 4, kOrg}));
  EXPECT_EQ(orm::From<model::AccountSubject>(ctx_, *db_).Where("name = ?", "钢材").First().code, "100101");
  auto materials = orm::From<model::Material>(ctx_, *db_).Find();
  ASSERT_EQ(materials.size(), 1u);
  EXPECT_EQ(materials[0].code, ucbase::GenerateCode("WL", 1));
  // Ids follow the order of insertion, so this reads the lines in the date order the import gave
  // them.
  auto lines = orm::From<JournalEntry>(ctx_, *db_).Order("id asc").Find();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].entry_date, "2024-01-01");  // the day number, sorted first
  EXPECT_EQ(lines[0].material_id, materials[0].id);
  EXPECT_EQ(lines[1].entry_date, "2024-01-05");
  // The row names no project. " a 1 " finds A-1 because the key ignores letter case and the
  // separator, while the line keeps the trimmed text.
  EXPECT_EQ(lines[2].project_id, p1_);          // by order number "a 1"
  EXPECT_EQ(lines[2].order_number, "a 1");
  EXPECT_EQ(lines[3].material_id, materials[0].id);

  // again: the pair is listed once and nothing new is stored
  EXPECT_EQ(Refused({{T("记-001"), T("2024-01-05"), T("研发支出"), T("甲项目"), T(""), N(1), N(0)}}),
            "以下「凭证号 + 日期」在当前公司已导入过序时账，不能重复导入：记-001(2024-01-05)");
  EXPECT_EQ(Lines(), 4);
}

// The materials the lines create are numbered from one read of the WL codes, however
// many there are.
TEST_P(JournalImportTest, NewMaterialsAreNumberedFromOneReadOfTheCodes) {
  // Imports count lines, each with a material of its own, and returns how many SELECTs holding
  // LIKE ran. Vouchers and materials are numbered from first, so calls with separate ranges meet
  // neither duplicates nor existing names.
  auto reads = [&](int first, int count) {
    std::vector<std::vector<XLSXCell>> rows = {kHead};
    for (int i = first; i < first + count; ++i) {
      rows.push_back({T("记-" + std::to_string(i)), T("2024-01-05"), T("原材料-钢材"), T("甲项目"),
                      T(""), N(30), N(0), T("钢板" + std::to_string(i)), N(1)});
    }
    const std::string file = Workbook(rows);
    ImportJournalEntriesResult r;
    // (not the reservations of the numbering in code_locks, read once too)
    const int selects = database::testing::SelectsRunBy(
        *db_, " LIKE ", [&] { r = uc_->ImportJournalEntries(ctx_, {kOrg, kUser, "j.xlsx", file}); },
        "code_locks");
    EXPECT_EQ(r.CreatedMaterialCount, count);
    return selects;
  };
  const int few = reads(0, 2);
  EXPECT_LE(few, 1);
  // Ten times as many new materials must not cost another read.
  EXPECT_EQ(reads(2, 20), few);
  auto materials = orm::From<model::Material>(ctx_, *db_).Order("id").Find();
  ASSERT_EQ(materials.size(), 22u);
  EXPECT_EQ(materials[0].code, ucbase::GenerateCode("WL", 1));
  EXPECT_EQ(materials[21].name, "钢板21");
  // The second import goes on from the first: 2 and 20 materials end at number 22.
  EXPECT_EQ(materials[21].code, ucbase::GenerateCode("WL", 22));
}

TEST_P(JournalImportTest, DuplicateListShowsTenThenTheTotal) {
  std::vector<std::vector<XLSXCell>> rows;
  // Written from V111 down to V100, so the ascending list in the message must come from sorting
  // and not from the sheet. Three-digit numbers keep text order equal to number order.
  for (int i = 11; i >= 0; --i) {
    rows.push_back({T("V" + std::to_string(100 + i)), T("2024-03-01"), T("研发支出"), T("甲项目"), T(""), N(1), N(0)});
  }
  EXPECT_EQ(Import(rows).ImportedCount, 12);
  EXPECT_EQ(Refused(rows),
            "以下「凭证号 + 日期」在当前公司已导入过序时账，不能重复导入：V100(2024-03-01)、V101(2024-03-01)、"
            "V102(2024-03-01)、V103(2024-03-01)、V104(2024-03-01)、V105(2024-03-01)、V106(2024-03-01)、"
            "V107(2024-03-01)、V108(2024-03-01)、V109(2024-03-01) 等 12 条");
  // The refused second import added no line to the twelve of the first.
  EXPECT_EQ(Lines(), 12);
}

TEST_P(JournalImportTest, RefusalsStoreNothing) {
  // Each entry is a whole sheet and the one message it must give. Refused sheets leave nothing
  // behind, so the cases can share a database.
  struct Case {
    std::vector<std::vector<XLSXCell>> rows;
    std::string message;
  } cases[] = {
      {{{T("V1"), T("2024-02-30"), T("研发支出"), T("甲项目")}}, "第2行日期[2024-02-30]格式不正确，不能导入"},
      {{{T("V1"), T("下周"), T("研发支出"), T("甲项目")}}, "第2行日期[下周]格式不正确，不能导入"},
      {{{T("V1"), T(""), T("研发支出"), T("甲项目")}}, "第2行日期为空，不能导入"},
      {{{T(""), T("2024-01-01"), T("研发支出"), T("甲项目")}}, "第2行凭证号为空，不能导入"},
      {{{T("V1"), T("2024-01-01"), T("研发支出"), T("丙项目"), T("A-1")}}, "项目[丙项目]不存在，不能导入"},
      {{{T("V1"), T("2024-01-01"), T("研发支出"), T(""), T("x-9")}},
       "第2行订单号[x-9]同时匹配到项目[甲项目、乙项目]，不能导入"},
      {{{T("V1"), T("2024-01-01"), T("研发支出"), T(""), T("")}}, "第2行项目名称和订单号都为空，不能导入"},
      {{{T("V1"), T("2024-01-01"), T("研发支出"), T("无权项目")}}, "第2行项目[无权项目]你没有访问权限，不能导入"},
      {{{T("V1"), T("2024-01-01"), T("管理费用/工资"), T("甲项目")}},
       "只允许导入[原材料]或[研发支出]科目，当前科目[管理费用]不允许导入"},
      {{{T("V1"), T("2024-01-01"), T(" / "), T("甲项目")}}, "科目不能为空"},
      {{{T("V1"), T("2024-01-01"), T("原材料-铜"), T("甲项目"), T(""), N(1), N(0), T("铜"), N(0)}},
       "第2行原材料科目导入时，材料名称和数量为必填项"},
      // the per-row steps follow the date order: the project error of the earlier row wins
      {{{T("V1"), T("2024-03-01"), T("原材料-铜"), T("甲项目"), T(""), N(1), N(0), T(""), N(1)},
        {T("V2"), T("2024-01-15"), T("研发支出-新"), T("丙项目")}},
       "项目[丙项目]不存在，不能导入"},
      {{{T("V1"), T("2024-01-01"), T("研发支出-新的"), T("甲项目")},
        {T("V2"), T("2024-01-02"), T("原材料-铜"), T("甲项目"), T(""), N(1), N(0), T(""), N(1)}},
       "第3行原材料科目导入时，材料名称和数量为必填项"},
      {{}, "表格中没有可导入的数据"},
  };
  // The seeded subjects already count, so the test compares with this number instead of zero. One
  // case creates 研发支出-新的 in its first row and fails in the next; an unchanged count shows that the
  // new subject was rolled back.
  const int64_t subjects = orm::From<model::AccountSubject>(ctx_, *db_).Count();
  for (const Case& k : cases) {
    EXPECT_EQ(Refused(k.rows), k.message);
  }
  EXPECT_EQ(Lines(), 0);
  EXPECT_EQ(orm::From<model::AccountSubject>(ctx_, *db_).Count(), subjects);
  EXPECT_EQ(orm::From<model::Material>(ctx_, *db_).Count(), 0);
  // The organisation is checked before the file is opened: "x" is no workbook, yet the message is
  // about the company.
  EXPECT_EQ(Refusal([&] { uc_->ImportJournalEntries(ctx_, {0, kUser, "j.xlsx", "x"}); }), "未找到当前公司，无法导入");
  EXPECT_EQ(Refusal([&] { uc_->ImportJournalEntries(ctx_, {kOrg, kUser, "j.xlsx", ""}); }), "导入文件不能为空");
  std::string bad = Refusal([&] { uc_->ImportJournalEntries(ctx_, {kOrg, kUser, "j.xlsx", "not a zip"}); });
  // Only the start of the message is fixed; the rest is left to the reader's own error.
  EXPECT_EQ(bad.rfind("读取 xlsx 文件失败", 0), 0u) << bad;
}

TEST_P(JournalImportTest, CostElementsMatchThePathOrOneMappedSubject) {
  auto id = [&](const char* code) {
    return orm::From<model::AccountSubject>(ctx_, *db_).Where("code = ?", code).First().id;
  };
  // Ties a stored JSON list of an organisation's own subjects to the standard subject with the
  // given code.
  auto map = [&](const char* code, const char* items) {
    model::AccountSubjectMapping m;
    m.org_id = kOrg;
    m.standard_subject_id = id(code);
    m.mapped_subjects_json = items;
    orm::Create(ctx_, *db_, m);
  };
  // The leaf 研发 occurs under 43010201 and 43010203 and is therefore ambiguous, while 研发耗材 occurs
  // only under 43010202. The third list mixes an object without a code and a bare path string, and
  // both forms must be read.
  map("43010201", R"([{"code":"660201","path":"管理费用-工资-研发"}])");
  map("43010202", R"([{"code":"660202","path":"管理费用-材料-研发耗材"}])");
  map("43010203", R"([{"code":"","path":"制造费用-折旧-研发"}, "旧路径-研发"])");
  // Another layout: the subject comes from the cost-element column, which only matches and never
  // creates, and one signed amount replaces debit and credit.
  const std::vector<XLSXCell> head = {T("凭证编号"), T("过账日期"), T("成本要素名称"), T("订单号"), T("报表货币值")};
  auto file = [&](const std::string& text) {
    return Workbook({head, {T("C1"), T("2024-05-01"), T(text), T("A-1"), T("-1,234.5")}});
  };
  // The first two texts are found as standard paths; the later hits go through a mapping by path,
  // by code in full-width digits, or by leaf.
  struct Case {
    std::string text;
    std::string code;  // "" : refused
  } cases[] = {
      {"研发支出-费用化支出-结转", "43010208"},
      {"研发支出", "4301"},
      {"管理费用／工资＞研发", "43010201"},
      {"６６０２０２", "43010202"},
      {"其他-研发耗材", "43010202"},  // the leaf matches one mapping only
      {"其他-工资-研发", ""},         // the leaf of two
      {"旧路径／研发", "43010203"},   // a plain path string in the stored list
      {"研发支出-费用化支出-没有这级", ""},
  };
  for (const Case& k : cases) {
    // Every case uses voucher C1 with the same date; without this the second successful import
    // would be refused as a repeat.
    db_->Exec(ctx_, "DELETE FROM journal_entries");
    std::string refused = Refusal([&] { uc_->ImportJournalEntries(ctx_, {kOrg, kUser, "c.xlsx", file(k.text)}); });
    if (k.code.empty()) {
      EXPECT_EQ(refused, "第2行成本要素名称[" + k.text + "]未匹配到标准科目，请先在基础资料-科目映射里维护该科目");
      continue;
    }
    ASSERT_EQ(refused, "") << k.text;
    JournalEntry e = orm::From<JournalEntry>(ctx_, *db_).First();
    EXPECT_EQ(e.account_code, k.code) << k.text;
    // The cell holds -1,234.5: the separator is dropped, and a negative amount becomes a positive
    // credit.
    EXPECT_EQ(e.credit.ToString(), "1234.5");
    EXPECT_EQ(e.cost_element_name, k.text);
  }
  EXPECT_EQ(orm::From<model::AccountSubject>(ctx_, *db_).Where("org_id = ?", kOrg).Count(), 0);  // never creates
}

// Projects, subject levels and materials are found by their exact names on every back
// end: a name differing in letter case names another project (none here), another subject
// and another material, both of which the import then creates.
TEST_P(JournalImportTest, NamesDifferingInLetterCaseAreOtherNames) {
  // Has no order numbers, so it can be found only by its name.
  Project("Alpha", "", true);
  auto line = [&](const std::string& voucher, const std::string& subject,
                  const std::string& project, const std::string& material) {
    return std::vector<XLSXCell>{T(voucher), T("2024-02-01"), T(subject), T(project), T(""), N(1),
                                 N(0),       T(material),     N(1)};
  };
  auto r = Import({line("V0", "研发支出-Travel", "Alpha", "Steel")});
  ASSERT_EQ((std::tuple{r.CreatedSubjectCount, r.CreatedMaterialCount}),
            (std::tuple<int64_t, int64_t>{1, 1}));
  // The numbers are what each case newly creates. The cases build on one another, so their order
  // matters: travel is created by the second and merely found by the fourth.
  struct Case {
    std::string subject, project, material;
    int64_t subjects = 0, materials = 0;
    std::string refusal{};
  } cases[] = {
      {"研发支出-Travel", "Alpha", "Steel", 0, 0},
      {"研发支出-travel", "Alpha", "steel", 1, 1},
      {"研发支出-TRAVEL", " Alpha ", " STEEL ", 1, 1},
      {"研发支出-travel", "Alpha", "steel", 0, 0},  // found now
      {"研发支出-Travel", "alpha", "Steel", 0, 0, "项目[alpha]不存在，不能导入"},
      {"研发支出-Travel", "ALPHA", "Steel", 0, 0, "项目[ALPHA]不存在，不能导入"},
  };
  int voucher = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.subject + "|" + k.project + "|" + k.material);
    // A fresh voucher each time keeps the duplicate check out of the way.
    const std::string v = "V" + std::to_string(++voucher);
    // Stays at its zero counts when the import is refused, which is what the refusal cases expect.
    ImportJournalEntriesResult got;
    EXPECT_EQ(Refusal([&] { got = Import({line(v, k.subject, k.project, k.material)}); }),
              k.refusal);
    EXPECT_EQ((std::tuple{got.CreatedSubjectCount, got.CreatedMaterialCount}),
              (std::tuple{k.subjects, k.materials}));
  }
  using Strings = std::vector<std::string>;
  EXPECT_EQ(orm::From<model::Material>(ctx_, *db_).Order("id").Pluck<std::string>("name"),
            (Strings{"Steel", "steel", "STEEL"}));
  const uint64_t root =
      orm::From<model::AccountSubject>(ctx_, *db_).Where("code = ?", "4301").First().id;
  // The organisation filter leaves out the seeded children of the same root.
  EXPECT_EQ(orm::From<model::AccountSubject>(ctx_, *db_)
                .Where("parent_id = ? AND org_id = ?", root, kOrg)
                .Order("id")
                .Pluck<std::string>("name"),
            (Strings{"Travel", "travel", "TRAVEL"}));
  // Each line names the material of its exact name.
  const std::vector<uint64_t> ids =
      orm::From<model::Material>(ctx_, *db_).Order("id").Pluck<uint64_t>("id");
  ASSERT_EQ(ids.size(), 3u);
  Strings lines;
  for (const JournalEntry& e : orm::From<JournalEntry>(ctx_, *db_).Order("id").Find()) {
    // The position of the line's material in creation order; an id that is not found would show as
    // 3. The two refused cases stored no line, so five remain.
    const auto at = std::find(ids.begin(), ids.end(), e.material_id.value_or(0)) - ids.begin();
    lines.push_back(e.material_name + "=" + std::to_string(at));
  }
  EXPECT_EQ(lines, (Strings{"Steel=0", "Steel=0", "steel=1", "STEEL=2", "steel=1"}));
}

// A voucher imported while the journal is read is in the list wholly or not at all: its
// two lines lie on either side of the place the list has reached (and of the start), and
// the list with every balance is that of before the import.
TEST_P(JournalImportTest, AVoucherImportedWhileTheJournalIsReadIsNeverHalfInIt) {
  std::vector<std::vector<XLSXCell>> earlier;
  for (const char* date : {"2026-01-05", "2026-02-01", "2026-03-01", "2026-07-01", "2026-09-01", "2026-12-31"}) {
    earlier.push_back({T(std::string("记-") + date), T(date), T("研发支出"), T("甲项目"), T(""), N(10), N(0)});
  }
  Import(earlier);
  // Counts on across both starts, because a voucher number used again with the same dates would be
  // refused.
  int voucher = 0;
  // Without a start date every line is listed; with 2026-06-01 the earlier ones are summed into
  // the opening balance, so one half of the new voucher falls into that sum and the other into the
  // list.
  for (const std::string start : {"", "2026-06-01"}) {
    JournalEntryQuery q;
    q.StartDate = start;
    int selects = 0;  // reads of lines before the first line is handed on
    // Writes the whole list as JSON so that two readings compare as text. With import set, a
    // voucher is imported from inside the callback, at the first entry handed on.
    auto encode = [&](bool import) {
      json::Writer w;
      w.BeginArray();
      // Starting imported as true for a plain reading keeps the callback from ever importing.
      bool imported = !import, lined = false;
      selects = 0;
      database::testing::WatchStatements(
          *db_,
          [&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
            if (!lined && database::testing::IsSelectHolding(f.Sql(), "entry_date")) ++selects;
          },
          [&] {
            uc_->EachJournalEntry(
                ctx_, kOrg, q,
                [&](const JournalEntry& e) {
                  if (!imported) {
                    // Makes the import happen once per reading, however many entries follow.
                    imported = true;
                    const std::string no = "记-9" + std::to_string(++voucher);
                    // A debit and a credit of 100 cancel out, so a reading that caught just one of
                    // them would show balances off by 100.
                    Import({{T(no), T("2026-01-15"), T("研发支出"), T("甲项目"), T(""), N(100), N(0)},
                            {T(no), T("2026-12-20"), T("研发支出"), T("甲项目"), T(""), N(0), N(100)}});
                  }
                  if (!e.is_opening) lined = true;
                  WriteJSON(w, e);
                },
                2);
          });
      w.EndArray();
      return w.Take();
    };
    const std::string before = encode(false);
    // The opening balance and the lines' ids come from one statement, before any line.
    EXPECT_EQ(selects, 1) << start;
    const int64_t lines = Lines();
    EXPECT_EQ(encode(true), before) << start;
    // Shows that the import really was stored during the reading; otherwise the equality above
    // would prove nothing.
    EXPECT_EQ(Lines(), lines + 2);
    EXPECT_NE(encode(false), before) << start;  // read again, the voucher is in, wholly
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, JournalImportTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::journalentrycrud

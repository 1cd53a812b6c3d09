/*
 * Checks the material ledger and a project's inventory against documents stored in a test
 * database, once per back end. The tests store subjects and documents through the fixture, read
 * them back through MaterialDocCrud or inventory::UseCase, and compare the rows mostly as short
 * text lines. The expected balances run on from line to line, so a change to one stored quantity
 * or amount means recalculating the balances after it. Further tests cover reading in batches,
 * documents that change during a read, the exported workbook and the order of inventory rows.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/database/statements_testing.hpp"
#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/usecase/materialdoccrud/inventory.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/materialdoccrud/stock_fixture_testing.hpp"
#include "internal/usecase/ucbase/xlsx_testing.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::materialdoccrud {
namespace {

using testing::Line;
using Strings = std::vector<std::string>;

// Adds the subject tree that the ledger is queried by: 1403 with the child 140301, whose name is
// the material name 钢板, and 1405 without an organisation. Items reach the child subject through
// their name, so renaming it here changes which lines the 140301 query finds.
class LedgerTest : public testing::StockFixture {
 protected:
  void SetUp() override {
    StockFixture::SetUp();
    // A skip inside the base SetUp returns from that function alone, so without this check the
    // lines below would still run in a skipped test.
    if (IsSkipped()) return;
    uc_ = std::make_unique<MaterialDocCrud>(*db_);
    p1_ = Project(1, "项目甲");
    raw_ = Subject(1, "1403", "原材料", std::nullopt);
    Subject(1, "140301", "钢板", raw_);
    goods_ = Subject(std::nullopt, "1405", "库存商品", std::nullopt);  // a shared one
  }
  // Stores a subject and returns the id that orm::Create has put into it, for use as a child's
  // parent. A null org makes the subject shared by the organisations.
  uint64_t Subject(std::optional<uint64_t> org, std::string code, std::string name,
                   std::optional<uint64_t> parent) {
    model::AccountSubject s;
    s.org_id = org;
    s.code = std::move(code);
    s.name = std::move(name);
    s.parent_id = parent;
    orm::Create(ctx_, *db_, s);
    return s.id;
  }
  // "code in/out balance_qty/balance_amount/balance_price" per line.
  static Strings Show(const std::vector<MaterialLedgerRow>& rows) {
    Strings out;
    for (const MaterialLedgerRow& r : rows) {
      // Receipts and inbound documents show their incoming quantity, all other types their
      // outgoing one; a ten-piece receipt of M1 starts with "M1 +10", an issue of four with "M1
      // -4".
      const bool in = r.doc_type == "receipt" || r.doc_type == "inbound";
      out.push_back(r.material_code + (in ? " +" + r.in_qty.ToString() : " -" + r.out_qty.ToString()) +
                    " " + r.balance_qty.ToString() + "/" + r.balance_amount.ToString() + "/" +
                    r.balance_price.ToString());
    }
    return out;
  }
  // Queries as organisation 1. An empty start or end leaves that side of the date range open, and
  // no project means the projects of the whole organisation.
  Strings Ledger(std::string code, std::string start = "", std::string end = "",
                 std::optional<uint64_t> project = std::nullopt) {
    return Show(uc_->FindMaterialLedgerByQuery(ctx_, 1, {std::move(code), start, end, project}));
  }

  std::unique_ptr<MaterialDocCrud> uc_;
  uint64_t p1_ = 0, raw_ = 0, goods_ = 0;
};

// Traces two materials whose balances must not mix. M2 takes in 3 for 10, so its price is 10/3;
// issuing 3 for only 5 leaves quantity 0 with amount 5, and the price is then 0 instead of a
// division by zero.
TEST_P(LedgerTest, RunningBalancesAndPrices) {
  Doc(1, p1_, "receipt", "2024-01-01", {{"M1", "钢板", "10", "10", "100"}});
  Doc(1, p1_, "issue", "2024-01-02", {{"M1", "钢板", "4", "10", "40"}});
  Doc(1, p1_, "receipt", "2024-01-03", {{"M2", "铝材", "3", "0", "10"}});
  Doc(1, p1_, "issue", "2024-01-04", {{"M2", "铝材", "3", "0", "5"}});
  Doc(1, p1_, "issue", "2024-01-05", {{"M1", "钢板", "1", "10", "10"}}, "draft");  // never listed
  EXPECT_EQ(Ledger("1403"), (Strings{"M1 +10 10/100/10", "M1 -4 6/60/10", "M2 +3 3/10/3.3333333333333333",
                                     "M2 -3 0/5/0"}));
  std::vector<MaterialLedgerRow> rows = uc_->FindMaterialLedger(ctx_, 1, "1403");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].project_name, "项目甲");
  EXPECT_EQ(rows[1].out_amount.ToString(), "40");
  EXPECT_TRUE(rows[1].in_qty.IsZero());
  json::Writer w;
  WriteJSON(w, rows[2]);
  // Pins that the numbers are written unquoted with all their digits, and that the amount closes
  // the object.
  EXPECT_NE(w.Take().find("\"balance_price\":3.3333333333333333,\"balance_amount\":10}"), std::string::npos);
}

// Lines before the start only open the balances; every group of one material key adds
// to its opening, whether its code carries stray blanks or it has no code at all.
TEST_P(LedgerTest, OpeningBalancesAddUpPerMaterialKey) {
  // M1 opens February with 5 + 5 - 2 = 8 pieces worth 10 + 10 - 4 = 16, because the code with
  // blanks counts as the same material. The February receipt of 1 for 2 then gives 9/18, and the
  // March issue brings it back to 8/16.
  Doc(1, p1_, "receipt", "2024-01-01", {{"M1", "钢板", "5", "2", "10"}, {" M1 ", "钢板", "5", "2", "10"}});
  Doc(1, p1_, "issue", "2024-01-15", {{"M1", "钢板", "2", "2", "4"}});
  // Neither item has a code, so the name keeps them apart: 螺栓 opens with 7 and 垫片 with 3, and one
  // more of each gives 8 and 4.
  Doc(1, p1_, "receipt", "2024-01-20", {{"", "螺栓", "7", "1", "7"}, {"", "垫片", "3", "1", "3"}});
  Doc(1, p1_, "receipt", "2024-02-01", {{"M1", "钢板", "1", "2", "2"}, {"", "垫片", "1", "1", "1"},
                                        {"", "螺栓", "1", "1", "1"}});
  Doc(1, p1_, "issue", "2024-03-01", {{"M1", "钢板", "1", "2", "2"}});
  EXPECT_EQ(Ledger("1403", "2024-02-01"),
            (Strings{"M1 +1 9/18/2", " +1 4/4/1", " +1 8/8/1", "M1 -1 8/16/2"}));
  // The end date cuts off the March issue and leaves the three lines of the February receipt.
  EXPECT_EQ(Ledger("1403", "2024-02-01", "2024-02-28").size(), 3u);
  EXPECT_TRUE(Ledger("1403", "2025-01-01").empty());  // openings alone are no lines
}

// Codes differing in letter case only, and names of materials without a code, are
// different materials: each opens with its own earlier lines on every back end.
TEST_P(LedgerTest, OpeningBalancesPerExactCodeAndName) {
  // The openings are 9, 8, 1 and 2, so one more piece of each must show 10, 9, 2 and 3. If a back
  // end compared without regard to case, the pairs would share an opening and show other sums.
  Doc(1, p1_, "receipt", "2024-01-01",
      {{"Ab-1", "甲", "9", "1", "9"},
       {"aB-1", "乙", "8", "1", "8"},
       {"", "Bolt", "1", "1", "1"},
       {"", "bolt", "2", "1", "2"}});
  Doc(1, p1_, "receipt", "2024-02-01",
      {{"Ab-1", "甲", "1", "1", "1"},
       {"aB-1", "乙", "1", "1", "1"},
       {"", "Bolt", "1", "1", "1"},
       {"", "bolt", "1", "1", "1"}});
  EXPECT_EQ(Ledger("1403", "2024-02-01"),
            (Strings{"Ab-1 +1 10/10/1", "aB-1 +1 9/9/1", " +1 2/2/1", " +1 3/3/1"}));
}

TEST_P(LedgerTest, AccountsSubjectsAndScopes) {
  const uint64_t p2 = Project(1, "项目乙");
  const uint64_t other = Project(2, "别家");
  Doc(1, p1_, "receipt", "2024-01-01", {{"M1", "钢板", "10", "1", "10"}, {"M2", "铝材", "2", "1", "2"}});
  Doc(1, p2, "receipt", "2024-01-02", {{"GB", " 钢板 ", "1", "1", "1"}});  // the child subject by name
  Doc(1, p1_, "inbound", "2024-01-03", {{"G1", "成品", "4", "5", "20"}});
  Doc(1, p1_, "outbound", "2024-01-04", {{"G1", "成品", "1", "5", "5"}});
  // Another organisation's receipt of the same material; its 99 pieces must not turn up in any
  // balance below.
  Doc(2, other, "receipt", "2024-01-01", {{"M1", "钢板", "99", "1", "99"}});
  EXPECT_EQ(Ledger("1403"), (Strings{"M1 +10 10/10/1", "M2 +2 2/2/1", "GB +1 1/1/1"}));
  EXPECT_EQ(Ledger(" 140301 "), (Strings{"M1 +10 10/10/1", "GB +1 1/1/1"}));  // by trimmed name
  EXPECT_EQ(Ledger("1403", "", "", p1_), (Strings{"M1 +10 10/10/1", "M2 +2 2/2/1"}));
  EXPECT_EQ(Ledger("1405"), (Strings{"G1 +4 4/20/5", "G1 -1 3/15/5"}));  // the shared root
  EXPECT_TRUE(Ledger("").empty());
  EXPECT_TRUE(Ledger("9999").empty());
  // A subject that exists but has no material lines gives an empty ledger, just as the unknown
  // code 9999 does.
  Subject(1, "6601", "管理费用", std::nullopt);
  EXPECT_TRUE(Ledger("6601").empty());
  // Without an organisation the result is empty, not the ledger of all organisations.
  EXPECT_TRUE(uc_->FindMaterialLedgerByQuery(ctx_, std::nullopt, {"1403", "", "", std::nullopt}).empty());

  // The project's ledger by inventory subject and material.
  auto project = [&](std::string subject, std::string code, std::string name, std::string start = "") {
    return Show(uc_->FindProjectMaterialLedger(ctx_, 1, p1_, subject, code, name, start, ""));
  };
  EXPECT_EQ(project("原材料", "", ""), (Strings{"M1 +10 10/10/1", "M2 +2 2/2/1"}));
  EXPECT_EQ(project("原材料", " M2 ", ""), (Strings{"M2 +2 2/2/1"}));
  EXPECT_EQ(project("原材料", "", "钢板"), (Strings{"M1 +10 10/10/1"}));
  // The inbound of the day before is left out as a line but still opens the balance: 4 for 20,
  // less 1 for 5, gives 3/15.
  EXPECT_EQ(project("库存商品", "", "", "2024-01-04"), (Strings{"G1 -1 3/15/5"}));
  EXPECT_TRUE(project("固定资产", "", "").empty());
}

TEST_P(LedgerTest, ReadingInBatchesGivesTheLinesAndBalancesOfOneRead) {
  // Later dates stored first, two documents of one date, and a document whose items are
  // stored against their numbers (one number twice), so that batches split every key of
  // the order and the id order differs from the ledger's.
  Doc(1, p1_, "issue", "2024-01-04", {{"M2", "铝材", "2", "2", "4"}});
  Doc(1, p1_, "issue", "2024-01-03", {{"M1", "钢板", "2", "10", "20"}});
  const uint64_t d = Doc(1, p1_, "receipt", "2024-01-02",
                         {{"M1", "钢板", "5", "10", "50"}, {"M2", "铝材", "4", "2", "8"}});
  Doc(1, p1_, "receipt", "2024-01-02", {{"M2", "铝材", "1", "2", "2"}});
  Doc(1, p1_, "receipt", "2024-01-01", {{"M1", "钢板", "1", "10", "10"}});
  // Stored directly and not through Doc, to get a second item with number 1 and a higher id than
  // its document's other items. The ledger must place it after the first number 1 and before
  // number 2.
  model::MaterialDocItem again;
  again.doc_id = d;
  again.seq = 1;
  again.material_code = "M1";
  again.material_name = "钢板";
  again.qty = decimal::Decimal::Parse("3");
  again.amount = decimal::Decimal::Parse("30");
  orm::Create(ctx_, *db_, again);

  // Encodes the rows as one JSON text, so that comparing two texts covers the written fields and
  // their order, not just the balances.
  auto encode = [&](bool project, const std::string& start, size_t batch) {
    json::Writer w;
    w.BeginArray();
    auto fn = [&](const MaterialLedgerRow& r) { WriteJSON(w, r); };
    if (project) {
      uc_->EachProjectMaterialLedger(ctx_, 1, p1_, {"原材料", "", "", start, ""}, fn, batch);
    } else {
      uc_->EachMaterialLedgerByQuery(ctx_, 1, {"1403", start, "", std::nullopt}, fn, batch);
    }
    w.EndArray();
    return w.Take();
  };
  for (bool project : {false, true}) {
    for (const std::string start : {"", "2024-01-02"}) {
      // Batch 0 gives the reference text that the small batches are held against; with and without
      // a start date, as the openings must not depend on the batch size either.
      const std::string whole = encode(project, start, 0);
      for (size_t batch : {1, 2, 3})
        EXPECT_EQ(encode(project, start, batch), whole) << project << start << batch;
    }
  }
  // M1 opens with 1/10 from the first of January, so +5 gives 6/60 and the extra item +3 gives
  // 9/90. The two receipts of one date follow each other by document id.
  EXPECT_EQ(Ledger("1403", "2024-01-02"),
            (Strings{"M1 +5 6/60/10", "M1 +3 9/90/10", "M2 +4 4/8/2", "M2 +1 5/10/2",
                     "M1 -2 7/70/10", "M2 -2 3/6/2"}));
  // Every statement of the ledger reads at most one batch: nothing holds the whole ledger.
  EXPECT_EQ(database::testing::LargestReadBy(*db_, "doc_date", [&] { encode(false, "", 2); }), 2);
}

// The ledger is the lines of the moment it began: a document whose date changes while the
// ledger is read comes once, in its place of that moment, and one written meanwhile does
// not come; the balances are those of the lines shown.
TEST_P(LedgerTest, DocumentsMovedWhileTheLedgerIsReadComeOnceInTheirPlace) {
  // In the first case the end documents swap to beyond both ends of the ledger. In the second the
  // last one moves to the start date itself, still inside the range but ahead of the place reached
  // by then.
  struct Case {
    std::string start;
    std::string back, front;  // where the first line's document goes, and the last one's
  } cases[] = {
      {"", "2024-02-01", "2023-06-01"},
      {"2024-01-01", "2024-02-01", "2024-01-01"},
  };
  for (const Case& c : cases) {
    // A project per case keeps the documents of the cases apart.
    const uint64_t p = Project(1, "项目" + c.start);
    Doc(1, p, "receipt", "2023-12-20", {{"M1", "钢板", "1", "10", "10"}});
    Doc(1, p, "receipt", "2024-01-02", {{"M1", "钢板", "5", "10", "50"}, {"M2", "铝材", "4", "2", "8"}});
    Doc(1, p, "issue", "2024-01-03", {{"M1", "钢板", "2", "10", "20"}});
    Doc(1, p, "receipt", "2024-01-04", {{"M1", "钢板", "3", "10", "30"}});
    Doc(1, p, "issue", "2024-01-05", {{"M2", "铝材", "1", "2", "2"}});
    const MaterialLedgerQuery q{"1403", c.start, "", p};
    const std::vector<MaterialLedgerRow> listed = uc_->FindMaterialLedgerByQuery(ctx_, 1, q);
    std::vector<MaterialLedgerRow> seen;
    uc_->EachMaterialLedgerByQuery(
        ctx_, 1, q,
        [&](const MaterialLedgerRow& r) {
          // Changes the data once, on the first row. With a batch of 2 most lines are still unread
          // then, so a read that looked at the current dates would lose or repeat lines.
          if (seen.empty()) {
            auto move = [&](uint64_t doc, const std::string& date) {
              orm::From<model::MaterialDoc>(ctx_, *db_).Where("id = ?", doc).Updates({{"doc_date", date}});
            };
            move(listed.front().doc_id, c.back);
            move(listed.back().doc_id, c.front);
            // Falls in the middle of the range and would lift the M1 balance by 100 if the running
            // read picked it up.
            Doc(1, p, "receipt", "2024-01-03", {{"M1", "钢板", "100", "1", "100"}});
          }
          seen.push_back(r);
        },
        2);
    EXPECT_EQ(Show(seen), Show(listed)) << c.start;
    // Show prints no document, so the ids are compared too; otherwise equal-looking lines of
    // different documents would pass.
    std::vector<uint64_t> want, got;
    for (const MaterialLedgerRow& r : listed) want.push_back(r.doc_id);
    for (const MaterialLedgerRow& r : seen) got.push_back(r.doc_id);
    EXPECT_EQ(got, want) << c.start;
  }
}

TEST_P(LedgerTest, ExportHasEighteenColumnsOfTextsAndNumbers) {
  Doc(1, p1_, "receipt", "2024-01-01", {{"M1", "钢板", "3", "3.3333", "10"}});
  const std::string bytes = BuildMaterialLedgerExportXLSX("数量金额式明细账", uc_->FindMaterialLedger(ctx_, 1, "1403"));
  ucbase::testing::TempDir dir;
  dir.Write("l.xlsx", bytes);
  // The script prints each cell with repr: texts come in quotes, numbers bare and empty cells as
  // None, which shows the cell types as well as the values. The balance price ends in 35 because
  // Python reads it as a double.
  auto r = ucbase::testing::RunPython(R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(ws.title)
for row in ws.iter_rows(values_only=True):
    print("|".join(repr(v) for v in row))
)",
                                      {dir.File("l.xlsx")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "数量金额式明细账\n"
            "'日期'|'单据类型'|'单据号'|'凭证编号'|'项目名称'|'物料编码'|'物料名称'|'规格'|'单位'|'收到数量'|'收到单价'|"
            "'收到金额'|'发出数量'|'发出单价'|'发出金额'|'结存数量'|'结存单价'|'结存金额'\n"
            "'2024-01-01'|'receipt'|'DJ-T-2'|None|'项目甲'|'M1'|'钢板'|None|'kg'|3|3.3333|10|0|0|0|3|"
            "3.3333333333333335|10\n");
  // An export without rows must still produce a file.
  const std::string empty = BuildMaterialLedgerExportXLSX("x", {});
  EXPECT_FALSE(empty.empty());
}

TEST_P(LedgerTest, InventoryPerSubjectAndMaterial) {
  inventory::UseCase inv(*db_);
  EXPECT_TRUE(inv.FindInventory(ctx_, p1_).empty());
  // M1 under 原材料 comes to 10 + 2 - 4 = 8, with " M1" counted in. The draft, the estimate and the
  // other project's receipt below add nothing, and M9, issued without a receipt, goes to -1.5.
  Doc(1, p1_, "receipt", "2024-01-01", {{"M1", "钢板", "10"}, {" M1", "钢板", "2"}, {"", "螺栓", "1"}});
  Doc(1, p1_, "issue", "2024-01-02", {{"M1", "钢板", "4"}, {"M9", "焊丝", "1.5"}});
  Doc(1, p1_, "issue", "2024-01-03", {{"M1", "钢板", "100"}}, "draft");
  Doc(1, p1_, "inbound", "2024-01-03", {{"M1", "钢板", "3"}});
  Doc(1, p1_, "estimate", "2024-01-03", {{"M1", "钢板", "50"}}, "effective");
  Doc(1, Project(1, "别的"), "receipt", "2024-01-01", {{"M1", "钢板", "10"}});
  const std::vector<inventory::InventoryRow> rows = inv.FindInventory(ctx_, p1_);
  Strings got;
  // The code is trimmed for the comparison, so the row may carry either stored spelling of M1.
  for (const inventory::InventoryRow& r : rows) {
    got.push_back(r.subject + "|" + std::string(utils::TrimSpace(r.material_code)) + "|" + r.material_name +
                  "|" + r.issued_qty.ToString() + "|" + std::to_string(r.used_qty) + "|" +
                  r.balance_qty.ToString());
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(rows.back().subject, "库存商品");  // subjects in their fixed order
  Strings want{"原材料||螺栓|0|0|1", "原材料|M1|钢板|4|0|8", "原材料|M9|焊丝|1.5|0|-1.5", "库存商品|M1|钢板|0|0|3"};
  // Sorted on both sides, as this test is about the quantities; the order of rows has its own test
  // below.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  json::Writer w;
  inventory::WriteJSON(w, inv.FindInventory(ctx_, p1_).back());
  EXPECT_EQ(w.Take(),
            R"({"subject":"库存商品","material_code":"M1","material_name":"钢板","unit":"kg","issued_qty":0,"used_qty":0,"balance_qty":3})");
}

// The grouped queries answer in an order of each database's own (PostgreSQL gave 08, 07,
// 02, 01, ...); the rows come per subject by material code on every back end, those
// without a code last by name.
TEST_P(LedgerTest, InventoryRowsBySubjectAndMaterialCode) {
  inventory::UseCase inv(*db_);
  Doc(1, p1_, "receipt", "2024-01-01", {{"M08", "八", "1"}, {"M10", "十", "1"}, {"", "螺栓", "1"}});
  Doc(1, p1_, "receipt", "2024-01-02",
      {{"M02", "二", "1"}, {" M01", "一", "1"}, {"", "垫片", "1"}});
  // M05 is issued without ever being received and still gets a row, while M08 is received and
  // issued and must appear once.
  Doc(1, p1_, "issue", "2024-01-03", {{"M05", "五", "1"}, {"M08", "八", "1"}});
  Doc(1, p1_, "inbound", "2024-01-03", {{"M07", "七", "1"}, {"M03", "三", "1"}});
  Doc(1, p1_, "outbound", "2024-01-04", {{"M01", "一", "1"}});
  Strings got;
  for (const inventory::InventoryRow& r : inv.FindInventory(ctx_, p1_)) {
    got.push_back(r.subject + "|" + std::string(utils::TrimSpace(r.material_code)) + "|" +
                  r.material_name);
  }
  EXPECT_EQ(got, (Strings{"原材料|M01|一", "原材料|M02|二", "原材料|M05|五", "原材料|M08|八",
                          "原材料|M10|十", "原材料||垫片", "原材料||螺栓", "库存商品|M01|一",
                          "库存商品|M03|三", "库存商品|M07|七"}));
}

// The driver name becomes the suffix of the test name, so googletest needs it to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, LedgerTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return info.param.driver; });

}  // namespace
}  // namespace tamrel::materialdoccrud

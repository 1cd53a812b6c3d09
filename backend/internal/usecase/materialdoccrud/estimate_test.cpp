/*
 * Exercises a project's estimate, the material trees below its products, the comparison of those
 * trees with issued material, and the lookup of issue lines by date. Small builders make the
 * posted input, and Shape turns a stored tree back into a short string, so that order and nesting
 * are checked in one comparison. Documents come either from SaveEstimate, when its matching of
 * items is under test, or straight from the stock fixture's Doc, when a certain type or status is
 * needed. The suite runs once per backend.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/materialdoccrud/stock_fixture_testing.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"

namespace tamrel::materialdoccrud {
namespace {

using testing::Line;
using Strings = std::vector<std::string>;

// The name is derived from the code, so an empty code leaves both blank; the over-issue test
// relies on that for a node that is no material.
MaterialBomInput Node(std::string code, std::string qty, int64_t seq = 0,
                      std::vector<MaterialBomInput> children = {}) {
  MaterialBomInput n;
  n.seq = seq;
  n.material_code = std::move(code);
  if (!n.material_code.empty()) n.material_name = n.material_code + "名";
  n.qty = Decimal::Parse(qty);
  n.children = std::move(children);
  return n;
}

// A chain of `levels` nodes, each the only child of the one before.
std::vector<MaterialBomInput> Chain(int levels) {
  std::vector<MaterialBomInput> list;
  // Built from the deepest node upwards: for 3 levels the list is first L3, then L2 holding it,
  // then L1 holding both. Zero levels give an empty list.
  for (int i = levels; i >= 1; --i) list = {Node("L" + std::to_string(i), "1", 0, std::move(list))};
  return list;
}

// "code(children...)" of a tree.
std::string Shape(const std::vector<MaterialBomNodeView>& views) {
  // Siblings are separated by a space and children stand in brackets after their parent; an empty
  // tree gives an empty string.
  std::string out;
  for (const MaterialBomNodeView& v : views) {
    if (!out.empty()) out += " ";
    out += v.node.material_code;
    if (!v.children.empty()) out += "(" + Shape(v.children) + ")";
  }
  return out;
}

// The price is fixed at 2, so a document's amount is twice its quantity. An id of 0 means none is
// named, and SaveEstimate then matches the item by code.
ItemInput Item(std::string code, std::string qty, uint64_t id = 0) {
  ItemInput it;
  it.id = id;
  it.material_code = std::move(code);
  // Reads the member, since the parameter was moved from on the line before.
  it.material_name = it.material_code + "品";
  it.qty = Decimal::Parse(qty);
  it.price = Decimal::Parse("2");
  return it;
}

class EstimateTest : public testing::StockFixture {
 protected:
  void SetUp() override {
    StockFixture::SetUp();
    // Without this check a skip in the base SetUp would not stop the lines below from using the
    // database.
    if (IsSkipped()) return;
    uc_ = std::make_unique<MaterialDocCrud>(*db_);
    p_ = Project(1, "项目甲");
  }
  // Goes through SaveEstimate, so the first call in a test creates the estimate and later calls
  // replace its items.
  MaterialDoc Save(std::vector<ItemInput> items, std::string date = "2024-05-01",
                   std::string creator = "张三") {
    MaterialDocInput in;
    in.OrgID = 1;
    in.ProjectID = p_;
    in.CreatorUserID = 7;
    in.TemplateKey = "material_estimate";
    in.DocType = "estimate";
    in.DocDate = std::move(date);
    in.Creator = std::move(creator);
    in.Items = std::move(items);
    return uc_->SaveEstimate(ctx_, p_, in);
  }
  // "code:id" of the estimate's items in order.
  std::vector<std::pair<std::string, uint64_t>> Items() {
    std::vector<std::pair<std::string, uint64_t>> out;
    // The result is dereferenced unchecked, so an estimate must exist before this is called.
    const std::optional<MaterialDocDetail> est = uc_->GetEstimate(ctx_, p_);
    for (const MaterialDocItem& it : est->items) out.push_back({it.material_code, it.id});
    return out;
  }
  std::string BOM(uint64_t item) { return Shape(uc_->GetBOM(ctx_, item)); }

  std::unique_ptr<MaterialDocCrud> uc_;
  uint64_t p_ = 0;
};

TEST_P(EstimateTest, BOMTreesAreWrittenWholeAndReadInOrder) {
  const uint64_t est = Doc(1, p_, "estimate", "2024-05-01", {{"P1", "产品", "10"}}, "draft");
  const uint64_t item = ItemIDs(est)[0];
  EXPECT_TRUE(uc_->GetBOM(ctx_, item).empty());
  // A has seq 1 and moves ahead of B. B and C share seq 2, and A2 and A1 share 5; there the row
  // ids decide, which follow the posted order because nodes are inserted one by one.
  uc_->SaveBOM(ctx_, item,
               {Node("B", "1", 2), Node("A", "2", 1, {Node("A2", "1", 5), Node("A1", "3", 5, {Node("A11", "1")})}),
                Node("C", "1", 2)});
  EXPECT_EQ(BOM(item), "A(A2 A1(A11)) B C");  // equal seq: insertion order
  std::vector<MaterialBomNodeView> tree = uc_->GetBOM(ctx_, item);
  // The organisation is taken from the document; the posted nodes carry none.
  EXPECT_EQ(tree[0].node.org_id, std::optional<uint64_t>(1));
  EXPECT_EQ(tree[0].children[1].node.parent_id, std::optional<uint64_t>(tree[0].node.id));
  json::Writer w;
  WriteJSON(w, tree[1]);
  const std::string leaf = w.Take();
  EXPECT_NE(leaf.find("\"material_code\":\"B\""), std::string::npos);
  // A leaf writes null, not an empty array. The 16 is the length of the expected ending.
  EXPECT_EQ(leaf.substr(leaf.size() - 16), "\"children\":null}");

  uc_->SaveBOM(ctx_, item, Chain(kMaxBOMDepth));  // ten levels are allowed
  EXPECT_EQ(BOM(item), "L1(L2(L3(L4(L5(L6(L7(L8(L9(L10)))))))))");
  try {
    // The depth is checked before the transaction starts, so the ten-level tree is not deleted
    // first and is still there below.
    uc_->SaveBOM(ctx_, item, Chain(kMaxBOMDepth + 1));
    FAIL() << "an eleven-level tree was saved";
  } catch (const ucbase::ValidationError& e) {
    EXPECT_EQ(e.msg(), "BOM 层级不能超过 10 层");
  }
  EXPECT_EQ(BOM(item), "L1(L2(L3(L4(L5(L6(L7(L8(L9(L10)))))))))");  // nothing written
  // An empty list has depth 0 and passes the check; the old nodes are deleted and nothing is
  // written in their place.
  uc_->SaveBOM(ctx_, item, {});
  EXPECT_EQ(BOM(item), "");
}

TEST_P(EstimateTest, BOMRefusals) {
  const uint64_t receipt = Doc(1, p_, "receipt", "2024-05-01", {{"M1", "钢板", "1"}});
  const uint64_t effective = Doc(1, p_, "estimate", "2024-05-01", {{"P1", "产品", "1"}}, "effective");
  // Each item stops at a different check in SaveBOM. The document type is tested before the
  // status, so the receipt gets the estimate-only error whatever its status; the last id matches
  // no item.
  struct Case {
    uint64_t item;
    const ErrorKind* want;
  } cases[] = {{ItemIDs(receipt)[0], &kErrBOMEstimateOnly},
               {ItemIDs(effective)[0], &kErrDocReadOnly},
               {987654, &kErrDocItemNotFound}};
  for (const Case& c : cases) {
    try {
      uc_->SaveBOM(ctx_, c.item, {Node("X", "1")});
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "saved on item " << c.item;
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, *c.want)) << e.what();
    }
  }
  EXPECT_EQ(orm::From<MaterialBomNode>(ctx_, *db_).Count(), 0);
}

TEST_P(EstimateTest, SaveKeepsMatchedItemsWithTheirBOMs) {
  EXPECT_FALSE(uc_->GetEstimate(ctx_, p_).has_value());
  const MaterialDoc first = Save({Item("P1", "1"), Item("P2", "2"), Item("P2", "3")});
  EXPECT_EQ(first.status, "draft");
  // The number uses the current year, not the year of the document date 2024-05-01.
  EXPECT_EQ(first.code, "YF-" + std::to_string(ucbase::CurrentYear()) + "-01");
  EXPECT_EQ(first.total_qty.ToString(), "6");
  EXPECT_EQ(first.total_amount.ToString(), "12");
  auto items = Items();
  ASSERT_EQ(items.size(), 3u);
  const uint64_t p1 = items[0].second, p2a = items[1].second, p2b = items[2].second;
  // Each item gets one node named after the item's id, so a tree read later shows which item it
  // was saved for.
  for (uint64_t id : {p1, p2a, p2b}) uc_->SaveBOM(ctx_, id, {Node("M" + std::to_string(id), "1")});

  // By id (also with a changed code), by code without id, and new rows.
  const uint64_t foreign = ItemIDs(Doc(1, p_, "receipt", "2024-01-01", {{"R", "收", "1"}}))[0];
  // In order: p1 is claimed by id although its code changes; two P2 rows take p2a and p2b by code;
  // the third P2 finds none left and is new. The foreign id is not an item of this estimate and
  // the last p1 is already claimed, so both rows are new: a row that names an id does not fall
  // back to its code.
  const MaterialDoc second = Save({Item("P9", "1", p1), Item("P2", "1"), Item("P2", "1"), Item("P2", "1"),
                                   Item("P1", "1", foreign), Item("P1", "1", p1)},
                                  "", "李四");
  items = Items();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], std::make_pair(std::string("P9"), p1));
  EXPECT_EQ(BOM(p1), "M" + std::to_string(p1));
  // Compared as sets, as it does not matter which of the two equal P2 rows took which item.
  EXPECT_EQ((std::set<uint64_t>{items[1].second, items[2].second}), (std::set<uint64_t>{p2a, p2b}));
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_TRUE(items[i].second != p1 && items[i].second != p2a && items[i].second != p2b &&
                items[i].second != foreign)
        << i;
  }
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.code, first.code);
  EXPECT_EQ(second.creator, "张三");  // the creator text stays
  EXPECT_EQ(second.doc_date, "");      // the date always follows the input
  EXPECT_EQ(second.total_qty.ToString(), "6");

  // An empty list removes every item with its BOM.
  const MaterialDoc third = Save({});
  EXPECT_TRUE(uc_->GetEstimate(ctx_, p_)->items.empty());
  EXPECT_TRUE(third.total_qty.IsZero() && third.total_amount.IsZero());
  EXPECT_EQ(orm::From<MaterialBomNode>(ctx_, *db_).Count(), 0);
  // Three saves still leave a single estimate, because later ones find the first by project and
  // type.
  EXPECT_EQ(orm::From<MaterialDoc>(ctx_, *db_).Where("doc_type = 'estimate'").Count(), 1);

  orm::From<MaterialDoc>(ctx_, *db_).Where("id = ?", first.id).Updates({{"status", "effective"}});
  try {
    Save({Item("P1", "1")});
    FAIL() << "an effective estimate was changed";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrDocReadOnly)) << e.what();
  }
}

TEST_P(EstimateTest, OverIssueAgainstTheBillsOfMaterials) {
  // A project without an estimate gives an empty analysis, not an error.
  MaterialOverIssueAnalysis none = uc_->AnalyzeMaterialOverIssue(ctx_, p_);
  EXPECT_TRUE(none.products.empty() && none.summary.empty() && none.estimate_date.empty());

  Save({Item("P1", "10"), Item("P2", "1"), Item("P3", "4")});
  auto items = Items();
  // A parent of 2 with a child of 3 under a product of 10 needs 20 and 30.
  uc_->SaveBOM(ctx_, items[0].second, {Node("M1", "2", 1, {Node("M2", "3")}), Node("M2", "1", 2)});
  // M1 needs 5 x 1 here, which with the 20 from P1 makes 25 in the summary.
  uc_->SaveBOM(ctx_, items[1].second, {Node("M1", "5"), Node("", "9")});
  MaterialBomInput named = Node("", "1");
  // Without a code the name identifies the material: this node needs 1 x 4 and meets the issue
  // line that has no code either.
  named.material_name = "螺栓";
  uc_->SaveBOM(ctx_, items[2].second, {named});
  // The draft issue counts as well: the 25 of M1 and the 2 of M9 come from it alone.
  Doc(1, p_, "issue", "2024-05-02", {{"M1", "钢板", "25"}, {"M9", "焊丝", "2"}}, "draft");
  Doc(1, p_, "issue", "2024-05-03", {{"M2", "铝材", "40"}, {"", "螺栓", "4"}});
  // A receipt is not an issue, so these 100 leave the issued quantity of M1 at 25.
  Doc(1, p_, "receipt", "2024-05-01", {{"M1", "钢板", "100"}});

  MaterialOverIssueAnalysis a = uc_->AnalyzeMaterialOverIssue(ctx_, p_);
  EXPECT_EQ(a.estimate_date, "2024-05-01");
  ASSERT_EQ(a.products.size(), 3u);
  Strings p1;
  // M2 occurs twice in the tree: 3 + 1 = 4 per product, times 10 is 40. The child's quantity is
  // not multiplied by its parent's 2. M2 leads because its nested node has seq 0, ahead of M1 with
  // seq 1.
  for (const MaterialOverIssueItem& m : a.products[0].items) {
    p1.push_back(m.material_code + " " + m.bom_qty.ToString() + " " + m.required_qty.ToString());
  }
  EXPECT_EQ(p1, (Strings{"M2 4 40", "M1 2 20"}));  // first seen by seq, at any depth
  EXPECT_EQ(a.products[1].items.size(), 1u);  // the blank node is no material
  Strings summary;
  for (const MaterialOverIssueRow& r : a.summary) {
    summary.push_back(r.material_code + "/" + r.material_name + " " + r.required_qty.ToString() + " " +
                      r.issued_qty.ToString() + " " + r.diff_qty.ToString() + (r.over_issued ? " over" : ""));
  }
  // Over-issued first, then by code; issued exactly as required is no over-issue.
  EXPECT_EQ(summary, (Strings{"M9/焊丝 0 2 2 over", "/螺栓 4 4 0", "M1/M1名 25 25 0", "M2/M2名 40 40 0"}));
}

TEST_P(EstimateTest, IssueLinesOfOneDate) {
  const uint64_t a = Doc(1, p_, "issue", "2024-03-05", {{"M-01", "钢板", "2.5"}, {"M-02", "铝", "1"}}, "draft");
  const uint64_t b = Doc(1, p_, "issue", "2024-03-05", {{"M-03", "铜", "3"}});
  Doc(1, p_, "issue", "2024-03-06", {{"M-04", "锡", "1"}});
  Doc(1, p_, "receipt", "2024-03-05", {{"M-05", "铅", "1"}});
  // The padded date is trimmed before matching. The draft's two lines count and come first, then
  // the line of the second document; the other day and the receipt are left out.
  std::vector<IssueLine> lines = FindIssueLinesByDate(ctx_, *db_, p_, " 2024-03-05 ", 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].doc_id, a);
  EXPECT_EQ(lines[0].qty.ToString(), "2.5");
  EXPECT_EQ(lines[2].doc_id, b);
  EXPECT_EQ(lines[2].material_code, "M-03");
  // An organisation that does not match, a blank date and project 0 each give an empty list, not
  // an error. Without an organisation, as in the last check, the lines are not narrowed by it.
  EXPECT_TRUE(FindIssueLinesByDate(ctx_, *db_, p_, "2024-03-05", 2).empty());
  EXPECT_TRUE(FindIssueLinesByDate(ctx_, *db_, p_, " ", 1).empty());
  EXPECT_TRUE(FindIssueLinesByDate(ctx_, *db_, 0, "2024-03-05", std::nullopt).empty());
  EXPECT_EQ(FindIssueLinesByDate(ctx_, *db_, p_, "2024-03-05", std::nullopt).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, EstimateTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return info.param.driver; });

}  // namespace
}  // namespace tamrel::materialdoccrud

/*
 * Runs the material catalogue's create, update, list, delete and spreadsheet import against a
 * migrated database, once per backend. The base fixture builds a MaterialCrud on the test's own
 * database; the import fixture adds a step that turns rows into a workbook and passes it to
 * ImportMaterials. Refusals are compared by their message text, and what was really stored is read
 * back through the ORM in id order. References from other tables are planted with plain INSERTs
 * that fill just the columns the delete check needs.
 */
#include "internal/usecase/materialcrud/materialcrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/attachment.hpp"
#include "internal/usecase/ucbase/sheet_fixture_testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using model::Material;
using ucbase::testing::SheetRows;

class MaterialCrudTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this line the next one
    // would dereference a database that was not opened.
    if (IsSkipped()) return;
    crud_ = std::make_unique<MaterialCrud>(*db_);
  }

  // Organisation 1 is the default; std::nullopt makes a material that belongs to no organisation.
  MaterialInput Input(std::string code, std::string name, std::optional<uint64_t> org = 1) {
    MaterialInput in;
    in.OrgID = org;
    in.Code = std::move(code);
    in.Name = std::move(name);
    return in;
  }
  Material Create(std::string code, std::string name, std::optional<uint64_t> org = 1) {
    return crud_->CreateMaterial(ctx_, Input(std::move(code), std::move(name), org));
  }
  // Reads across all organisations. Id order is creation order, so All()[1] is the second material
  // created.
  std::vector<Material> All() { return orm::From<Material>(ctx_, *db_).Order("id").Find(); }

  std::unique_ptr<MaterialCrud> crud_;
};

TEST_P(MaterialCrudTest, CodeAndNonEmptyNameAreUniqueWithinTheOrganisation) {
  // Code and name are stored trimmed, which is why the unpadded values below collide with this
  // row.
  Material bolt = Create(" M-1 ", " 螺栓 ");
  EXPECT_EQ(bolt.code, "M-1");
  EXPECT_EQ(bolt.name, "螺栓");
  Create("M-2", "");
  Create("M-3", "");  // empty names repeat freely
  Create("M-1", "螺栓", 2);
  Create("M-1", "螺栓", std::nullopt);  // checked among rows without organisation only

  // M-9 is a free code, so the name alone causes this refusal; the next check swaps the roles with
  // a free name and a taken code.
  EXPECT_EQ(Refusal([&] { Create("M-9", "螺栓"); }), "物料名称[螺栓]已存在，不能重复保存");
  EXPECT_EQ(Refusal([&] { Create("M-1", "螺母"); }), "物料编码[M-1]已存在，不能重复保存");
  // Trimming comes before the emptiness check, so a single space counts as no code.
  EXPECT_EQ(Refusal([&] { Create(" ", "螺母"); }), "物料编码不能为空");
  // Code and name are both taken here, and the code is the one reported.
  EXPECT_EQ(Refusal([&] { Create("M-1", "螺栓", std::nullopt); }),
            "物料编码[M-1]已存在，不能重复保存");

  Material nut = Create("M-4", "螺母");
  // The nut keeps its own code M-4 but asks for the bolt's name: an update meets the same
  // uniqueness rule as a create.
  EXPECT_EQ(Refusal([&] { crud_->UpdateMaterial(ctx_, 1, nut.id, Input("M-4", "螺栓")); }),
            "物料名称[螺栓]已存在，不能重复保存");
  // Its own code and name pass; all seven texts are replaced, empty ones too.
  MaterialInput keep = Input("M-1", "螺栓");
  // Unlike code and name, the spec keeps its surrounding spaces.
  keep.Spec = " M8 ";
  Material saved = crud_->UpdateMaterial(ctx_, 1, bolt.id, keep);
  EXPECT_EQ(saved.spec, " M8 ");
  EXPECT_EQ(saved.image_url, "");
  EXPECT_EQ(saved.org_id, std::optional<uint64_t>(1));
}

TEST_P(MaterialCrudTest, ListIsTheOrganisationsOwn) {
  Create("M-1", "螺栓");
  MaterialInput in = Input("M-2", "垫片");
  in.Category = "Fastener";
  crud_->CreateMaterial(ctx_, in);
  Create("M-3", "螺栓", 2);
  Create("M-4", "螺栓", std::nullopt);
  ucbase::ListQuery lq;
  EXPECT_EQ(crud_->FindMaterials(ctx_, 1, lq).total, 2);
  // Leaving out the organisation does not select the rows without one: M-4 is stored that way and
  // the total is still 0.
  EXPECT_EQ(crud_->FindMaterials(ctx_, std::nullopt, lq).total, 0);
  // The keyword also searches the category, as a part of the text and regardless of case: FASTEN
  // finds Fastener.
  lq.filters["keyword"] = "FASTEN";
  MaterialPage page = crud_->FindMaterials(ctx_, 1, lq);
  ASSERT_EQ(page.total, 1);
  EXPECT_EQ(page.items[0].code, "M-2");
}

TEST_P(MaterialCrudTest, DeleteTakesAttachmentsAndIgnoresForeignIds) {
  Material mine = Create("M-1", "螺栓");
  Material theirs = Create("M-1", "螺栓", 2);
  // An attachment points at its material through owner_type and owner_id, so the delete has to
  // remove it explicitly for the count below to reach 0.
  model::Attachment a;
  a.org_id = 1;
  a.owner_type = "material";
  a.owner_id = mine.id;
  a.file_url = "/uploads/gone.png";
  orm::Create(ctx_, *db_, a);
  // One own id, one of organisation 2 and one that does not exist: the own material goes and the
  // others are passed over without an error. A list holding a foreign id alone is refused, as the
  // journal test shows.
  crud_->DeleteMaterial(ctx_, 1, {mine.id, theirs.id, 12345});
  ASSERT_EQ(All().size(), 1u);
  EXPECT_EQ(All()[0].id, theirs.id);
  EXPECT_EQ(orm::From<model::Attachment>(ctx_, *db_).Count(), 0);
  EXPECT_NE(Refusal([&] { crud_->DeleteMaterial(ctx_, std::nullopt, {theirs.id}); }), "");
}

TEST_P(MaterialCrudTest, JournalLinesKeepTheirMaterial) {
  Material mine = Create("M-1", "螺栓");
  Material theirs = Create("M-1", "螺栓", 2);
  // Listing `mine` twice gives it two journal lines, the 2 in the message below; the line of
  // `theirs` is not counted.
  for (const Material& m : {mine, mine, theirs}) {
    db_->Exec(ctx_, "INSERT INTO journal_entries (org_id, material_id) VALUES (?, ?)",
              {*m.org_id, m.id});
  }
  EXPECT_EQ(Refusal([&] { crud_->DeleteMaterial(ctx_, 1, {mine.id}); }),
            "物料「螺栓」已被引用，不能删除：序时账 2 条。" + std::string(kMaterialDeleteHint));
  // another organisation's material is neither deleted nor refused for its own lines:
  // it is not found
  EXPECT_EQ(Refusal([&] { crud_->DeleteMaterial(ctx_, 1, {theirs.id}); }), "record not found");
  EXPECT_EQ(All().size(), 2u);
}

TEST_P(MaterialCrudTest, InspectionProductsKeepTheirMaterial) {
  Material product = Create("CP-1", "气瓶");
  db_->Exec(ctx_,
            "INSERT INTO inspection_docs (org_id, code, product_material_id) VALUES (1, 'JC-1', ?)",
            {product.id});
  EXPECT_EQ(Refusal([&] { crud_->DeleteMaterial(ctx_, 1, {product.id}); }),
            "物料「气瓶」已被引用，不能删除：检测单 1 条。" + std::string(kMaterialDeleteHint));
  EXPECT_EQ(All().size(), 1u);
}

// Document lines and BOM nodes hold their material as firmly as the journal does.
TEST_P(MaterialCrudTest, DocumentLinesAndBOMNodesKeepTheirMaterial) {
  Material m = Create("M-2", "钢板");
  db_->Exec(ctx_, "INSERT INTO material_doc_items (doc_id, material_id) VALUES (1, ?), (2, ?)",
            {m.id, m.id});
  db_->Exec(ctx_, "INSERT INTO material_bom_nodes (doc_item_id, material_id) VALUES (1, ?)",
            {m.id});
  // Both kinds of reference are reported in one message, each with its own count, instead of
  // stopping at the first kind found.
  EXPECT_EQ(Refusal([&] { crud_->DeleteMaterial(ctx_, 1, {m.id}); }),
            "物料「钢板」已被引用，不能删除：材料单据 2 条、BOM 清单 1 条。" +
                std::string(kMaterialDeleteHint));
  EXPECT_EQ(All().size(), 1u);
}

class MaterialImportTest : public MaterialCrudTest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so a machine without openpyxl skips without preparing a
    // database.
    if (!ucbase::testing::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    MaterialCrudTest::SetUp();
  }
  // Imports as organisation 1 and user 3; the user shows up as creator of the rows the import
  // creates.
  ImportMaterialsResult Import(const SheetRows& rows) {
    return crud_->ImportMaterials(ctx_,
                                  {1, 3, "m.xlsx", ucbase::testing::OpenpyxlWorkbook(dir_, rows)});
  }
  ucbase::testing::TempDir dir_;
};

const std::vector<std::string> kHeader = {"物料编码", "物料名称", "规格", "单位", "分类"};

TEST_P(MaterialImportTest, UpdatesByCodeWithoutTouchingSeqAndImage) {
  MaterialInput in = Input("M-1", "旧名");
  in.Seq = "7";
  in.ImageURL = "/uploads/a.png";
  in.Unit = "个";
  Material old = crud_->CreateMaterial(ctx_, in);
  // Columns are found by trimmed header text, not by position: the order is shuffled here and one
  // header is padded.
  ImportMaterialsResult r = Import({{"分类", " 物料编码 ", "单位", "物料名称", "规格"},
                                    {"标准件", "M-1", "", "螺栓", "M8"},
                                    {"", "M-2", "kg", "胶水", ""}});
  EXPECT_EQ(r.imported_count, 2);
  EXPECT_EQ(r.created_count, 1);
  EXPECT_EQ(r.updated_count, 1);
  Material m = orm::From<Material>(ctx_, *db_).Where("id = ?", old.id).First();
  EXPECT_EQ(m.name, "螺栓");
  EXPECT_EQ(m.unit, "");  // an empty cell clears
  EXPECT_EQ(m.seq, "7");
  EXPECT_EQ(m.image_url, "/uploads/a.png");
  // The second row is M-2, the one the import created.
  EXPECT_EQ(All()[1].creator_user_id, std::optional<uint64_t>(3));
}

TEST_P(MaterialImportTest, RefusalsWriteNothing) {
  Create("M-0", "螺栓");
  struct Case {
    SheetRows rows;
    std::string message;
  };
  // Row numbers in the messages are sheet rows with the header as row 1. In the third case M-2
  // stands after a blank row and is therefore row 4.
  const std::vector<Case> cases = {
      {{{"编码", "物料名称", "规格", "单位", "分类"}, {"M-1", "a", "", "", ""}},
       "导入模板缺少表头[物料编码]"},
      {{kHeader}, "表格中没有可导入的数据"},
      {{kHeader, {"M-1", "垫片", "", "", ""}, {"", "", "", "", ""}, {"M-2", "", "", "", ""}},
       "第4行物料名称为空，不能导入"},
      // Blank rows that the writer left out keep the sheet's numbering.
      {{kHeader, {"M-1", "垫片", "", "", ""}, {}, {}, {"M-1 ", "垫圈", "", "", ""}},
       "第5行物料编码[M-1]与第2行重复，不能导入"},
      // A name of another material, also one created by an earlier row of the file.
      {{kHeader, {"M-1", "螺栓", "", "", ""}}, "物料名称[螺栓]已存在，不能重复保存"},
      {{kHeader, {"M-1", "垫片", "", "", ""}, {"M-2", "垫片", "", "", ""}},
       "物料名称[垫片]已存在，不能重复保存"},
      // ... or the new name an earlier row gave a stored material.
      {{kHeader, {"M-0", "垫圈", "", "", ""}, {"M-3", "垫圈", "", "", ""}},
       "物料名称[垫圈]已存在，不能重复保存"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal([&] { Import(c.rows); }), c.message);
    // The cases share one database, so a count of 1 after each shows that valid rows ahead of the
    // failing one, such as M-1 with 垫片, were not kept.
    EXPECT_EQ(All().size(), 1u) << c.message;
  }
}

// A row sees what the rows before it wrote: a name given up by a renamed material is free
// for a later row, and a material keeps its own name.
TEST_P(MaterialImportTest, LaterRowsSeeEarlierRenames) {
  Material bolt = Create("M-0", "螺栓");
  Create("M-9", "螺母");
  ImportMaterialsResult r = Import({kHeader,
                                    {"M-0", "旧螺栓", "", "", ""},
                                    {"M-1", "螺栓", "", "", ""},
                                    {"M-9", "螺母", "M6", "", ""}});
  EXPECT_EQ(r.created_count, 1);
  EXPECT_EQ(r.updated_count, 2);
  std::vector<Material> all = All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, bolt.id);
  EXPECT_EQ(all[0].name, "旧螺栓");
  // In id order M-9, stored before the import, precedes M-1, which the import created.
  EXPECT_EQ(all[1].spec, "M6");
  EXPECT_EQ(all[2].name, "螺栓");
}

// The organisation's materials are read once per import, not once or more per row: ten
// times the rows, half of them updates, cost no more reads.
TEST_P(MaterialImportTest, ReadsTheCatalogueOncePerImport) {
  // Imports `count` rows starting at code M-`first` and returns how many SELECTs that took.
  auto reads = [&](int first, int count) {
    SheetRows rows = {kHeader};
    for (int i = first; i < first + count; ++i) {
      rows.push_back({"M-" + std::to_string(i), "物料" + std::to_string(i), "", "", ""});
    }
    ImportMaterialsResult r;
    const int selects = database::testing::SelectsRunBy(*db_, "", [&] { r = Import(rows); });
    EXPECT_EQ(r.imported_count, count);
    return selects;
  };
  const int few = reads(0, 4);
  EXPECT_LE(few, 1);
  // Codes M-2 to M-41: M-2 and M-3 exist from the first import and are updated, the other 38 are
  // created. Together the two imports leave M-0 to M-41, the 42 rows checked next.
  EXPECT_EQ(reads(2, 40), few);
  EXPECT_EQ(All().size(), 42u);
}

INSTANTIATE_TEST_SUITE_P(Backends, MaterialCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });
// An instantiation covers one suite, so the derived fixture needs its own; the tests of the base
// fixture are not repeated under it.
INSTANTIATE_TEST_SUITE_P(Backends, MaterialImportTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::materialcrud

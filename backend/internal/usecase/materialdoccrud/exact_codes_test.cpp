// Codes and names are told apart by their exact text on every back end: MariaDB's and
// MySQL's default collations would fold letter case (and blanks at the end) together.
#include <gtest/gtest.h>

#include <functional>

#include "internal/model/account_subject.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/equipmentcrud/equipmentcrud.hpp"
#include "internal/usecase/materialcrud/materialcrud.hpp"
#include "internal/usecase/materialdoccrud/inventory.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/materialdoccrud/stock_fixture_testing.hpp"
#include "internal/usecase/ucbase/xlsx_testing.hpp"

namespace tamrel::materialdoccrud {
namespace {

using database::testing::Refusal;
using Strings = std::vector<std::string>;

// A one-sheet workbook of inline texts; the first row is the header.
std::string Sheet(const std::vector<Strings>& rows) {
  std::string data;
  for (size_t r = 0; r < rows.size(); ++r) {
    data += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      data += std::string("<c r=\"") + static_cast<char>('A' + c) + std::to_string(r + 1) +
              "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + rows[r][c] + "</t></is></c>";
    }
    data += "</row>";
  }
  return ucbase::testing::OneSheet(data);
}

class ExactCodesTest : public testing::StockFixture {};

// Per kind of record: the code Ab-1 and codes that differ from it in letter case only are
// different codes; blanks around a code are trimmed on save, so " Ab-1 " is Ab-1 again.
// An import updates the record of exactly its code and creates the others.
TEST_P(ExactCodesTest, CodesDifferingInLetterCaseAreDifferentCodes) {
  materialcrud::MaterialCrud materials(*db_);
  equipmentcrud::EquipmentCrud equipments(*db_);
  int serial = 0;
  struct Kind {
    std::string name, label;
    std::function<void(const std::string& code)> create;
    std::function<ucbase::ImportCounts(const std::vector<std::string>& codes)> import;
    std::function<Strings()> codes;
  };
  const std::vector<Kind> kinds = {
      {"materials", "物料编码",
       [&](const std::string& code) {
         materials.CreateMaterial(ctx_,
                                  {1, 1, code, "物料" + std::to_string(++serial), "", "", "", "", ""});
       },
       [&](const Strings& codes) {
         std::vector<Strings> rows{{"物料编码", "物料名称", "规格", "单位", "分类"}};
         for (const std::string& c : codes)
           rows.push_back({c, "导入" + std::to_string(++serial), "", "", ""});
         return materials.ImportMaterials(ctx_, {1, 1, "m.xlsx", Sheet(rows)});
       },
       [&] {
         return orm::From<model::Material>(ctx_, *db_).Order("id").Pluck<std::string>("code");
       }},
      {"equipments", "设备编码",
       [&](const std::string& code) {
         equipments.CreateEquipment(ctx_, {1, 1, code, "设备" + std::to_string(++serial), "", ""});
       },
       [&](const Strings& codes) {
         std::vector<Strings> rows{equipmentcrud::ImportHeaders()};
         for (const std::string& c : codes)
           rows.push_back({c, "导入" + std::to_string(++serial), "", ""});
         return equipments.ImportEquipments(ctx_, {1, 1, "e.xlsx", Sheet(rows)});
       },
       [&] {
         return orm::From<model::Equipment>(ctx_, *db_).Order("id").Pluck<std::string>("code");
       }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    struct Save {
      std::string code, refusal;
    };
    for (const Save& s : std::vector<Save>{{"Ab-1", ""},
                                           {"aB-1", ""},
                                           {"ab-1 ", ""},
                                           {" Ab-1 ", k.label + "[Ab-1]已存在，不能重复保存"},
                                           {"aB-1", k.label + "[aB-1]已存在，不能重复保存"}}) {
      EXPECT_EQ(Refusal([&] { k.create(s.code); }), s.refusal) << s.code;
    }
    const ucbase::ImportCounts counts = k.import({"AB-1", "aB-1"});
    EXPECT_EQ(counts.created_count, 1);
    EXPECT_EQ(counts.updated_count, 1);
    EXPECT_EQ(k.codes(), (Strings{"Ab-1", "aB-1", "ab-1", "AB-1"}));
  }
}

// The inventory sums the items of one exact code (blanks around it aside) and shows that
// code trimmed; items without a code are summed per exact name.
TEST_P(ExactCodesTest, InventoryGroupsCodesByTheirExactText) {
  const uint64_t project = Project(1, "项目甲");
  Doc(1, project, "receipt", "2026-01-05",
      {{"Ab-1", "甲", "9"},
       {"aB-1", "乙", "8"},
       {"WL-2026-01", "钢板", "46"},
       {"wl-2026-01", "铝材", "3"},
       {" WL-2026-02", "焊丝", "1"},
       {"WL-2026-02 ", "焊丝", "2"},
       {"", "Bolt", "1"},
       {"", "bolt", "2"}});
  Doc(1, project, "issue", "2026-01-06", {{"aB-1", "乙", "1"}, {"WL-2026-02", "焊丝", "0.5"}});
  Strings got;
  for (const inventory::InventoryRow& r : inventory::UseCase(*db_).FindInventory(ctx_, project)) {
    got.push_back(r.subject + "|" + r.material_code + "|" + r.material_name + "|" +
                  r.issued_qty.ToString() + "|" + r.balance_qty.ToString());
  }
  EXPECT_EQ(got, (Strings{"原材料|Ab-1|甲|0|9", "原材料|WL-2026-01|钢板|0|46",
                          "原材料|WL-2026-02|焊丝|0.5|2.5", "原材料|aB-1|乙|1|7",
                          "原材料|wl-2026-01|铝材|0|3", "原材料||Bolt|0|1", "原材料||bolt|0|2"}));
}

// Codes padded with tabs or U+3000 are the trimmed code they show, on every back end: one
// row with the sum of all its items and the largest of their names; a code of blanks only
// is no code, so those items are summed per name.
TEST_P(ExactCodesTest, InventoryTrimsCodesAsItShowsThem) {
  const uint64_t project = Project(1, "项目甲");
  Doc(1, project, "receipt", "2026-01-05",
      {{"WL-3", "A管", "1"},
       {"WL-3\t", "B管", "2"},
       {"\u3000WL-3", "A管", "4"},
       {" WL-3 ", "A管", "8"},
       {"\t", "Bolt", "1"},
       {"\t", "Nut", "2"},
       {"\u3000", "Nut", "4"},
       {"", "Nut\u3000", "8"}});
  Doc(1, project, "issue", "2026-01-06", {{"WL-3\u3000", "A管", "3"}, {"\t", "Bolt", "1"}});
  Strings got;
  for (const inventory::InventoryRow& r : inventory::UseCase(*db_).FindInventory(ctx_, project)) {
    got.push_back(r.subject + "|" + r.material_code + "|" + r.material_name + "|" +
                  r.issued_qty.ToString() + "|" + r.balance_qty.ToString());
  }
  EXPECT_EQ(got, (Strings{"原材料|WL-3|B管|3|12", "原材料||Bolt|1|0", "原材料||Nut\u3000|0|14"}));
}

// A receipt import finds the project and the material's subject of exactly the names the
// file writes: "alpha" is no project beside "Alpha", and "steel" gets a material and a
// subject of its own beside "Steel".
TEST_P(ExactCodesTest, ReceiptImportMatchesNamesExactly) {
  model::AccountSubject raw;
  raw.code = "1001";
  raw.name = "原材料";
  raw.level = 1;
  orm::Create(ctx_, *db_, raw);
  model::User user;
  user.account = "u3";
  orm::Create(ctx_, *db_, user);
  const uint64_t project = Project(1, "Alpha");
  model::UserProjectPermission grant{user.id, project, true};
  orm::Create(ctx_, *db_, grant);
  MaterialDocCrud crud(*db_);
  int voucher = 0;
  auto import = [&](const std::string& project_name, const std::string& material) {
    const std::string file =
        Sheet({{"凭证编号", "日期", "CO对象名称", "物料描述", "总计数量"},
               {"V-" + std::to_string(++voucher), "2024-05-01", project_name, material, "1"}});
    return crud.ImportReceiveMaterialDocs(ctx_, {1, "", user.id, "r.xlsx", file});
  };
  struct Case {
    std::string project, material;
    int64_t created = 0;
    std::string refusal{};
  } cases[] = {
      {"Alpha", "Steel", 1},
      {"Alpha", "steel", 1},
      {"Alpha", "Steel", 0},
      {"alpha", "Steel", 0,
       "第2行CO对象名称[alpha]未匹配到项目，请先在项目档案里维护该名称或补充订单号"},
      {"ALPHA", "STEEL", 0,
       "第2行CO对象名称[ALPHA]未匹配到项目，请先在项目档案里维护该名称或补充订单号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + "|" + c.material);
    ImportReceiveMaterialDocsResult r;
    EXPECT_EQ(Refusal([&] { r = import(c.project, c.material); }), c.refusal);
    EXPECT_EQ(r.created_material_count, c.created);
  }
  EXPECT_EQ(orm::From<model::Material>(ctx_, *db_).Order("id").Pluck<std::string>("name"),
            (Strings{"Steel", "steel"}));
  EXPECT_EQ(orm::From<model::AccountSubject>(ctx_, *db_)
                .Where("parent_id = ?", raw.id)
                .Order("id")
                .Pluck<std::string>("name"),
            (Strings{"Steel", "steel"}));
}

// The ledgers take the lines of exactly the chosen code or name: not those whose name
// differs in letter case, an accent, its width or a trailing blank, nor a code with a
// trailing blank. A child subject's name is compared trimmed, but exactly otherwise.
TEST_P(ExactCodesTest, LedgersFilterByExactCodesAndNames) {
  const uint64_t project = Project(1, "项目甲");
  auto subject = [&](std::string code, std::string name, std::optional<uint64_t> parent) {
    model::AccountSubject s;
    s.org_id = 1;
    s.code = std::move(code);
    s.name = std::move(name);
    s.parent_id = parent;
    orm::Create(ctx_, *db_, s);
    return s.id;
  };
  const uint64_t raw = subject("1403", "原材料", std::nullopt);
  subject("140301", "Steel", raw);
  Doc(1, project, "receipt", "2024-03-01",
      {{"S1", "Steel", "1", "1", "1"},
       {"S2", "steel", "2", "1", "2"},
       {"S3", "Steel ", "4", "1", "4"},
       {"S4", "STEEL", "8", "1", "8"},
       {"S5", "Stéel", "16", "1", "16"},
       {"S6", "Ｓｔｅｅｌ", "32", "1", "32"},
       {"S1 ", "钢", "64", "1", "64"},
       {"s1", "铁", "128", "1", "128"}});
  MaterialDocCrud crud(*db_);
  auto codes = [](const std::vector<MaterialLedgerRow>& rows) {
    Strings out;
    for (const MaterialLedgerRow& r : rows) out.push_back(r.material_code);
    return out;
  };
  EXPECT_EQ(codes(crud.FindProjectMaterialLedger(ctx_, 1, project, "原材料", "", "Steel", "", "")),
            (Strings{"S1"}));
  EXPECT_EQ(codes(crud.FindProjectMaterialLedger(ctx_, 1, project, "原材料", "S1", "", "", "")),
            (Strings{"S1"}));
  EXPECT_EQ(codes(crud.FindMaterialLedgerByQuery(ctx_, 1, {"140301", "", "", std::nullopt})),
            (Strings{"S1", "S3"}));
}

// The stock roots are found by their exact code or name: an organisation's "库存商品 " or
// "库存商品　" (with a blank after it) is no root, so the stock goods get their own.
TEST_P(ExactCodesTest, StockRootsAreFoundByTheirExactName) {
  for (const char* name : {"库存商品 ", "库存商品\u3000"}) {
    model::AccountSubject s;
    s.org_id = 1;
    s.code = "9000";
    s.name = name;
    orm::Create(ctx_, *db_, s);
  }
  ensureDocTypeSubjectNode(ctx_, *db_, 1, std::nullopt, "inbound", nullptr);
  EXPECT_EQ(orm::From<model::AccountSubject>(ctx_, *db_)
                .Where("org_id = ? AND code = ?", 1, "1405")
                .Pluck<std::string>("name"),
            (Strings{"库存商品"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ExactCodesTest,
                         ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return info.param.driver; });

}  // namespace
}  // namespace tamrel::materialdoccrud

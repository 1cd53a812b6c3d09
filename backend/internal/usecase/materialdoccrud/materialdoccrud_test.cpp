#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "internal/database/testing.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/ucbase/sheet_fixture_testing.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;

ItemInput Line(std::string code, std::string name, Decimal qty, Decimal price = {}) {
  ItemInput it;
  it.material_code = std::move(code);
  it.material_name = std::move(name);
  it.qty = qty;
  it.price = price;
  return it;
}

Decimal D(std::string_view s) { return Decimal::Parse(s); }

class MaterialDocTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    crud_ = std::make_unique<MaterialDocCrud>(*db_);
    // The system's 原材料 of the standard tree.
    model::AccountSubject raw;
    raw.code = "1001";
    raw.name = "原材料";
    raw.level = 1;
    orm::Create(ctx_, *db_, raw);
  }

  MaterialDoc Make(std::string type, std::vector<ItemInput> items, uint64_t project = 7,
                   std::optional<uint64_t> parent = std::nullopt, uint64_t org = 1) {
    MaterialDocInput in;
    in.OrgID = org;
    in.ProjectID = project;
    in.CreatorUserID = 3;
    in.DocType = std::move(type);
    in.DocDate = "2024-04-10";
    in.ParentID = parent;
    in.Items = std::move(items);
    return crud_->CreateMaterialDoc(ctx_, in);
  }
  MaterialDoc Effective(std::string type, std::vector<ItemInput> items, uint64_t project = 7) {
    return crud_->EffectMaterialDoc(ctx_, Make(std::move(type), std::move(items), project).id);
  }

  // A user granted the organisation's project 项目甲 (code P-1), as a receipt import needs.
  uint64_t ImporterWithProject(std::string name = "") {
    model::User user;
    user.account = "u3";
    user.name = std::move(name);
    orm::Create(ctx_, *db_, user);
    model::Project project;
    project.org_id = 1;
    project.code = "P-1";
    project.name = "项目甲";
    orm::Create(ctx_, *db_, project);
    model::UserProjectPermission grant{user.id, project.id, true};
    orm::Create(ctx_, *db_, grant);
    return user.id;
  }

  std::unique_ptr<MaterialDocCrud> crud_;
};

TEST_P(MaterialDocTest, EffectStaysWithinTheProjectsStock) {
  Effective("receipt", {Line("M1", "钢板", 12)});
  Effective("issue", {Line("M1", "钢板", 5)});
  Make("receipt", {Line("M1", "钢板", 100)});         // drafts count on neither side
  Effective("receipt", {Line("M1", "钢板", 50)}, 8);  // nor do other projects
  MaterialDoc big = Make("issue", {Line(" M1 ", "钢板", 8)});
  EXPECT_EQ(Refusal([&] { crud_->EffectMaterialDoc(ctx_, big.id); }),
            "发料数量超出可用库存:物料“钢板”可用库存 7,本单需发 8");
  MaterialDoc fits = Make("issue", {Line("M1", "钢板", 3), Line("M1", "另一写法", 4)});
  EXPECT_EQ(crud_->EffectMaterialDoc(ctx_, fits.id).status, "effective");

  // Shortages on B-2 and A-1: the first key in byte order is named; an unnamed line is
  // named by its key; lines without code and name are not checked.
  MaterialDoc two = Make("issue", {Line("B-2", "乙", 1), Line("A-1", "", 1), Line("", "", 5)});
  EXPECT_EQ(Refusal([&] { crud_->EffectMaterialDoc(ctx_, two.id); }),
            "发料数量超出可用库存:物料“A-1”可用库存 0,本单需发 1");
  // Outbound documents count inbound and outbound documents only.
  MaterialDoc out = Make("outbound", {Line("M1", "钢板", 1)});
  EXPECT_EQ(Refusal([&] { crud_->EffectMaterialDoc(ctx_, out.id); }),
            "出库数量超出可用库存:物料“钢板”可用库存 0,本单需出库 1");
  try {
    crud_->EffectMaterialDoc(ctx_, out.id);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrOutboundExceedsStock));
  }
}

// Two issues of one project made effective at once, each within the stock alone but not
// together: one passes and the other is refused, whichever runs first.
TEST_P(MaterialDocTest, ConcurrentIssuesStayWithinTheStock) {
  db_->Exec(ctx_,
            "INSERT INTO projects (id, org_id, code, name, status) VALUES (7, 1, 'P-7', '甲', "
            "'draft')");
  Effective("receipt", {Line("M1", "钢板", 12)});
  const std::vector<uint64_t> issues{Make("issue", {Line("M1", "钢板", 7)}).id,
                                     Make("issue", {Line("M1", "钢板", 7)}).id};
  std::vector<std::string> results(issues.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < issues.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = Refusal([&] { crud_->EffectMaterialDoc(ctx_, issues[i]); }); });
  }
  for (auto& t : threads) t.join();
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{
                         "", "发料数量超出可用库存:物料“钢板”可用库存 5,本单需发 7"}));
  EXPECT_EQ(orm::From<MaterialDoc>(ctx_, *db_).Where("status = 'effective'").Count(), 2);
}

TEST_P(MaterialDocTest, IssuesDrawnFromAReceipt) {
  MaterialDoc rec = Effective("receipt", {Line("M2", "铜棒", 4, 2), Line("M2", "铜棒", 6, 3)});
  IssuePreview p = crud_->PreviewIssueFromReceive(ctx_, rec.id, 1);
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.items[0].qty, 10);
  EXPECT_EQ(p.items[0].price, 2);
  EXPECT_EQ(p.items[0].amount, 20);

  MaterialDoc drawn = Make("issue", {Line("M2", "铜棒", 10)}, 7, rec.id);
  EXPECT_TRUE(crud_->PreviewIssueFromReceive(ctx_, rec.id, 1).items.empty());
  MaterialDocDetail d = crud_->FindMaterialDoc(ctx_, rec.id);
  EXPECT_FALSE(d.issue_remaining);
  ASSERT_TRUE(d.issue_docs);
  EXPECT_EQ(d.issue_docs->size(), 1u);
  // Editing the drawn issue never counts its own old lines against it.
  MaterialDocInput edit;
  edit.Items = {Line("M2", "铜棒", 10)};
  crud_->UpdateMaterialDoc(ctx_, drawn.id, edit);
  edit.Items = {Line("M2", "铜棒", 10), Line("M3", "新料", 1)};
  EXPECT_EQ(Refusal([&] { crud_->UpdateMaterialDoc(ctx_, drawn.id, edit); }),
            "领料数量超出收料单剩余数量:物料“新料”剩余可领 0,本次领料 1");
  // Another organisation's receipt is not found at all.
  EXPECT_EQ(Refusal([&] { Make("issue", {Line("M2", "铜棒", 1)}, 7, rec.id, 2); }),
            orm::kErrRecordNotFound.text);
  crud_->DeleteMaterialDoc(ctx_, {drawn.id});
  EXPECT_TRUE(crud_->FindMaterialDoc(ctx_, rec.id).issue_remaining);
}

TEST_P(MaterialDocTest, DeleteRemovesItemsAndTheirBOMsOrNothing) {
  MaterialDoc a = Make("estimate", {Line("P-1", "样机", 1)});
  MaterialDoc b = Effective("receipt", {Line("M1", "钢板", 1)});
  auto items =
      orm::From<MaterialDocItem>(ctx_, *db_).Where("doc_id = ?", a.id).Pluck<uint64_t>("id");
  ASSERT_EQ(items.size(), 1u);
  db_->Exec(ctx_, "INSERT INTO material_bom_nodes (doc_item_id, qty) VALUES (?, 2)", {items[0]});
  EXPECT_EQ(Refusal([&] { crud_->DeleteMaterialDoc(ctx_, {a.id, b.id}); }), "已生效单据不能修改");
  EXPECT_EQ(orm::From<MaterialBomNode>(ctx_, *db_).Count(), 1);
  crud_->DeleteMaterialDoc(ctx_, {a.id, 999});
  EXPECT_EQ(orm::From<MaterialBomNode>(ctx_, *db_).Count(), 0);
  EXPECT_EQ(orm::From<MaterialDocItem>(ctx_, *db_).Where("doc_id = ?", a.id).Count(), 0);
  EXPECT_EQ(orm::From<MaterialDoc>(ctx_, *db_).Count(), 1);
}

// Two first estimates of one project at once: one is made, the other is refused in
// Chinese at once (on SQLite the single connection runs them one after the other).
TEST_P(MaterialDocTest, OneEstimatePerProjectAlsoUnderARace) {
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = Refusal([&] { Make("estimate", {}); }); });
  }
  for (auto& t : threads) t.join();
  int made = 0;
  for (const auto& r : results) {
    if (r.empty()) {
      ++made;
    } else {
      EXPECT_EQ(r, "该项目已有研发预估，不能重复创建");
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(orm::From<MaterialDoc>(ctx_, *db_).Where("doc_type = 'estimate'").Count(), 1);
}

TEST_P(MaterialDocTest, NumbersShareOneSequencePerOrganisationAndYear) {
  const std::string year = std::to_string(ucbase::CurrentYear());
  EXPECT_EQ(Make("receipt", {}).code, "DJ-" + year + "-01");
  EXPECT_EQ(Make("outbound", {}).code, "DJ-" + year + "-02");
  EXPECT_EQ(Make("estimate", {}).code, "YF-" + year + "-01");
  EXPECT_EQ(Make("receipt", {}, 7, std::nullopt, 2).code, "DJ-" + year + "-01");
  EXPECT_EQ(Refusal([&] { Make("receipt", {}, 7, std::nullopt, 0); }),
            "未找到当前公司，无法创建单据");
}

// A receipt import finds its materials by code or name and numbers the new materials and
// the documents without a code from one read each, however many rows it has: ten times
// the documents cost no more reads of the materials or of the codes.
TEST_P(MaterialDocTest, ReceiptImportReadsMaterialsAndCodesOncePerImport) {
  const uint64_t user = ImporterWithProject("王会计");
  const std::string year = std::to_string(ucbase::CurrentYear());
  for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{
           {"M-1", "螺栓"}, {"WL-" + year + "-04", "垫圈"}}) {
    model::Material m;
    m.org_id = 1;
    m.code = code;
    m.name = name;
    orm::Create(ctx_, *db_, m);
  }
  ucbase::testing::TempDir dir;
  auto reads = [&](int first, int docs) {
    ucbase::testing::SheetRows rows = {
        {"凭证编号", "日期", "CO对象名称", "物料", "物料描述", "总计数量"}};
    for (int i = first; i < first + docs; ++i) {
      const std::string voucher = "V-" + std::to_string(i), date = "2024-05-01";
      rows.push_back({voucher, date, "项目甲", "M-1", "螺栓", "1"});
      rows.push_back({voucher, date, "项目甲", "", "垫圈", "2"});                      // by name
      rows.push_back({voucher, date, "项目甲", "", "新料" + std::to_string(i), "3"});  // new
    }
    const std::string file = ucbase::testing::OpenpyxlWorkbook(dir, rows);
    int selects = 0;
    db_->SetStatementHook([&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
      const std::string text = f.Sql();
      // (the reservations of the numberings in code_locks are named after their tables)
      if (text.rfind("SELECT", 0) == 0 && text.find("code_locks") == std::string::npos &&
          (text.find("materials") != std::string::npos || text.find(" LIKE ") != std::string::npos)) {
        ++selects;
      }
    });
    ImportReceiveMaterialDocsResult r =
        crud_->ImportReceiveMaterialDocs(ctx_, {1, "", user, "r.xlsx", file});
    db_->SetStatementHook(nullptr);
    EXPECT_EQ(r.imported_doc_count, docs);
    EXPECT_EQ(r.created_material_count, docs);
    return selects;
  };
  const int few = reads(0, 2);
  EXPECT_LE(few, 3);
  EXPECT_EQ(reads(2, 20), few);

  std::vector<model::Material> materials =
      orm::From<model::Material>(ctx_, *db_).Order("id").Find();
  ASSERT_EQ(materials.size(), 24u);
  EXPECT_EQ(materials[2].name, "新料0");
  EXPECT_EQ(materials[2].code, "WL-" + year + "-05");
  EXPECT_EQ(materials[23].code, "WL-" + year + "-26");
  std::vector<MaterialDoc> docs = orm::From<MaterialDoc>(ctx_, *db_).Order("id").Find();
  ASSERT_EQ(docs.size(), 22u);
  EXPECT_EQ(docs[0].code, "DJ-" + year + "-01");
  EXPECT_EQ(docs[21].code, "DJ-" + year + "-22");
  EXPECT_EQ(docs[21].voucher_no, "V-21");
  std::vector<MaterialDocItem> items =
      orm::From<MaterialDocItem>(ctx_, *db_).Where("doc_id = ?", docs[21].id).Order("seq").Find();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].material_id, std::optional<uint64_t>(materials[0].id));
  EXPECT_EQ(items[1].material_id, std::optional<uint64_t>(materials[1].id));
  EXPECT_EQ(items[1].material_code, "WL-" + year + "-04");
  EXPECT_EQ(items[2].material_id, std::optional<uint64_t>(materials[23].id));
}

// Rows without a material code, and documents without a number, never draw the code that
// another row of the file gives, before or after them: every material and every document
// is stored under its own code, and each line keeps the material it names.
TEST_P(MaterialDocTest, ReceiptImportDrawsPastTheCodesOfTheFile) {
  const uint64_t user = ImporterWithProject();
  const std::string year = std::to_string(ucbase::CurrentYear());
  auto wl = [&](int n) { return fmt::format("WL-{}-{:02d}", year, n); };
  auto dj = [&](int n) { return fmt::format("DJ-{}-{:02d}", year, n); };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    ucbase::testing::SheetRows rows;  // voucher, document number, material code, name
    Pairs materials;                  // name, code, in the order created
    Pairs docs;                       // voucher, code, in the order created
  } cases[] = {
      {{{"V-1", "", "", "螺栓"}, {"V-1", "", wl(1), "垫片"}},
       {{"螺栓", wl(2)}, {"垫片", wl(1)}},
       {{"V-1", dj(1)}}},
      {{{"V-1", "", wl(1), "垫片"}, {"V-1", "", "", "螺栓"}, {"V-1", "", "", "螺母"}},
       {{"垫片", wl(1)}, {"螺栓", wl(2)}, {"螺母", wl(3)}},
       {{"V-1", dj(1)}}},
      {{{"V-1", "", "", "螺栓"}, {"V-2", dj(1), "", "螺栓"}, {"V-3", "", "", "螺栓"}},
       {{"螺栓", wl(1)}},
       {{"V-1", dj(2)}, {"V-2", dj(1)}, {"V-3", dj(3)}}},
  };
  ucbase::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.size());
    db_->Exec(ctx_, "DELETE FROM material_doc_items");
    db_->Exec(ctx_, "DELETE FROM material_docs");
    db_->Exec(ctx_, "DELETE FROM materials");
    ucbase::testing::SheetRows rows = {
        {"凭证编号", "单据号", "日期", "CO对象名称", "物料", "物料描述", "总计数量"}};
    for (const auto& r : c.rows) rows.push_back({r[0], r[1], "2024-05-01", "项目甲", r[2], r[3], "1"});
    ImportReceiveMaterialDocsResult r = crud_->ImportReceiveMaterialDocs(
        ctx_, {1, "", user, "r.xlsx", ucbase::testing::OpenpyxlWorkbook(dir, rows)});
    EXPECT_EQ(r.created_material_count, static_cast<int64_t>(c.materials.size()));
    EXPECT_EQ(r.imported_doc_count, static_cast<int64_t>(c.docs.size()));
    Pairs materials, docs;
    std::map<uint64_t, std::string> names;
    for (const auto& m : orm::From<model::Material>(ctx_, *db_).Order("id").Find()) {
      materials.emplace_back(m.name, m.code);
      names[m.id] = m.name;
    }
    for (const auto& d : orm::From<MaterialDoc>(ctx_, *db_).Order("id").Find()) {
      docs.emplace_back(d.voucher_no, d.code);
    }
    EXPECT_EQ(materials, c.materials);
    EXPECT_EQ(docs, c.docs);
    for (const auto& it : orm::From<MaterialDocItem>(ctx_, *db_).Find()) {
      EXPECT_EQ(names[it.material_id.value_or(0)], it.material_name);
    }
  }
}

// A receipt import draws its documents' codes ahead: a document created while the import's
// documents go in is not held back and numbers after them, under the built-in numbering
// or the organisation's code rule. An import refused after the codes were drawn gives
// them back. (On SQLite the one writing connection runs the two one after the other.)
TEST_P(MaterialDocTest, AReceiptCreatedBesideAnImportNumbersAfterItsDocuments) {
  const uint64_t user = ImporterWithProject();
  const std::string year = std::to_string(ucbase::CurrentYear());
  auto dj = [&](int n) { return fmt::format("DJ-{}-{:02d}", year, n); };
  auto sl = [&](int n) { return fmt::format("SL-{:03d}", n); };
  struct Case {
    bool ruled;
    std::vector<std::string> imported;
    std::string beside, after_failure;
  } cases[] = {
      {false, {dj(1), dj(2)}, dj(3), dj(4)},
      {true, {sl(1), sl(2)}, sl(3), sl(4)},
  };
  ucbase::testing::TempDir dir;
  auto file = [&](const std::string& first, const std::string& second) {
    return ucbase::testing::OpenpyxlWorkbook(
        dir, {{"凭证编号", "日期", "CO对象名称", "物料描述", "总计数量"},
              {first, "2024-05-01", "项目甲", "螺栓", "1"},
              {second, "2024-05-01", "项目甲", "螺母", "1"}});
  };
  // the document of a voucher too long is refused once the codes are drawn
  const std::string good = file("V-1", "V-2"), refused = file("V-3", std::string(256, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ruled);
    database::testing::TruncateTables(
        *db_, {"material_doc_items", "material_docs", "materials", "code_rules", "code_locks"});
    if (c.ruled) {
      database::testing::AddCodeRule(*db_, "material_doc_receipt", "SL");
    }
    auto import = [&](const std::string& f) {
      crud_->ImportReceiveMaterialDocs(ctx_, {1, "", user, "r.xlsx", f});
    };
    auto create = [&] { return Make("receipt", {}).code; };
    std::string beside;
    if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) {
      import(good);
      beside = create();
    } else {
      EXPECT_TRUE(database::testing::EndsBesideTheInserts(
          *db_, "material_docs", std::chrono::seconds(30), [&] { import(good); },
          [&] { beside = create(); }))
          << "the creation waited for the import";
    }
    EXPECT_EQ(beside, c.beside);
    std::vector<std::string> imported;
    for (const char* v : {"V-1", "V-2"}) {
      imported.push_back(orm::From<MaterialDoc>(ctx_, *db_).Where("voucher_no = ?", v).First().code);
    }
    EXPECT_EQ(imported, c.imported);
    EXPECT_EQ(Refusal([&] { import(refused); }), "第3行凭证编号不能超过 255 个字符");
    EXPECT_EQ(create(), c.after_failure);
    EXPECT_EQ(orm::From<model::CodeLock>(ctx_, *db_).Where("name LIKE ?", "%@%").Count(), 0);
  }
}

// A receipt import hangs its new materials under 原材料 with the codes that numbering
// them one document at a time gives: on from the largest digit tail among the
// organisation's and the system's children, a hand-typed one too, past 99, in order of
// first appearance; names that already have a child get none. The children's codes are
// read once per import, not once per new material, and the roots and known children once,
// not once per document.
TEST_P(MaterialDocTest, ReceiptImportNumbersMaterialSubjectsFromOneRead) {
  const uint64_t user = ImporterWithProject();
  const uint64_t raw =
      orm::From<model::AccountSubject>(ctx_, *db_).Where("code = ?", "1001").Take().id;
  struct Child {
    std::optional<uint64_t> org;
    std::string code, name;
  };
  for (const Child& c : std::vector<Child>{{1, "100197", "手填"},
                                           {std::nullopt, "100196", "系统料"},
                                           {1, "1001AB", "字母"},
                                           {2, "100150", "别家"},
                                           {1, "10019", "短号"}}) {
    model::AccountSubject s;
    s.org_id = c.org;
    s.code = c.code;
    s.name = c.name;
    s.parent_id = raw;
    s.level = 2;
    orm::Create(ctx_, *db_, s);
  }
  ucbase::testing::TempDir dir;
  // Imports a document for each voucher number from `first` on, each naming `names` (%
  // stands for the voucher's number), and counts the SELECTs whose text holds `part`.
  auto reads = [&](std::string_view part, int first, int docs,
                   const std::vector<std::string>& names) {
    ucbase::testing::SheetRows rows = {
        {"凭证编号", "日期", "CO对象名称", "物料", "物料描述", "总计数量"}};
    for (int i = first; i < first + docs; ++i) {
      for (std::string name : names) {
        if (size_t at = name.find('%'); at != std::string::npos) {
          name.replace(at, 1, std::to_string(i));
        }
        rows.push_back({"V-" + std::to_string(i), "2024-05-01", "项目甲", "", name, "1"});
      }
    }
    const std::string file = ucbase::testing::OpenpyxlWorkbook(dir, rows);
    return database::testing::SelectsRunBy(*db_, part, [&] {
      EXPECT_EQ(crud_->ImportReceiveMaterialDocs(ctx_, {1, "", user, "r.xlsx", file})
                    .imported_doc_count,
                docs);
    });
  };
  const std::vector<std::string> names = {"新料%", "系统料", "手填", "另料%"};
  const int few = reads("SELECT code FROM", 0, 2, names);
  EXPECT_EQ(reads("SELECT code FROM", 2, 20, names), few);
  // Documents that name only materials with subjects look the roots and the children up
  // once per import too.
  const std::vector<std::string> known = {"新料0", "系统料", "手填", "新料0"};
  const int once = reads("account_subjects", 100, 2, known);
  EXPECT_EQ(reads("account_subjects", 102, 20, known), once);
  // A material named 原材料 becomes, as an organisation's own subject, the root of the
  // materials of the documents after it, as it does one document at a time.
  reads("", 200, 1, {"原材料"});
  reads("", 201, 1, {"钢材"});

  std::vector<std::pair<std::string, std::string>> want = {{"手填", "100197"},
                                                           {"系统料", "100196"},
                                                           {"字母", "1001AB"},
                                                           {"别家", "100150"},
                                                           {"短号", "10019"}};
  for (int i = 0; i < 22; ++i) {
    want.emplace_back("新料" + std::to_string(i), "1001" + std::to_string(98 + 2 * i));
    want.emplace_back("另料" + std::to_string(i), "1001" + std::to_string(99 + 2 * i));
  }
  want.emplace_back("原材料", "1001142");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : orm::From<model::AccountSubject>(ctx_, *db_)
                           .Where("parent_id = ?", raw)
                           .Order("id")
                           .Find()) {
    got.emplace_back(s.name, s.code);
  }
  EXPECT_EQ(got, want);
  const auto own_raw = orm::From<model::AccountSubject>(ctx_, *db_)
                           .Where("name = ?", "原材料")
                           .Where("org_id = 1")
                           .Take();
  const auto steel = orm::From<model::AccountSubject>(ctx_, *db_).Where("name = ?", "钢材").Take();
  EXPECT_EQ(steel.parent_id, std::optional<uint64_t>(own_raw.id));
  EXPECT_EQ(steel.code, "100114201");
}

// The undo of an import reaches only the user's receipts (or those without a creator)
// in projects the user may still change.
TEST_P(MaterialDocTest, RangeDeleteSkipsWhatTheUserMayNotChange) {
  db_->Exec(
      ctx_,
      "INSERT INTO projects (id, org_id, code, name, status) VALUES (7, 1, 'P-7', '甲', 'draft'), "
      "(8, 1, 'P-8', '乙', 'accepted'), (9, 1, 'P-9', '丙', 'draft')");
  db_->Exec(ctx_,
            "INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES "
            "(3, 7, ?), (3, 8, ?), (3, 9, ?)",
            {true, true, false});
  MaterialDoc own = Effective("receipt", {Line("M1", "钢板", 1)});
  MaterialDoc other = Make("receipt", {});
  db_->Exec(ctx_, "UPDATE material_docs SET creator_user_id = 4 WHERE id = ?", {other.id});
  Make("receipt", {}, 8);
  MaterialDoc no_creator = Make("receipt", {}, 9);
  db_->Exec(ctx_, "UPDATE material_docs SET creator_user_id = NULL WHERE id = ?", {no_creator.id});
  Make("issue", {}, 7);
  DeleteReceiveResult r =
      crud_->DeleteReceiveDocsByDateRange(ctx_, 1, 3, "2024-04-01", "2024-04-30");
  EXPECT_EQ(r.deleted_count, 1);
  EXPECT_EQ(r.skipped_count, 3);
  EXPECT_FALSE(orm::From<MaterialDoc>(ctx_, *db_).Where("id = ?", own.id).Exists());
  EXPECT_EQ(orm::From<MaterialDocItem>(ctx_, *db_).Count(), 0);
  for (const auto& [start, end, want] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"2024-05-01", "2024-04-30", "开始日期不能晚于结束日期"},
           {"2024-02-30", "2024-04-30", "开始日期格式不正确"},
           {"2024-04-01", "2024/04/30", "结束日期格式不正确"},
           {"", "2024-04-30", "请选择要删除的时间阶段"}}) {
    EXPECT_EQ(Refusal([&] { crud_->DeleteReceiveDocsByDateRange(ctx_, 1, 3, start, end); }), want);
  }
  EXPECT_EQ(Refusal([&] { crud_->DeleteReceiveDocsByDateRange(ctx_, std::nullopt, 3, "a", "b"); }),
            "缺少组织信息");
}

TEST(ReceiptImportDates, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"45292", "2024-01-01"},        {"2024/1/5", "2024-01-05"}, {"2024.01.05", "2024-01-05"},
      {" 2024-01-05 ", "2024-01-05"}, {"45,292", "2024-01-01"},   {"45292.75", "2024-01-01"},
      {"2024-02-30", "2024-02-30"},   {"下周一", "下周一"},       {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeDate(in), want) << in;
}

// Headers are found by their aliases after trimming, the later of two equal headers
// wins; blank rows are ignored, rows without a description or quantity skipped.
TEST(ReceiptWorkbook, HeadersAndRows) {
  if (!ucbase::testing::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  ucbase::testing::TempDir dir;
  ReceiveWorkbook book = parseReceiveMaterialWorkbook(ucbase::testing::OpenpyxlWorkbook(
      dir, {{"凭证号", "记账日期", "订单", " 物料描述 ", "数量", "数量", "单价"},
            {"V-9", "2024.1.5", "SO-1", "钢板", "1", "2,000", "1.5"},
            {"<none>", "<none>", "<none>", "<none>", "<none>", "<none>", "<none>"},
            {"V-9", "2024.1.5", "SO-1", "", "", "3", ""},
            {"V-9", "2024.1.5", "SO-1", "钢板", "", "0", ""}}));
  ASSERT_EQ(book.rows.size(), 1u);
  EXPECT_EQ(book.skipped, 2);
  const auto& r = book.rows[0];
  EXPECT_EQ(r.RowNo, 2);
  EXPECT_EQ(r.VoucherNo, "V-9");
  EXPECT_EQ(r.OrderNumber, "SO-1");
  EXPECT_EQ(r.Qty, 2000);
  EXPECT_EQ(r.Price, D("1.5"));
  EXPECT_FALSE(r.AmountFromFile);
  EXPECT_EQ(Refusal([&] {
              parseReceiveMaterialWorkbook(ucbase::testing::OpenpyxlWorkbook(dir, {{"单据号"}}));
            }),
            "表头缺少[日期(过账日期)]、[物料描述(物料名称)]、[总计数量(数量)]、[CO对象名称或订单号]"
            "列：第一行须包含凭证编号(或单据号)/日期(或过账日期)/物料描述(或物料名称)/总计数量(或"
            "数量)，以及 CO对象名称与订单号二选一");
}

TEST(StockKey, CodeFirstThenName) {
  EXPECT_EQ(stockKey(" M1 ", "钢板"), "M1");
  EXPECT_EQ(stockKey("  ", " 钢板 "), "钢板");
  EXPECT_EQ(stockKey("", ""), "");
  EXPECT_EQ(materialDocBizType(" issue "), "material_doc_issue");
  EXPECT_EQ(materialDocBizType("anything"), "material_doc_receipt");
}

INSTANTIATE_TEST_SUITE_P(Backends, MaterialDocTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::materialdoccrud

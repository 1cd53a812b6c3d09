/*
 * Exercises the document service end to end against a migrated database, once per backend,
 * checking both returned models and what a later read finds. Each database test starts from a
 * fixture with one user and one product of the same organisation, builds a DocInput from Input or
 * Complete, and changes only the fields it is about. Refusals are compared by their exact message,
 * so the texts and the order of the checks are part of what is pinned down. The last test covers
 * the list encoding alone and needs no database.
 */
#include "internal/usecase/inspectiondoccrud/inspectiondoccrud.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/database/testing.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::inspectiondoccrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using model::InspectionDoc;
using model::InspectionDocItem;

// Input and the fixture's product share this organisation; kOrg + 1 serves as the foreign one.
constexpr uint64_t kOrg = 7;

class InspectionDocCrudTest : public MigratedTest {
 protected:
  // The base class must run first, because db_ and ctx_ come from it. When it skips, crud_ stays
  // null, which is harmless as gtest then leaves out the test body.
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    crud_ = std::make_unique<InspectionDocCrud>(*db_);
    model::User u;
    u.account = "tester";
    u.name = "检测员";
    orm::Create(ctx_, *db_, u);
    user_ = u.id;
    product_ = Material("CP-01", kOrg);
  }

  // The organisation is a parameter so that a test can also make a product the document may not
  // use.
  uint64_t Material(std::string code, std::optional<uint64_t> org) {
    model::Material m;
    m.org_id = org;
    m.code = code;
    m.name = "产品" + code;
    orm::Create(ctx_, *db_, m);
    return m.id;
  }

  // The least a draft is created with here: no product, lists or rows. The blanks around the date
  // are deliberate, as a test expects it stored without them.
  DocInput Input() {
    DocInput in;
    in.org_id = kOrg;
    in.project_id = 3;
    in.creator_user_id = user_;
    in.template_key = "inspection_doc_v1";
    in.doc_date = " 2024-05-01 ";
    return in;
  }
  // A document that passes the completeness check.
  DocInput Complete() {
    DocInput in = Input();
    in.product_material_id = product_;
    in.product_model = "XH-1";
    in.sample_qty = 3;
    in.materials = {"30CrMo"};
    in.exec_standards = {"GB/T 18248"};
    in.items = {{0, "拉伸试验", "GB/T 228.1", "qualified"}};
    return in;
  }

  // Counts across all projects, so a document left behind by a refused create would show up
  // wherever it landed.
  size_t Docs() { return orm::From<InspectionDoc>(ctx_, *db_).Count(); }

  std::unique_ptr<InspectionDocCrud> crud_;
  uint64_t user_ = 0;
  uint64_t product_ = 0;
};

TEST_P(InspectionDocCrudTest, CreateNormalisesAndNumbers) {
  DocInput in = Complete();
  // Four values become two: blanks are trimmed, the second 30CrMo and the empty text go, and the
  // order of the options puts 30CrMo before 6061 Al.
  in.materials = {" 6061 Al", "30CrMo ", "30CrMo", ""};
  in.exec_standards = {"ISO 11439", " Q/HLNB 103"};
  in.exec_standards_extra = {"", " 企标 A "};
  // The half-width brackets must come back full-width, as the option is spelled. The seq values 9
  // and 4 are ignored in favour of positions 1 and 2, and the wholly blank second row is still
  // kept.
  in.items = {{9, " 底(端)部解剖 ", " GB/T 226 ", " qualified "}, {4, "", "", ""}};
  InspectionDoc doc = crud_->CreateInspectionDoc(ctx_, in);
  const int year = ucbase::CurrentYear();
  EXPECT_EQ(doc.code, "JC-" + std::to_string(year) + "-01");
  EXPECT_EQ(doc.status, "draft");
  EXPECT_EQ(doc.doc_date, "2024-05-01");
  EXPECT_EQ(doc.product_code, "CP-01");
  EXPECT_EQ(doc.creator, "检测员");
  EXPECT_EQ(doc.template_key, "inspection_doc_v1");
  EXPECT_EQ(doc.materials, R"(["30CrMo","6061 Al"])");
  // An almost empty draft takes a number too, the next one after the complete document's 01.
  EXPECT_EQ(crud_->CreateInspectionDoc(ctx_, Input()).code, "JC-" + std::to_string(year) + "-02");

  InspectionDocDetail d = crud_->FindInspectionDoc(ctx_, doc.id);
  EXPECT_EQ(d.materials, (std::vector<std::string>{"30CrMo", "6061 Al"}));
  EXPECT_EQ(d.exec_standards, (std::vector<std::string>{"Q/HLNB 103", "ISO 11439"}));
  EXPECT_EQ(d.exec_standards_extra, (std::vector<std::string>{"", "企标 A"}));
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].seq, 1);
  EXPECT_EQ(d.items[0].test_item, "底（端）部解剖");
  EXPECT_EQ(d.items[0].test_standard, "GB/T 226");
  EXPECT_EQ(d.items[0].conclusion, "qualified");
  EXPECT_EQ(d.items[1].seq, 2);

  // A draft without anything still saves; its detail has empty lists, never null.
  InspectionDoc bare = crud_->CreateInspectionDoc(ctx_, Input());
  json::Writer w;
  WriteJSON(w, crud_->FindInspectionDoc(ctx_, bare.id));
  const std::string text = w.Take();
  for (const char* part : {R"("items":[])", R"("materials":[])", R"("exec_standards":[])",
                           R"("exec_standards_extra":[])"}) {
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  // A bare document stores '' in its list columns, so writing the raw column beside the decoded
  // list would produce exactly this text.
  EXPECT_EQ(text.find(R"("materials":"")"), std::string::npos) << "list columns stay hidden";
}

TEST_P(InspectionDocCrudTest, SavesRefuseOptionsOutsideTheLists) {
  // This product exists but belongs to organisation 8, so the refusal comes from ownership and not
  // from a missing row.
  const uint64_t foreign = Material("CP-X", kOrg + 1);
  struct Case {
    std::function<void(DocInput&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](DocInput& in) {
         in.materials = {"30CrMo", " Q235 "};
       },
       "材质[Q235]不在可选范围内"},
      {[](DocInput& in) { in.exec_standards = {"GB/T 1"}; }, "产品执行标准[GB/T 1]不在可选范围内"},
      {[](DocInput& in) {
         // Three entries are refused although all are blank: the limit of two applies before
         // trailing blanks are dropped.
         in.exec_standards_extra = {"", "", ""};
       },
       "产品执行标准的自由填写项最多 2 个"},
      {[](DocInput& in) {
         // The first row is valid, which shows that the message counts rows from 1 and names the
         // failing one.
         in.items = {{0, "拉伸试验", "", ""}, {0, "焊接试验", "", ""}};
       },
       "第 2 行试验项目[焊接试验]不在可选范围内"},
      {[](DocInput& in) {
         // Conclusions are given as codes such as qualified; the Chinese wording is not accepted
         // in their place.
         in.items = {{0, "拉伸试验", "", "合格"}};
       },
       "第 1 行试验结论[合格]不在可选范围内"},
      {[&](DocInput& in) { in.product_material_id = foreign; },
       "所选产品不存在或不属于当前公司，请重新选择"},
  };
  // Serves as the target of every refused update, so each case runs through both create and
  // update.
  InspectionDoc kept = crud_->CreateInspectionDoc(ctx_, Complete());
  for (const Case& c : cases) {
    DocInput in = Complete();
    c.change(in);
    EXPECT_EQ(Refusal([&] { crud_->CreateInspectionDoc(ctx_, in); }), c.message);
    EXPECT_EQ(Refusal([&] { crud_->UpdateInspectionDoc(ctx_, kept.id, in); }), c.message);
  }
  // Only the kept document may remain, and its materials must be those from before the refused
  // updates.
  EXPECT_EQ(Docs(), 1u);
  EXPECT_EQ(crud_->FindInspectionDoc(ctx_, kept.id).materials,
            (std::vector<std::string>{"30CrMo"}));

  // A filled first free standard keeps one entry; trailing blanks go.
  DocInput in = Complete();
  in.exec_standards_extra = {" 企标 ", ""};
  crud_->UpdateInspectionDoc(ctx_, kept.id, in);
  EXPECT_EQ(crud_->FindInspectionDoc(ctx_, kept.id).exec_standards_extra,
            (std::vector<std::string>{"企标"}));
}

TEST_P(InspectionDocCrudTest, EffectNamesTheFirstGap) {
  InspectionDoc doc = crud_->CreateInspectionDoc(ctx_, Input());
  // Each step fills the gap the previous effect named.
  struct Step {
    std::function<void(DocInput&)> fill;
    std::string message;
  };
  // The steps build on one another, so their order mirrors the order of the checks. The message
  // about execution standards comes twice on purpose: a free standard alone does not fill that
  // gap, only one from the options does.
  const std::vector<Step> steps = {
      {[](DocInput&) {}, "请先选择产品（取自本项目研发预估）"},
      {[&](DocInput& in) { in.product_material_id = product_; }, "产品型号不能为空"},
      {[](DocInput& in) { in.product_model = " XH-1 "; }, "抽样数量必须大于 0"},
      {[](DocInput& in) { in.sample_qty = 2; }, "请至少选择一项材质"},
      {[](DocInput& in) { in.materials = {"34CrMo4"}; }, "请至少选择一项产品执行标准"},
      {[](DocInput& in) { in.exec_standards_extra = {"企标"}; }, "请至少选择一项产品执行标准"},
      {[](DocInput& in) { in.exec_standards = {"EN 12257"}; }, "请至少填写一行试验明细"},
      {[](DocInput& in) {
         in.items = {{0, "", "", ""}};
       },
       "第 1 行试验项目未填写"},
      {[](DocInput& in) {
         in.items = {{0, "气瓶解剖查找漏点", "", ""}};
       },
       "第 1 行试验结论未填写"},
      {[](DocInput& in) {
         // Both rows lack a test standard, yet only row 2 is named: the first row's test item may
         // go without one, while 弯曲试验 may not.
         in.items = {{0, "气瓶解剖查找漏点", "", "unqualified"}, {0, "弯曲试验", "", "qualified"}};
       },
       "第 2 行试验标准未填写"},
  };
  DocInput in = Input();
  for (const Step& s : steps) {
    s.fill(in);
    // Every update succeeds although the document is incomplete, since gaps stop only the effect
    // and not the saving of a draft.
    crud_->UpdateInspectionDoc(ctx_, doc.id, in);
    EXPECT_EQ(Refusal([&] { crud_->EffectInspectionDoc(ctx_, doc.id); }), s.message);
  }
  in.items[1].test_standard = "GB/T 232";
  crud_->UpdateInspectionDoc(ctx_, doc.id, in);
  EXPECT_EQ(crud_->EffectInspectionDoc(ctx_, doc.id).status, "effective");
}

TEST_P(InspectionDocCrudTest, StatesGuardEveryChange) {
  InspectionDoc doc = crud_->CreateInspectionDoc(ctx_, Complete());
  // Saves a snapshot for the same document each time, so the calls below differ only in the URL
  // and in the state they meet.
  auto snapshot = [&](std::string url) {
    return crud_->SaveInspectionDocSnapshot(ctx_, doc.id, {std::move(url)});
  };
  EXPECT_EQ(Refusal([&] { crud_->UneffectInspectionDoc(ctx_, doc.id); }), "检测单已是草稿状态");
  EXPECT_EQ(Refusal([&] { snapshot("/uploads/a.png"); }), "检测单未生效，不能保存底图");

  crud_->EffectInspectionDoc(ctx_, doc.id);
  EXPECT_EQ(Refusal([&] { crud_->EffectInspectionDoc(ctx_, doc.id); }), "检测单已生效");
  EXPECT_EQ(Refusal([&] { crud_->UpdateInspectionDoc(ctx_, doc.id, Complete()); }),
            "已生效检测单不能修改");
  EXPECT_EQ(Refusal([&] { crud_->DeleteInspectionDoc(ctx_, doc.id); }), "已生效检测单不能修改");
  // An effective document still accepts snapshots: the URL is trimmed, and a second one replaces
  // the first.
  EXPECT_EQ(snapshot(" /uploads/a.png ").snapshot_url, "/uploads/a.png");
  EXPECT_EQ(snapshot("/uploads/b.png").snapshot_url, "/uploads/b.png");

  // Going back to draft clears the snapshot, and the next effect must not bring the old one back.
  InspectionDoc draft = crud_->UneffectInspectionDoc(ctx_, doc.id);
  EXPECT_EQ(draft.status, "draft");
  EXPECT_EQ(draft.snapshot_url, "");
  EXPECT_EQ(crud_->EffectInspectionDoc(ctx_, doc.id).snapshot_url, "");
  // The document has to be a draft again, otherwise the next effect would be refused as already
  // effective before reaching the product check.
  crud_->UneffectInspectionDoc(ctx_, doc.id);

  // The product vanishing later blocks the effect; the stored copy of its code stays.
  orm::From<model::Material>(ctx_, *db_).Where("id = ?", product_).Delete();
  EXPECT_EQ(Refusal([&] { crud_->EffectInspectionDoc(ctx_, doc.id); }),
            "所选产品已不存在或不属于当前公司，请重新选择");
  EXPECT_EQ(crud_->FindInspectionDoc(ctx_, doc.id).doc.product_code, "CP-01");

  EXPECT_EQ(crud_->CreatorUserID(ctx_, doc.id), std::optional<uint64_t>(user_));
  crud_->DeleteInspectionDoc(ctx_, doc.id);
  EXPECT_EQ(Docs(), 0u);
  // Deleting the document must take its rows along, or they would stay behind without an owner.
  EXPECT_EQ(orm::From<InspectionDocItem>(ctx_, *db_).Count(), 0);
  for (auto op :
       std::vector<std::function<void()>>{[&] { crud_->FindInspectionDoc(ctx_, doc.id); },
                                          [&] { crud_->DeleteInspectionDoc(ctx_, doc.id); },
                                          [&] { crud_->UneffectInspectionDoc(ctx_, doc.id); },
                                          [&] { crud_->CreatorUserID(ctx_, doc.id); }}) {
    // Each operation on the deleted id must report the missing record, whatever state the document
    // had before.
    EXPECT_EQ(Refusal(op), "record not found");
  }
}

TEST_P(InspectionDocCrudTest, ListIsTheProjectsNewestFirst) {
  InspectionDoc a = crud_->CreateInspectionDoc(ctx_, Input());
  InspectionDoc b = crud_->CreateInspectionDoc(ctx_, Input());
  DocInput other = Input();
  // A third document in project 4 proves the filter: the list for project 3 must still hold two.
  other.project_id = 4;
  crud_->CreateInspectionDoc(ctx_, other);
  std::vector<InspectionDoc> rows = crud_->FindInspectionDocs(ctx_, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, b.id);
  EXPECT_EQ(rows[1].id, a.id);
}

TEST(InspectionDocLists, DecodeRefusesWhatIsNoListOfTexts) {
  EXPECT_TRUE(decodeStrings("  ").empty());
  // An empty text inside a list is a real entry and survives, unlike blank input, which means no
  // list at all.
  EXPECT_EQ(decodeStrings(R"(["a",""])"), (std::vector<std::string>{"a", ""}));
  for (const char* bad : {"[1]", "{}", "[\"a\""}) {
    EXPECT_NE(Refusal([&] { decodeStrings(bad); }), "") << bad;
  }
  // No entries are stored as '' and not as [], matching the blank text that decodes to an empty
  // list.
  EXPECT_EQ(encodeStrings({}), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, InspectionDocCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::inspectiondoccrud

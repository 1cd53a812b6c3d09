/*
 * Checks the template library at two levels. Plain tests cover the embedded files, the file check,
 * the text cuts and the category table without a database. The LibraryTest cases run once per
 * configured database backend, each on emptied tables with two companies, the second mostly there
 * to show that calls for one company do not reach the other. They go through UseCase and then read
 * the tables directly where the reply alone would not prove what was stored.
 */
#include "internal/usecase/documenttemplateconfigcrud/documenttemplateconfigcrud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/model/identity.hpp"
#include "platform/orm/migrate.hpp"
#include "platform/orm/orm_test_util.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::documenttemplateconfigcrud {
namespace {

namespace ot = orm::testing;
using model::DocumentTemplate;
using model::OrgDocumentTemplate;

const std::string kApplicationKey = "立项管理/立项报告/项目立项书.docx";
// This key lies in the folder "立项管理" while its category "项目变更" belongs to "实施管理", so it shows
// which of the two decides the group.
const std::string kChangeKey = "立项管理/项目变更/研发项目变更申请表.docx";

// The kind of the error `f` throws; null when it throws none.
const ErrorKind* KindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    // The refusals are told apart by the address of the shared constant, so callers compare the
    // result with a pointer such as &kErrOrgNotFound.
    for (const ErrorKind* k : {&kErrOrgNotFound, &kErrTemplateNotFound, &kErrCategoryNotFound,
                               &kErrInvalidTemplateFile, &kErrBuiltinTemplateUndeletable}) {
      if (errors::Is(e, *k)) return k;
    }
    // An Error of another kind is reported here with its text; the null returned afterwards then
    // fails the caller's comparison as well.
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
  return nullptr;
}

// A byte string that passes as a .docx file: the zip signature and `n` bytes in all.
std::string Docx(size_t n, char fill = 'x') {
  std::string s("PK\x03\x04", 4);
  // Never shorter than the signature: Docx(4) is the signature alone. The rest is filler, which is
  // enough because the file check reads only the length and the first four bytes.
  s.resize(std::max<size_t>(n, 4), fill);
  return s;
}

TEST(BuiltinTemplatesTest, SevenEmbeddedFilesInKeyOrder) {
  const auto& all = BuiltinTemplates();
  ASSERT_EQ(all.size(), 7u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(IsValidTemplateFile(all[i].data)) << all[i].key;
    // A strict comparison, so it rules out repeated keys as well as a wrong order.
    if (i > 0) { EXPECT_LT(all[i - 1].key, all[i].key); }
  }
  const BuiltinTemplate* change = FindBuiltin(kChangeKey);
  ASSERT_NE(change, nullptr);
  // The built-in list keeps the folder as the group; the move to "实施管理" happens when the row is
  // seeded.
  EXPECT_EQ(change->group, "立项管理");
  EXPECT_EQ(change->category, "项目变更");
  EXPECT_EQ(change->name, "研发项目变更申请表");
  EXPECT_TRUE(IsValidTemplateFile(BlankDocx()));
}

// Covers both sides of each limit: 4 bytes pass and 3 do not, 20971520 pass and one more does not.
// "PK" followed by 5 and 6 opens an archive with no entries, which is refused although it is a zip
// file.
TEST(TemplateFileTest, SizeAndSignature) {
  struct Case {
    std::string data;
    bool valid;
  } cases[] = {
      {Docx(4), true},
      {std::string("PK\x03", 3), false},
      {Docx(kMaxTemplateBytes), true},
      {Docx(kMaxTemplateBytes + 1), false},
      {std::string("PK\x05\x06 empty zip"), false},
      {"%PDF-1.7", false},
      {"", false},
  };
  // Prints the length on failure, as the data itself may be 20 MiB.
  for (const auto& c : cases) EXPECT_EQ(IsValidTemplateFile(c.data), c.valid) << c.data.size();
}

TEST(NormaliseTest, NamesAndRemarksAreCutByCharacters) {
  const std::string eighty_one = std::string(80, 'a') + "b";
  std::string han;
  for (int i = 0; i < 81; ++i) han += "报";
  EXPECT_EQ(normalizeTemplateName("  报告  "), "报告");
  // The ideographic space counts as blank, so nothing is left and the default name steps in.
  EXPECT_EQ(normalizeTemplateName(" \u3000 "), "未命名模板");
  EXPECT_EQ(normalizeTemplateName(eighty_one), std::string(80, 'a'));
  // Each "报" takes three bytes, so 81 of them are 243 bytes and the cut leaves 240. A cut at 80
  // bytes would end inside the 27th character.
  EXPECT_EQ(normalizeTemplateName(han), han.substr(0, 80 * 3));
  std::string long_remark;
  for (int i = 0; i < 300; ++i) long_remark += "注";
  // Of 300 characters 255 remain, which is 765 bytes.
  EXPECT_EQ(normalizeRemark(long_remark), long_remark.substr(0, 255 * 3));
  EXPECT_EQ(normalizeRemark("  x "), "x");
}

TEST(CategoryTest, ThirteenInStageOrderAndTrimmedLookup) {
  const auto& all = Categories();
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all.front().key, "立项报告");
  EXPECT_EQ(all.back().key, "验收其他文件");
  // The last entry has a key that differs from its label, unlike the first.
  EXPECT_EQ(all.back().label, "其他文件");
  ASSERT_TRUE(FindCategory(" 项目变更 "));
  EXPECT_EQ(FindCategory("项目变更")->group, "实施管理");
  // The beginning of a key is not a match.
  EXPECT_FALSE(FindCategory("立项"));
}

class LibraryTest : public ::testing::TestWithParam<ot::Backend> {
 protected:
  void SetUp() override {
    db_ = ot::OpenEmpty(GetParam(),
                        {"document_templates", "org_document_templates", "organizations"});
    // A backend that is not configured skips its tests instead of failing them.
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
    orm::AutoMigrate(ctx_, *db_,
                     {&model::Organization::Schema(), &OrgDocumentTemplate::Schema(),
                      &DocumentTemplate::Schema()});
    org_ = NewOrg("ORG-2025-01");
    // A second company, used to show that reads and writes stay within the first.
    other_ = NewOrg("ORG-2025-02");
    uc_ = std::make_unique<UseCase>(*db_);
  }

  uint64_t NewOrg(std::string code) {
    model::Organization o;
    o.code = std::move(code);
    o.name = "公司" + o.code;
    orm::Create(ctx_, *db_, o);
    return o.id;
  }

  std::vector<DocumentTemplate> Rows(uint64_t org) {
    // Ordered by id, so back() is the row created last; several tests rely on that.
    return orm::From<DocumentTemplate>(ctx_, *db_).Where("org_id = ?", org).Order("id").Find();
  }
  const Template* ByKey(const std::vector<Template>& lib, const std::string& key) {
    for (const auto& t : lib) {
      if (t.key == key) return &t;
    }
    return nullptr;
  }
  Template UploadOne(std::string category, std::string name, std::string data = Docx(64)) {
    UploadInput in;
    in.Category = std::move(category);
    in.Name = std::move(name);
    in.Data = std::move(data);
    // A fixed user id, which the upload test looks for in created_by.
    in.UserID = 7;
    return uc_->Upload(ctx_, org_, in);
  }

  Ctx ctx_;
  // Declared before uc_, which refers to it: members are destroyed in reverse order, so the use
  // case goes first.
  ot::TestDatabase db_;
  uint64_t org_ = 0;
  uint64_t other_ = 0;
  std::unique_ptr<UseCase> uc_;
};

TEST_P(LibraryTest, FirstReadSeedsTheBuiltinsOnceFiledByTheCategoryTable) {
  // Company 0 gets an empty list and no seeding.
  EXPECT_TRUE(uc_->Library(ctx_, 0).empty());
  std::vector<Template> lib = uc_->Library(ctx_, org_);
  ASSERT_EQ(lib.size(), 7u);
  // The second read must find the seeded rows and add none.
  EXPECT_EQ(uc_->Library(ctx_, org_).size(), 7u);
  EXPECT_EQ(Rows(org_).size(), 7u);
  EXPECT_TRUE(Rows(other_).empty());  // only the company that was read
  for (size_t i = 1; i < lib.size(); ++i) {
    // Compares the three leading sort fields in the same order as Library does. Equal neighbours
    // are allowed.
    EXPECT_LE(std::tie(lib[i - 1].group, lib[i - 1].category, lib[i - 1].name),
              std::tie(lib[i].group, lib[i].category, lib[i].name));
  }
  for (const auto& t : lib) {
    EXPECT_EQ(t.source, "builtin");
    EXPECT_FALSE(t.overridden);
    EXPECT_EQ(t.size_bytes, static_cast<int64_t>(FindBuiltin(t.key)->data.size()));
  }
  const Template* change = ByKey(lib, kChangeKey);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->group, "实施管理");
  for (const auto& r : Rows(org_)) {
    // Checks the column itself, because the reply derives the group again and would look right
    // even with a wrong value stored.
    if (r.template_key == kChangeKey) { EXPECT_EQ(r.group_name, "实施管理"); }
    EXPECT_FALSE(r.created_by);
  }
  EXPECT_TRUE(uc_->EnabledKeys(ctx_, org_).empty());
}

TEST_P(LibraryTest, ReplaceMakesTheGivenKeysTheEnabledSet) {
  std::vector<Template> lib = uc_->Library(ctx_, org_);
  const std::string stage = "实施管理/阶段性小结/阶段性研发小结报告.docx";
  // Three entries make two rows: the first loses its leading blank and then equals the last.
  uc_->Replace(ctx_, org_, 3, {" " + kApplicationKey, stage, kApplicationKey});
  EXPECT_EQ(uc_->EnabledKeys(ctx_, org_), (std::set<std::string>{kApplicationKey, stage}));
  std::vector<Template> enabled = uc_->EnabledTemplates(ctx_, org_, " 立项报告 ");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].key, kApplicationKey);
  EXPECT_EQ(uc_->EnabledTemplates(ctx_, org_, "").size(), 2u);
  // The other company's library is seeded by this call, yet nothing in it is enabled.
  EXPECT_TRUE(uc_->EnabledTemplates(ctx_, other_, "").empty());
  for (const auto& r : orm::From<OrgDocumentTemplate>(ctx_, *db_).Find()) {
    EXPECT_EQ(r.created_by, std::optional<uint64_t>(3));
  }

  // Refusals change nothing; an empty list disables everything.
  EXPECT_EQ(KindOf([&] { uc_->Replace(ctx_, org_, 3, {stage, "  "}); }), &kErrTemplateNotFound);
  EXPECT_EQ(KindOf([&] { uc_->Replace(ctx_, 0, 3, {}); }), &kErrOrgNotFound);
  // An id that was never given out, as only two companies exist.
  EXPECT_EQ(KindOf([&] { uc_->Replace(ctx_, other_ + 50, 3, {}); }), &kErrOrgNotFound);
  // The refused list began with a valid key, so the unchanged count shows that nothing was written
  // before the blank one was found.
  EXPECT_EQ(uc_->EnabledKeys(ctx_, org_).size(), 2u);
  uc_->Replace(ctx_, org_, 0, {});
  EXPECT_TRUE(uc_->EnabledKeys(ctx_, org_).empty());
}

TEST_P(LibraryTest, UploadStoresTheFileAndItsRefusalsStoreNothing) {
  const std::string data = Docx(1000, '\0');  // zero bytes must survive the round trip
  // The category is given with blanks around it and must still be found; the blank name becomes
  // the default one.
  Template t = UploadOne(" 验收其他文件 ", "  ", data);
  EXPECT_EQ(t.name, "未命名模板");
  EXPECT_EQ(t.group, "项目验收");
  EXPECT_EQ(t.category, "验收其他文件");
  EXPECT_EQ(t.source, "uploaded");
  EXPECT_EQ(t.size_bytes, 1000);
  EXPECT_EQ(t.key.rfind("uploaded:", 0), 0u);
  // Nine characters of prefix and the 36 of a UUID in text form.
  EXPECT_EQ(t.key.size(), 9u + 36u);
  auto [name, bytes] = uc_->File(ctx_, org_, t.id);
  EXPECT_EQ(name, "未命名模板.docx");
  EXPECT_EQ(bytes, data);
  EXPECT_EQ(uc_->ReadTemplate(ctx_, org_, t.key), data);
  EXPECT_EQ(Rows(org_).back().created_by, std::optional<uint64_t>(7));

  // Each case breaks one rule and passes the checks that Upload makes before it, so the expected
  // refusal is the first one reached.
  struct Case {
    uint64_t org;
    std::string category;
    std::string data;
    const ErrorKind* want;
  } cases[] = {
      {0, "立项报告", Docx(10), &kErrOrgNotFound},
      {other_ + 50, "立项报告", Docx(10), &kErrOrgNotFound},
      {org_, "立项", Docx(10), &kErrCategoryNotFound},
      {org_, "立项报告", "not a zip", &kErrInvalidTemplateFile},
      {org_, "立项报告", Docx(kMaxTemplateBytes + 1), &kErrInvalidTemplateFile},
  };
  // Counted before the refused uploads, so that a row left behind by one of them would show.
  const size_t before = Rows(org_).size();
  for (const auto& c : cases) {
    UploadInput in;
    in.Category = c.category;
    in.Name = "x";
    in.Data = c.data;
    EXPECT_EQ(KindOf([&] { uc_->Upload(ctx_, c.org, in); }), c.want) << c.category;
  }
  EXPECT_EQ(Rows(org_).size(), before);
}

TEST_P(LibraryTest, LibraryOrderPutsBuiltinsFirstAmongEqualNames) {
  uc_->Library(ctx_, org_);
  // Same group, category and name as a built-in, so only the source can decide which of the two
  // comes first.
  Template same = UploadOne("立项报告", "项目立项书");
  Template first = UploadOne("会议纪要", "A 纪要");
  std::vector<Template> lib = uc_->Library(ctx_, org_);
  // Seven built-ins and the two uploads.
  ASSERT_EQ(lib.size(), 9u);
  size_t builtin_at = 0, upload_at = 0, minutes_at = 0;
  for (size_t i = 0; i < lib.size(); ++i) {
    if (lib[i].key == kApplicationKey) builtin_at = i;
    if (lib[i].id == same.id) upload_at = i;
    if (lib[i].id == first.id) minutes_at = i;
  }
  EXPECT_EQ(upload_at, builtin_at + 1);
  EXPECT_LT(minutes_at, builtin_at);  // "会议纪要" sorts before "立项报告" byte by byte
}

TEST_P(LibraryTest, ReplacedBuiltinKeepsItsFileThroughStartUp) {
  std::vector<Template> lib = uc_->Library(ctx_, org_);
  const Template* app = ByKey(lib, kApplicationKey);
  const Template* change = ByKey(lib, kChangeKey);
  ASSERT_TRUE(app && change);
  // The lengths 321 and 50 and the fill letters differ, so the company's file and the stale copy
  // cannot be taken for each other.
  const std::string mine = Docx(321, 'm');
  Template replaced = uc_->ReplaceFile(ctx_, org_, app->id, mine);
  EXPECT_TRUE(replaced.overridden);
  EXPECT_EQ(replaced.size_bytes, 321);

  // A stale copy in a row that was never replaced, and drifted names and groups.
  orm::From<DocumentTemplate>(ctx_, *db_)
      .Where("id = ?", change->id)
      .Updates({{"content", sql::Blob{Docx(50, 's')}},
                {"name", std::string("旧名")},
                {"group_name", std::string("立项管理")},
                {"size_bytes", int64_t{50}}});
  // The replaced row is renamed as well, to show that a refresh leaves its name alone.
  orm::From<DocumentTemplate>(ctx_, *db_)
      .Where("id = ?", app->id)
      .Updates({{"name", std::string("我的立项书")}});
  // Until start-up has run, the stored copy is served in preference to the embedded file.
  EXPECT_EQ(uc_->ReadTemplate(ctx_, org_, kChangeKey), Docx(50, 's'));

  EnsureBuiltinTemplates(ctx_, *db_);
  // The replaced row keeps its bytes because the clearing and the refresh both pass over
  // overridden rows.
  EXPECT_EQ(uc_->ReadTemplate(ctx_, org_, kApplicationKey), mine);
  // With the stale copy cleared, the read falls back to the embedded file.
  EXPECT_EQ(uc_->ReadTemplate(ctx_, org_, kChangeKey), std::string(FindBuiltin(kChangeKey)->data));
  lib = uc_->Library(ctx_, org_);
  EXPECT_EQ(ByKey(lib, kApplicationKey)->name, "我的立项书");
  EXPECT_EQ(ByKey(lib, kApplicationKey)->size_bytes, 321);
  EXPECT_EQ(ByKey(lib, kChangeKey)->name, "研发项目变更申请表");
  // The drifted size of 50 is back to the length of the embedded file.
  EXPECT_EQ(ByKey(lib, kChangeKey)->size_bytes,
            static_cast<int64_t>(FindBuiltin(kChangeKey)->data.size()));
  for (const auto& r : Rows(org_)) {
    if (r.template_key == kChangeKey) { EXPECT_EQ(r.group_name, "实施管理"); }
  }
  // Start-up seeded the other company too.
  EXPECT_EQ(Rows(other_).size(), 7u);

  EXPECT_EQ(KindOf([&] { uc_->ReplaceFile(ctx_, other_, app->id, mine); }), &kErrTemplateNotFound);
  // The id does not exist either, so the answer shows that the file is checked before the row is
  // looked up.
  EXPECT_EQ(KindOf([&] { uc_->ReplaceFile(ctx_, org_, 999999, "bad"); }), &kErrInvalidTemplateFile);
}

TEST_P(LibraryTest, DeleteRemovesUploadsWithTheirEnablementButNeverBuiltins) {
  std::vector<Template> lib = uc_->Library(ctx_, org_);
  Template up = UploadOne("项目成果", "成果模板");
  // One upload and one built-in are enabled, so the delete below must take away exactly one of the
  // two keys.
  uc_->Replace(ctx_, org_, 1, {up.key, kApplicationKey});
  EXPECT_EQ(KindOf([&] { uc_->Delete(ctx_, org_, ByKey(lib, kApplicationKey)->id); }),
            &kErrBuiltinTemplateUndeletable);
  // To the other company the template does not exist; the refusal is not a separate one for
  // foreign rows.
  EXPECT_EQ(KindOf([&] { uc_->Delete(ctx_, other_, up.id); }), &kErrTemplateNotFound);
  Template gone = uc_->Delete(ctx_, org_, up.id);
  EXPECT_EQ(gone.name, "成果模板");
  EXPECT_EQ(uc_->EnabledKeys(ctx_, org_), (std::set<std::string>{kApplicationKey}));
  EXPECT_EQ(Rows(org_).size(), 7u);
  // The row is gone, so the second delete is refused as not found.
  EXPECT_EQ(KindOf([&] { uc_->Delete(ctx_, org_, up.id); }), &kErrTemplateNotFound);
}

TEST_P(LibraryTest, ReadTemplateAndFile) {
  // The blank document needs no company; a built-in is found before any library read.
  EXPECT_EQ(uc_->ReadTemplate(ctx_, 0, "  "), std::string(BlankDocx()));
  // Only the blank document is given out without a company; a named template needs one.
  EXPECT_EQ(KindOf([&] { uc_->ReadTemplate(ctx_, 0, kApplicationKey); }), &kErrTemplateNotFound);
  EXPECT_EQ(uc_->ReadTemplate(ctx_, org_, " " + kApplicationKey),
            std::string(FindBuiltin(kApplicationKey)->data));
  // The company has its built-ins by now, so this key is still missing after the seeding and the
  // second lookup.
  EXPECT_EQ(KindOf([&] { uc_->ReadTemplate(ctx_, org_, "立项管理/立项报告/无.docx"); }),
            &kErrTemplateNotFound);

  Template upper = UploadOne("其他文件", "会议.DOCX");
  // The ending is recognised in capitals and the name is kept as uploaded, without a second
  // ".docx".
  EXPECT_EQ(uc_->File(ctx_, org_, upper.id).first, "会议.DOCX");
  std::vector<Template> lib = uc_->Library(ctx_, org_);
  auto [name, bytes] = uc_->File(ctx_, org_, ByKey(lib, kApplicationKey)->id);
  EXPECT_EQ(name, "项目立项书.docx");
  EXPECT_EQ(bytes, std::string(FindBuiltin(kApplicationKey)->data));
  EXPECT_EQ(KindOf([&] { uc_->File(ctx_, other_, upper.id); }), &kErrTemplateNotFound);

  Template noted = uc_->UpdateRemark(ctx_, org_, upper.id, "  会议用  ");
  EXPECT_EQ(noted.remark, "会议用");
  // The upload was made after the read that seeded the built-ins, so it is the last row.
  EXPECT_EQ(Rows(org_).back().remark, "会议用");
  // An empty remark is accepted and clears the old one.
  EXPECT_EQ(uc_->UpdateRemark(ctx_, org_, upper.id, "").remark, "");
  EXPECT_EQ(KindOf([&] { uc_->UpdateRemark(ctx_, other_, upper.id, "x"); }), &kErrTemplateNotFound);
}

// The threads race between looking for the rows and inserting them, so several may try to create
// the same key. Six callers must still leave seven rows, and none may see an error.
TEST_P(LibraryTest, ConcurrentFirstReadsSeedOnce) {
  if (GetParam().driver == "sqlite") GTEST_SKIP() << "one connection serialises everything";
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // An exception that left the thread function would end the whole test program, so it is
      // turned into a failure here.
      try {
        // Each caller must see all seven, including those whose inserts lost, because the library
        // is queried after the seeding.
        EXPECT_EQ(uc_->Library(Ctx{}, org_).size(), 7u);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after every thread has been joined, so no insert can still be under way.
  EXPECT_EQ(Rows(org_).size(), 7u);
}

// Runs every LibraryTest case once per backend and puts the backend's name into the test name.
INSTANTIATE_TEST_SUITE_P(Backends, LibraryTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::documenttemplateconfigcrud

/*
 * Checks the text rules for names and addresses, the removal of files on disk, and the attachment
 * rows in a database. The file test works in a temporary directory through InUploads, because
 * kUploadsDir is relative to the working directory. The row tests are parameterised and run once
 * for each backend that Backends() lists. They seed rows that differ in organisation, owner type
 * or owner, so that a filter missing one of these conditions shows up as a wrong result.
 */
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/database/testing.hpp"
#include "internal/model/attachment.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::attachmentcrud {
namespace {

namespace fs = std::filesystem;
using database::testing::MigratedTest;
using model::Attachment;

// Runs the test in a fresh working directory with an uploads folder.
class InUploads {
 public:
  // Remembers the old directory before changing it. The working directory belongs to the whole
  // process, so tests using this class must not run side by side in one process.
  InUploads() : old_(fs::current_path()) {
    // mkdtemp writes the final name over the X characters, so it needs a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tamrel-uploads-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
    fs::create_directories(kUploadsDir);
  }
  ~InUploads() {
    // Goes back first, so that the process is not left standing in a deleted directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the file is complete when Put
  // returns.
  void Put(const std::string& name) { std::ofstream(std::string(kUploadsDir) + "/" + name) << "x"; }
  bool Has(const std::string& name) const {
    return fs::exists(std::string(kUploadsDir) + "/" + name);
  }
  fs::path dir() const { return dir_; }

 private:
  fs::path old_, dir_;
};

TEST(StoredFileNameTest, LastElementOnly) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the NUL in the first case; a plain C string would end at
  // "a.txt" and test something else.
  const std::pair<std::string, std::string> cases[] = {
      {"/uploads/a.txt\0.pdf"s, ""},
      {"/uploads/a\x01.pdf", ""},
      {"/uploads/a\n.pdf", ""},
      {"/uploads/a\x7f.pdf", ""},
      {" /uploads/a.pdf ", "a.pdf"},
      {"a\\b\\c.png", "c.png"},
      {"/uploads/../x/../b", "b"},
      {"/uploads/..", ""},
      {"/uploads/.", ""},
      {"/", ""},
      {"", ""},
      {"  ", ""},
      {"plain", "plain"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(StoredFileName(url), want) << url;
}

TEST(RemoveFilesTest, TriesEveryFileAndReportsTheFirstFailure) {
  InUploads up;
  up.Put("b.pdf");
  up.Put("c.pdf");
  // An empty list must simply return.
  RemoveFiles({});
  // Nothing outside the folder is reachable: the parent's file stays.
  std::ofstream(up.dir() / "data" / "outside.txt") << "x";
  // "../outside.txt" is cut to "outside.txt" and looked for inside the uploads folder, where it is
  // missing and so counts as removed. The real file one level up must survive.
  RemoveFiles({"", " ", "/uploads/..", "../outside.txt", "/uploads/missing.pdf"});
  EXPECT_TRUE(fs::exists(up.dir() / "data" / "outside.txt"));
  // An address with a NUL names no stored file, not the one named by its part before it.
  up.Put("a.txt");
  // The length is given because the constructor would otherwise stop at the NUL: 14 characters
  // before it, the NUL itself and 4 for ".pdf" make 19.
  RemoveFiles({std::string("/uploads/a.txt\0.pdf", 19)});
  EXPECT_TRUE(up.Has("a.txt"));

  // A name that cannot be unlinked (a folder) fails; the files after it still go.
  fs::create_directory(std::string(kUploadsDir) + "/locked");
  // A try block rather than EXPECT_THROW, because the message is checked too. Each good file
  // stands after a failing folder, so stopping at the first error would leave both files behind.
  try {
    RemoveFiles({"/uploads/locked", "/uploads/b.pdf", "/uploads/locked", "/uploads/c.pdf"});
    FAIL() << "no error";
  } catch (const Error& e) {
    // rfind from position 0 compares only the start; the cause after it is system text that can
    // differ between platforms.
    EXPECT_EQ(std::string(e.what()).rfind("remove attachment file ./data/uploads/locked: ", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(up.Has("b.pdf"));
  EXPECT_FALSE(up.Has("c.pdf"));
}

TEST(BindableDocumentFileTypeTest, TheAddressDecidesAndABlankOneFallsBackToTheName) {
  // The columns are name, address and expected type. "/up.loads/b" has its dot in a folder name,
  // and "a.png" with "/uploads/b" shows that an address without a type does not fall back to the
  // name.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"x", "/uploads/A.PDF?x=1", "pdf"},
      {"a.png", "  ", "png"},
      {"a.png", "/uploads/b", ""},
      {"scan.tiff", "", ""},
      {"", "/up.loads/b", ""},
      {"", "/uploads/b.jpeg#p2", "jpeg"},
      {"", "C:\\x\\y.SVG", "svg"},
      {"", "/uploads/b.docx", ""},
  };
  for (const auto& [name, url, want] : cases) {
    EXPECT_EQ(BindableDocumentFileType(name, url), want) << name << " " << url;
  }
}

TEST(UploadNameTest, ExtensionsOfLettersAndDigitsOnly) {
  // The UUID takes 36 characters, so substr(36) is just the extension.
  EXPECT_EQ(UploadName("pdf").substr(36), ".pdf");
  EXPECT_EQ(UploadName(".PDF").substr(36), ".PDF");
  // The letters a to q are 17, one over the limit of 16. For every entry the whole extension is
  // dropped, not shortened or cleaned up.
  for (const char* bad : {"", ".", ".p f", ".pdf/x", ".\x07", ".abcdefghijklmnopq", ".报告"}) {
    EXPECT_EQ(UploadName(bad).size(), 36u) << bad;
  }
  // Same extension, so the difference has to come from the random part.
  EXPECT_NE(UploadName(".pdf"), UploadName(".pdf"));
  EXPECT_EQ(UploadExtension("报告.PDF"), ".PDF");
  EXPECT_EQ(UploadExtension("a.b/c"), "");
  EXPECT_EQ(UploadExtension("README"), "");
}

class DeleteByOwnerTest : public MigratedTest {
 protected:
  // Sets just the columns that the delete filters on or returns; the other fields keep their
  // defaults.
  void Add(uint64_t org, const std::string& type, uint64_t owner, const std::string& url) {
    Attachment a;
    a.org_id = org;
    a.owner_type = type;
    a.owner_id = owner;
    a.file_url = url;
    orm::Create(ctx_, *db_, a);
  }
};

TEST_P(DeleteByOwnerTest, DeletesTheOwnersRowsOfTheOrganisationOnly) {
  // Four of the seven rows belong to material owners 5 and 6 in organisation 1. The last three
  // each differ from them in one respect: organisation, type or owner id.
  Add(1, "material", 5, "/uploads/a.pdf");
  Add(1, "material", 5, " ");
  Add(1, "material", 6, "/uploads/b.pdf");
  Add(1, "material", 6, "/uploads/a.pdf");  // the same file twice
  Add(2, "material", 5, "/uploads/other-org.pdf");
  Add(1, "equipment", 5, "/uploads/other-type.pdf");
  Add(1, "material", 7, "/uploads/kept.pdf");

  std::vector<std::string> urls;
  db_->Transaction(ctx_, [&](sql::Tx& tx) {
    // Comes first on purpose: if an empty id list deleted anything, the checks after it would find
    // rows missing.
    EXPECT_TRUE(DeleteByOwnerTx(ctx_, tx, "material", {}, 1).empty());
    // Deletes four rows but returns three addresses, since the blank one is left out and the
    // repeated one is kept twice.
    urls = DeleteByOwnerTx(ctx_, tx, "material", {5, 6}, 1);
  });
  // DeleteByOwnerTx asks for no particular order, so the result is sorted before comparing.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"/uploads/a.pdf", "/uploads/a.pdf", "/uploads/b.pdf"}));
  std::vector<std::string> left =
      orm::From<Attachment>(ctx_, *db_).Order("id asc").Pluck<std::string>("file_url");
  EXPECT_EQ(left, (std::vector<std::string>{"/uploads/other-org.pdf", "/uploads/other-type.pdf",
                                            "/uploads/kept.pdf"}));

  // Inside a transaction that rolls back, the rows come back.
  EXPECT_THROW(db_->Transaction(ctx_,
                                [&](sql::Tx& tx) {
                                  DeleteByOwnerTx(ctx_, tx, "material", {7}, 1);
                                  // Thrown after the delete has run, so that there is something to
                                  // roll back.
                                  throw Error("owner delete failed");
                                }),
               Error);
  // The three rows left by the first part; without the rollback, owner 7's row would be gone and
  // the count 2.
  EXPECT_EQ(orm::From<Attachment>(ctx_, *db_).Count(), 3);
}

TEST_P(DeleteByOwnerTest, OwnersRowsAndTheUseCase) {
  AttachmentCrud uc(*db_);
  model::User u;
  u.code = "USR-T-1";
  u.account = "up";
  u.name = "上传人";
  orm::Create(ctx_, *db_, u);
  model::Member m;
  m.org_id = 1;
  m.code = "MBR-T-1";
  orm::Create(ctx_, *db_, m);
  EXPECT_TRUE(uc.OwnerExists(ctx_, "member", m.id, 1));
  EXPECT_FALSE(uc.OwnerExists(ctx_, "member", m.id, 2));
  // The same id under another type is looked up in aggregate_reports, where this test has put no
  // row.
  EXPECT_FALSE(uc.OwnerExists(ctx_, "report", m.id, 1));
  // A type outside the table throws instead of answering false.
  EXPECT_THROW(uc.OwnerExists(ctx_, "project", m.id, 1), Error);

  // The values follow the field order of CreateInput, from organisation to creator, so reordering
  // that struct changes what they mean here.
  Attachment a = uc.Create(ctx_, {1, "member", m.id, "a.pdf", "/uploads/a.pdf", 3, u.id});
  EXPECT_EQ(a.creator, "上传人");
  EXPECT_EQ(a.creator_user_id, u.id);
  Attachment b = uc.Create(ctx_, {1, "member", m.id, "b.pdf", "/uploads/b.pdf", 4, 0});
  EXPECT_EQ(b.creator, "");
  EXPECT_FALSE(b.creator_user_id.has_value());
  std::vector<uint64_t> ids;
  for (const auto& x : uc.ListByOwner(ctx_, "member", m.id, 1)) ids.push_back(x.id);
  // Both rows may get the same creation time; the id then keeps a before b.
  EXPECT_EQ(ids, (std::vector<uint64_t>{a.id, b.id}));
  EXPECT_TRUE(uc.ListByOwner(ctx_, "member", m.id, 2).empty());
  EXPECT_TRUE(ListByOwners(ctx_, *db_, "member", {}, 1).empty());

  EXPECT_EQ(uc.FindAttachment(ctx_, a.id, 1).name, "a.pdf");
  // Another organisation gets the not-found message, not a hint that the row exists.
  EXPECT_EQ(database::testing::Refusal([&] { uc.FindAttachment(ctx_, a.id, 2); }), "附件不存在");
  uc.DeleteAttachment(ctx_, a.id, 1);
  EXPECT_EQ(database::testing::Refusal([&] { uc.DeleteAttachment(ctx_, a.id, 1); }), "附件不存在");
  // LocalPath only builds text, so no such file has to exist.
  EXPECT_EQ(LocalPath(" /x/y/b.pdf "), "./data/uploads/b.pdf");
  EXPECT_EQ(database::testing::Refusal([] { LocalPath("/uploads/.."); }), "附件不存在");
}

// The last argument names each run after its backend, so a failure shows which database it came
// from.
INSTANTIATE_TEST_SUITE_P(Backends, DeleteByOwnerTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::attachmentcrud

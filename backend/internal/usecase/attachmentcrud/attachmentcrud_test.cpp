#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/database/testing.hpp"
#include "internal/model/attachment.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::attachmentcrud {
namespace {

namespace fs = std::filesystem;
using database::testing::MigratedTest;
using model::Attachment;

// Runs the test in a fresh working directory with an uploads folder.
class InUploads {
 public:
  InUploads() : old_(fs::current_path()) {
    char tmpl[] = "/tmp/tamrel-uploads-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
    fs::create_directories(kUploadsDir);
  }
  ~InUploads() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void Put(const std::string& name) { std::ofstream(std::string(kUploadsDir) + "/" + name) << "x"; }
  bool Has(const std::string& name) const {
    return fs::exists(std::string(kUploadsDir) + "/" + name);
  }
  fs::path dir() const { return dir_; }

 private:
  fs::path old_, dir_;
};

TEST(StoredFileNameTest, LastElementOnly) {
  const std::pair<const char*, const char*> cases[] = {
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
  RemoveFiles({});
  // Nothing outside the folder is reachable: the parent's file stays.
  std::ofstream(up.dir() / "data" / "outside.txt") << "x";
  RemoveFiles({"", " ", "/uploads/..", "../outside.txt", "/uploads/missing.pdf"});
  EXPECT_TRUE(fs::exists(up.dir() / "data" / "outside.txt"));

  // A name that cannot be unlinked (a folder) fails; the files after it still go.
  fs::create_directory(std::string(kUploadsDir) + "/locked");
  try {
    RemoveFiles({"/uploads/locked", "/uploads/b.pdf", "/uploads/locked", "/uploads/c.pdf"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("remove attachment file ./data/uploads/locked: ", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(up.Has("b.pdf"));
  EXPECT_FALSE(up.Has("c.pdf"));
}

class DeleteByOwnerTest : public MigratedTest {
 protected:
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
  Add(1, "material", 5, "/uploads/a.pdf");
  Add(1, "material", 5, " ");
  Add(1, "material", 6, "/uploads/b.pdf");
  Add(1, "material", 6, "/uploads/a.pdf");  // the same file twice
  Add(2, "material", 5, "/uploads/other-org.pdf");
  Add(1, "equipment", 5, "/uploads/other-type.pdf");
  Add(1, "material", 7, "/uploads/kept.pdf");

  std::vector<std::string> urls;
  db_->Transaction(ctx_, [&](sql::Tx& tx) {
    EXPECT_TRUE(DeleteByOwnerTx(ctx_, tx, "material", {}, 1).empty());
    urls = DeleteByOwnerTx(ctx_, tx, "material", {5, 6}, 1);
  });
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
                                  throw Error("owner delete failed");
                                }),
               Error);
  EXPECT_EQ(orm::From<Attachment>(ctx_, *db_).Count(), 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeleteByOwnerTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::attachmentcrud

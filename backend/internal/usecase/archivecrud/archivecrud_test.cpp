#include "internal/usecase/archivecrud/archivecrud.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/database/testing.hpp"
#include "internal/model/archive.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::archivecrud {
namespace {

namespace fs = std::filesystem;
using database::testing::MigratedTest;

TEST(ArchiveFileNameTest, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {" /uploads/abc.pdf?v=2 ", "abc.pdf"},
      {"/uploads/a.png#top", "a.png"},
      {"C:a.pdf", "a.pdf"},
      {"C:\\docs\\b.PDF", "b.PDF"},
      {"/uploads/", ""},
      {"/uploads/.", ""},
      {"?x=1", ""},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(archiveFileName(url), want) << url;
}

class RemoveUnarchivedTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    old_ = fs::current_path();
    char tmpl[] = "/tmp/tamrel-archive-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
    fs::create_directories(attachmentcrud::kUploadsDir);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      fs::current_path(old_);
      fs::remove_all(dir_);
    }
    MigratedTest::TearDown();
  }
  void Put(const std::string& name) {
    std::ofstream(std::string(attachmentcrud::kUploadsDir) + "/" + name) << "x";
  }
  bool Has(const std::string& name) {
    return fs::exists(std::string(attachmentcrud::kUploadsDir) + "/" + name);
  }
  void Bind(const std::string& url) {
    model::ArchiveDocument d;
    d.archive_id = 1;
    d.file_url = url;
    orm::Create(ctx_, *db_, d);
  }
  fs::path old_, dir_;
};

TEST_P(RemoveUnarchivedTest, KeepsFilesThatAnArchiveDocumentNames) {
  for (const char* n : {"kept.pdf", "gone.pdf", "x_1.png", "case.PDF", "a%b.pdf"}) Put(n);
  Bind("/uploads/kept.pdf?v=2");
  Bind("/uploads/CASE.pdf");  // the same file in other letter case
  Bind("/uploads/xx_1.png");  // contains the name, but names another file
  Bind("/uploads/a%bc.pdf");  // a wildcard in the name matches only itself
  RemoveUnarchivedFiles(ctx_, *db_,
                        {"/uploads/kept.pdf", "/uploads/gone.pdf", "/uploads/x_1.png",
                         "/uploads/case.PDF", "/uploads/a%b.pdf", " ", "/uploads/gone.pdf"});
  EXPECT_TRUE(Has("kept.pdf"));
  EXPECT_TRUE(Has("case.PDF"));
  EXPECT_FALSE(Has("gone.pdf"));
  EXPECT_FALSE(Has("x_1.png"));
  EXPECT_FALSE(Has("a%b.pdf"));
  RemoveUnarchivedFiles(ctx_, *db_, {});
  RemoveUnarchivedFiles(ctx_, *db_, {" ", ""});
}

TEST_P(RemoveUnarchivedTest, AsksInBatchesOfTwoHundredNames) {
  std::vector<std::string> urls;
  for (int i = 0; i < 450; ++i) urls.push_back("/uploads/f" + std::to_string(i) + ".pdf");
  urls.push_back("/uploads/f0.pdf");  // a repeated name is asked once
  Bind("/uploads/f449.pdf");
  int statements = 0;
  db_->SetStatementHook([&](const Ctx&, auto, const auto&, const Error*) { ++statements; });
  auto left = filterUnreferenced(ctx_, *db_, urls, {"archive_documents", "attachments"});
  db_->SetStatementHook(nullptr);
  EXPECT_EQ(statements, 6);      // three batches per table
  EXPECT_EQ(left.size(), 450u);  // all but f449
  EXPECT_EQ(left.back(), "/uploads/f0.pdf");
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoveUnarchivedTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::archivecrud

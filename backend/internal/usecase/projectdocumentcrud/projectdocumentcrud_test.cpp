/*
 * Exercises the document rules against a migrated database, once per backend: creation as a draft,
 * listing, overwriting, the draft and final transitions, and the lock that puts saves and
 * finalisations in order. The tests make their documents through the fixture's upload helper, call
 * the crud object and judge the returned record, a fresh read or the refusal text. An empty
 * refusal text stands for a call that passed.
 */
#include "internal/usecase/projectdocumentcrud/projectdocumentcrud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "internal/database/testing.hpp"
#include "internal/model/identity.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectdocumentcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using model::ProjectDocument;

class ProjectDocumentCrudTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base set-up returns only from that function, so this one has to stop
    // itself before it uses the database.
    if (IsSkipped()) return;
    crud_ = std::make_unique<ProjectDocumentCrud>(*db_);
    model::User u;
    u.account = "writer";
    u.name = "张三";
    // The insert fills in the id on the object passed, so the id can be read only after it.
    orm::Create(ctx_, *db_, u);
    user_ = u.id;
  }

  // Registers an upload draft through the crud. Creator is left empty, so the record takes the
  // fixture user's name; OssKey is left empty too, so a test that needs a key binds one
  // afterwards.
  ProjectDocument Upload(uint64_t project, std::string category, std::string name) {
    DocInput in;
    in.Category = std::move(category);
    // Copied, not moved, because the code takes the same text on the next line.
    in.Name = name;
    in.Code = name;
    in.CreateMode = kModeUpload;
    in.FileURL = "/uploads/f.docx";
    in.Size = "1.0 KB";
    return crud_->CreateProjectDocument(ctx_, project, user_, in);
  }

  std::unique_ptr<ProjectDocumentCrud> crud_;
  // Stays 0, which the crud takes as "no user", until SetUp has inserted the user.
  uint64_t user_ = 0;
};

TEST_P(ProjectDocumentCrudTest, CreateStartsAsDraftAndNamesTheCreator) {
  ProjectDocument d = Upload(5, "会议纪要", "纪要.docx");
  EXPECT_EQ(d.status, kStatusDraft);
  EXPECT_EQ(d.creator, "张三");
  EXPECT_EQ(d.oss_key, "");

  // A creator given by the client wins; an unknown user or none leaves it empty.
  DocInput in;
  in.Creator = "李四";
  EXPECT_EQ(crud_->CreateProjectDocument(ctx_, 5, user_, in).creator, "李四");
  EXPECT_EQ(crud_->CreateProjectDocument(ctx_, 5, 0, DocInput{}).creator, "");
  // The fixture's user was inserted last, so an id 100 higher has no row.
  EXPECT_EQ(crud_->CreateProjectDocument(ctx_, 5, user_ + 100, DocInput{}).creator, "");
  EXPECT_EQ(crud_->UserName(ctx_, 0), "");
}

TEST_P(ProjectDocumentCrudTest, ListFiltersByProjectAndExactCategoryNewestFirst) {
  ProjectDocument a = Upload(5, "会议纪要", "a");
  // The pauses set the creation times apart, so the newest-first order does not hinge on records
  // made in the same clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ProjectDocument b = Upload(5, "立项报告", "b");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ProjectDocument c = Upload(5, "会议纪要", "c");
  Upload(6, "会议纪要", "other project");

  auto ids = [](const std::vector<ProjectDocument>& docs) {
    std::vector<uint64_t> out;
    for (const auto& d : docs) out.push_back(d.id);
    return out;
  };
  // An empty category lifts the category filter but not the project filter: the document of
  // project 6 stays out although it shares its category with a and c.
  EXPECT_EQ(ids(crud_->FindProjectDocuments(ctx_, 5, "")), (std::vector{c.id, b.id, a.id}));
  EXPECT_EQ(ids(crud_->FindProjectDocuments(ctx_, 5, "会议纪要")), (std::vector{c.id, a.id}));
  // The leading space is not trimmed, so the exact match finds nothing.
  EXPECT_TRUE(crud_->FindProjectDocuments(ctx_, 5, " 会议纪要").empty());
  EXPECT_TRUE(crud_->FindProjectDocuments(ctx_, 5, "项目成果").empty());
  EXPECT_TRUE(crud_->FindProjectDocuments(ctx_, 99, "").empty());
}

TEST_P(ProjectDocumentCrudTest, UpdateOverwritesFieldsButKeepsKeyStatusAndCreator) {
  ProjectDocument d = Upload(5, "会议纪要", "a.docx");
  // Bound before the update, so that a key which survives can be told from one that was empty all
  // along.
  crud_->BindOssKey(ctx_, d.id, "ws/a-1.docx");

  DocInput in;
  in.Category = "查新报告";
  in.Name = "b.docx";
  in.OssKey = "client/key.docx";  // never taken from an update
  ProjectDocument got = crud_->UpdateProjectDocument(ctx_, d.id, in);
  EXPECT_EQ(got.category, "查新报告");
  EXPECT_EQ(got.name, "b.docx");
  EXPECT_EQ(got.code, "");  // omitted fields are blanked
  EXPECT_EQ(got.file_url, "");
  EXPECT_EQ(got.size, "");
  EXPECT_EQ(got.creator, "张三");
  EXPECT_EQ(got.oss_key, "ws/a-1.docx");
  EXPECT_EQ(got.status, kStatusDraft);
  // Read again, because the returned record could be right while the stored row is not.
  ProjectDocument stored = crud_->FindProjectDocument(ctx_, d.id);
  EXPECT_EQ(stored.name, "b.docx");
  EXPECT_EQ(stored.oss_key, "ws/a-1.docx");

  in.Creator = "王五";
  EXPECT_EQ(crud_->UpdateProjectDocument(ctx_, d.id, in).creator, "王五");
  // Only the fact of a refusal is checked here, not its text; the id has no row.
  EXPECT_NE(Refusal([&] { crud_->UpdateProjectDocument(ctx_, d.id + 50, in); }), "");
}

// Each operation on a draft and on a final document: the refusal text, or "" when it
// passes; the status afterwards.
TEST_P(ProjectDocumentCrudTest, StatusRules) {
  struct Case {
    const char* op;
    bool final;
    const char* refusal;
    const char* status_after;  // null: deleted
  };
  const Case cases[] = {
      {"update", false, "", kStatusDraft},
      {"update", true, "文件已截稿，不能再修改", kStatusFinal},
      {"delete", false, "", nullptr},
      {"delete", true, "文件已截稿，不能删除", kStatusFinal},
      {"finalize", false, "", kStatusFinal},
      {"finalize", true, "文件已截稿，不能重复截稿", kStatusFinal},
      {"unfinalize", false, "文件未截稿，无需撤回", kStatusDraft},
      {"unfinalize", true, "", kStatusDraft},
  };
  // A new document per case keeps the deletion or status change of one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.final ? " final" : " draft"));
    ProjectDocument d = Upload(5, "会议纪要", "x");
    // Done outside Refusal, so an error while preparing the final document fails the test and
    // cannot pass for the refusal under test.
    if (c.final) crud_->Finalize(ctx_, d.id);
    std::string op = c.op;
    std::string refusal = Refusal([&] {
      if (op == "update") crud_->UpdateProjectDocument(ctx_, d.id, DocInput{});
      if (op == "delete") crud_->DeleteProjectDocument(ctx_, d.id);
      if (op == "finalize") crud_->Finalize(ctx_, d.id);
      if (op == "unfinalize") crud_->Unfinalize(ctx_, d.id);
    });
    EXPECT_EQ(refusal, c.refusal);
    // Read through the query layer, because the crud's own lookup throws for an absent row, and
    // absence is the wanted outcome of a permitted deletion.
    auto row = orm::From<ProjectDocument>(ctx_, *db_).Where("id = ?", d.id).FirstOptional();
    if (c.status_after == nullptr) {
      EXPECT_FALSE(row.has_value());
    } else {
      // ASSERT ends the test here, before an empty optional would be dereferenced.
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->status, c.status_after);
    }
  }
  // A status other than the two is no final document: revert refuses it too.
  ProjectDocument odd = Upload(5, "会议纪要", "odd");
  // Written straight to the table, since the crud's input has no status field.
  orm::From<ProjectDocument>(ctx_, *db_).Where("id = ?", odd.id).Updates({{"status", "archived"}});
  EXPECT_EQ(Refusal([&] { crud_->Unfinalize(ctx_, odd.id); }), "文件未截稿，无需撤回");
}

// The gateway's save of a stored copy and the finalisation of its document run one after
// the other: the finalisation waits for a save under way, and a later save is refused.
TEST_P(ProjectDocumentCrudTest, SavesOfTheStoredCopyEndAtTheFinalisation) {
  ProjectDocument d = Upload(5, "会议纪要", "a.docx");
  crud_->BindOssKey(ctx_, d.id, "acme/a.docx");
  int writes = 0;
  crud_->WriteUnlessFinal(ctx_, "acme/unbound.docx", [&] { ++writes; });
  EXPECT_EQ(writes, 1);

  // The promise tells the main thread that the save is inside its callback, where it holds the
  // lock; the flag turns true only at the end of that callback.
  std::promise<void> writing;
  std::atomic<bool> written{false};
  std::thread save([&] {
    crud_->WriteUnlessFinal(ctx_, "acme/a.docx", [&] {
      writing.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      written = true;
    });
  });
  // Without this wait the finalisation could come first. The save would then be refused, and an
  // exception leaving a std::thread ends the whole process.
  writing.get_future().wait();
  crud_->Finalize(ctx_, d.id);
  // Checked before the join, which would make the flag true in either case. A finalisation that
  // did not wait would return within the 300 ms pause and find it false.
  EXPECT_TRUE(written);
  save.join();
  EXPECT_EQ(Refusal([&] { crud_->WriteUnlessFinal(ctx_, "acme/a.docx", [&] { ++writes; }); }),
            "文件已截稿，不能再修改");
  // Still the 1 of the unbound key: the threaded save does not count, and the refused one never
  // ran its callback.
  EXPECT_EQ(writes, 1);
  crud_->Unfinalize(ctx_, d.id);
  crud_->WriteUnlessFinal(ctx_, "acme/a.docx", [&] { ++writes; });
  // After the revert the key can be written again, so the count goes from 1 to 2.
  EXPECT_EQ(writes, 2);
}

TEST_P(ProjectDocumentCrudTest, TouchRefreshesOnlyTheTime) {
  ProjectDocument d = Upload(5, "会议纪要", "a");
  // Without a pause both times could be stored as the same value, and the strict comparison below
  // would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  crud_->TouchUpdatedAt(ctx_, d.id);
  ProjectDocument after = crud_->FindProjectDocument(ctx_, d.id);
  EXPECT_GT(after.updated_at, d.updated_at);
  EXPECT_EQ(after.name, d.name);
  EXPECT_EQ(after.status, d.status);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectDocumentCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::projectdocumentcrud

/*
 * Checks file-name parsing on its own, then archive binding and stored-file clean-up against a
 * migrated database on each configured back end. One fixture moves the process into a temporary
 * directory so that uploads are real files; a second builds on it with the use case object and
 * helpers that insert rows. Tests seed rows, call the code, then compare returned values, stored
 * rows or the files left on disk. Archive numbers are expected to start at 1 and row counts are
 * absolute, so a test needs a database without archives at its start.
 */
#include "internal/usecase/archivecrud/archivecrud.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/database/testing.hpp"
#include "internal/model/archive.hpp"
#include "internal/model/attachment.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_document.hpp"
#include "internal/model/report.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::archivecrud {
namespace {

namespace fs = std::filesystem;
using database::testing::MigratedTest;

TEST(ArchiveFileNameTest, Cases) {
  // "C:a.pdf" has no separator, so only dropping the drive name yields "a.pdf"; "?x=1" is cut down
  // to nothing before a path element is sought.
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

// Real files plus archive document rows. The current directory belongs to the whole process, so
// tests of this fixture cannot share a process with others running at the same time.
class RemoveUnarchivedTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it is tested here. Returning
    // early leaves dir_ empty, which tells TearDown that there is no directory to restore.
    if (IsSkipped()) return;
    old_ = fs::current_path();
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/tamrel-archive-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
    // Created after the move, so that a relative uploads path lands inside the temporary
    // directory.
    fs::create_directories(attachmentcrud::kUploadsDir);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // Step out before deleting: a process left in a removed directory would make the next SetUp
      // fail when it asks for the current path.
      fs::current_path(old_);
      fs::remove_all(dir_);
    }
    MigratedTest::TearDown();
  }
  // Writes one byte and no row. The temporary stream closes at the end of the statement, so the
  // file is complete on return.
  void Put(const std::string& name) {
    std::ofstream(std::string(attachmentcrud::kUploadsDir) + "/" + name) << "x";
  }
  bool Has(const std::string& name) {
    return fs::exists(std::string(attachmentcrud::kUploadsDir) + "/" + name);
  }
  // Inserts only the document row: neither an archive nor a file is created, as the clean-up looks
  // at addresses alone.
  void Bind(const std::string& url) {
    model::ArchiveDocument d;
    d.archive_id = 1;
    d.file_url = url;
    orm::Create(ctx_, *db_, d);
  }
  fs::path old_, dir_;
};

TEST_P(RemoveUnarchivedTest, KeepsFilesThatAnArchiveDocumentNames) {
  // "_" and "%" are LIKE wildcards, so "x_1.png" and "a%b.pdf" show that a candidate found by the
  // query still has to match by its whole name.
  for (const char* n : {"kept.pdf", "gone.pdf", "x_1.png", "case.PDF", "a%b.pdf"}) Put(n);
  Bind("/uploads/kept.pdf?v=2");
  Bind("/uploads/CASE.pdf");  // the same file in other letter case
  Bind("/uploads/xx_1.png");  // contains the name, but names another file
  Bind("/uploads/a%bc.pdf");  // a wildcard in the name matches only itself
  // The blank address names no file, and the repeated "gone.pdf" may already be removed when its
  // second turn comes; neither may raise an error.
  RemoveUnarchivedFiles(ctx_, *db_,
                        {"/uploads/kept.pdf", "/uploads/gone.pdf", "/uploads/x_1.png",
                         "/uploads/case.PDF", "/uploads/a%b.pdf", " ", "/uploads/gone.pdf"});
  EXPECT_TRUE(Has("kept.pdf"));
  EXPECT_TRUE(Has("case.PDF"));
  EXPECT_FALSE(Has("gone.pdf"));
  EXPECT_FALSE(Has("x_1.png"));
  EXPECT_FALSE(Has("a%b.pdf"));
  // With no names at all the call must simply return.
  RemoveUnarchivedFiles(ctx_, *db_, {});
  RemoveUnarchivedFiles(ctx_, *db_, {" ", ""});

  // The file removed is the one checked: the query or fragment of an address is no part
  // of its name, and cannot name another file.
  for (const char* n : {"q.pdf", "other.pdf", "f.pdf"}) Put(n);
  // The order of cutting matters: taking the last path element before dropping the query would
  // turn "mine.pdf?x=/other.pdf" into "other.pdf" and delete the wrong file, and "f.pdf#/x" into
  // "x", leaving f.pdf behind.
  RemoveUnarchivedFiles(
      ctx_, *db_, {"/uploads/q.pdf?v=2", "/uploads/mine.pdf?x=/other.pdf", "/uploads/f.pdf#/x"});
  EXPECT_FALSE(Has("q.pdf"));
  EXPECT_TRUE(Has("other.pdf"));
  EXPECT_FALSE(Has("f.pdf"));
}

TEST_P(RemoveUnarchivedTest, AsksInBatchesOfTwoHundredNames) {
  std::vector<std::string> urls;
  // 450 distinct names make batches of 200, 200 and 50; two tables therefore take 6 statements.
  for (int i = 0; i < 450; ++i) urls.push_back("/uploads/f" + std::to_string(i) + ".pdf");
  urls.push_back("/uploads/f0.pdf");  // a repeated name is asked once
  Bind("/uploads/f449.pdf");
  int statements = 0;
  // The hook holds a reference to the local counter, so it is cleared again before the counter
  // goes out of scope.
  db_->SetStatementHook([&](const Ctx&, auto, const auto&, const Error*) { ++statements; });
  auto left = filterUnreferenced(ctx_, *db_, urls, {"archive_documents", "attachments"});
  db_->SetStatementHook(nullptr);
  EXPECT_EQ(statements, 6);      // three batches per table
  // 451 addresses less f449 leave 450, because the second f0 is kept in the result and stays last.
  EXPECT_EQ(left.size(), 450u);  // all but f449
  EXPECT_EQ(left.back(), "/uploads/f0.pdf");

  // After archives go, eight columns are asked: three batches each.
  statements = 0;
  db_->SetStatementHook([&](const Ctx&, auto, const auto&, const Error*) { ++statements; });
  // None of these files exist on disk; 3 batches times 8 columns give 24, so removing files adds
  // no statement of its own.
  RemoveOrphanFiles(ctx_, *db_, urls);
  db_->SetStatementHook(nullptr);
  EXPECT_EQ(statements, 24);
}

// Binding on one back end: members, reports and project documents of organisation 1
// (and a stranger of organisation 2), their attachments as rows only.
class BindTest : public RemoveUnarchivedTest {
 protected:
  void SetUp() override {
    RemoveUnarchivedTest::SetUp();
    if (IsSkipped()) return;
    // Built here because ArchiveCrud keeps a reference to the database, which is ready only after
    // the base SetUp.
    uc_.emplace(*db_);
  }
  // The counter keeps codes unique within a test. The dates and position matter: they reappear as
  // the archive's year, start, end and owner.
  uint64_t Member(const std::string& name, uint64_t org = 1) {
    model::Member m;
    m.org_id = org;
    m.code = "MBR-T-" + std::to_string(++seq_);
    m.name = name;
    m.hire_date = "2020-02-03";
    m.leave_date = "2024-01-31";
    m.position = "工程师";
    orm::Create(ctx_, *db_, m);
    return m.id;
  }
  // The last character of `no` names the generator, so "RB-01" gives "会计1" and different reports
  // get different people. `no` must not be empty, or substr throws.
  uint64_t Report(const std::string& no, const std::string& period, uint64_t org = 1) {
    model::AggregateReport r;
    r.org_id = org;
    r.report_type = "worktime";
    r.report_no = no;
    r.period_value = period;
    r.generated_by = "会计" + no.substr(no.size() - 1);
    orm::Create(ctx_, *db_, r);
    return r.id;
  }
  // Without a url the counter makes one, so two attachments named "r.pdf" still have distinct
  // addresses. The size of 1536 bytes is what the "1.5 KB" expectation rests on.
  model::Attachment Attach(const std::string& type, uint64_t owner, const std::string& name,
                           const std::string& url = "") {
    model::Attachment a;
    a.org_id = 1;
    a.owner_type = type;
    a.owner_id = owner;
    a.name = name;
    a.file_url = url.empty() ? "/uploads/" + std::to_string(++seq_) + "-" + name : url;
    a.size_bytes = 1536;
    a.creator = "上传人";
    orm::Create(ctx_, *db_, a);
    return a;
  }
  ArchiveInput Input(const std::string& category) {
    ArchiveInput in;
    in.OrgID = 1;
    in.category = category;
    return in;
  }
  // Counts across organisations, so a refused call that still wrote a row anywhere would show.
  int64_t Archives() { return orm::From<model::Archive>(ctx_, *db_).Count(); }
  // Expected codes come from the shared generator: the tests pin the sequence, not the format.
  std::string Code(int n) { return ucbase::GenerateCode("DA", n); }

  std::optional<ArchiveCrud> uc_;
  int seq_ = 0;
};

TEST_P(BindTest, PersonnelArchivesOnePerMemberWithBindableFiles) {
  const uint64_t a = Member("甲"), b = Member("乙"), stranger = Member("外人", 2);
  Attach("member", a, "证书.pdf");
  Attach("member", a, "简历.docx");
  Attach("member", a, "照片.PNG");
  Attach("member", b, "合同.docx");
  ArchiveInput in = Input(" personnel ");
  // The repeated id must not produce a second archive, and 0 is dropped instead of being looked up
  // and refused.
  in.member_ids = {a, a, 0, b};
  PersonnelArchiveResult r = uc_->CreatePersonnelArchives(ctx_, in);
  ASSERT_EQ(r.archives.size(), 1u);
  const model::Archive& arc = r.archives[0];
  EXPECT_EQ(arc.code, Code(1));
  EXPECT_EQ(arc.archive_code, arc.code);
  EXPECT_EQ(arc.category, " personnel ");
  EXPECT_EQ(arc.member_id, a);
  EXPECT_EQ(arc.project_name, "甲");
  EXPECT_EQ(arc.year, "2020");
  EXPECT_EQ(arc.start_time, "2020-02-03");
  EXPECT_EQ(arc.end_time, "2024-01-31");
  EXPECT_EQ(arc.owner, "工程师");
  // Pages count bound files: the PDF and the PNG, without the .docx.
  EXPECT_EQ(arc.pages, 2);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].member_id, b);
  EXPECT_EQ(r.skipped[0].reason, kNothingBindableReason);
  auto docs = uc_->FindArchiveDocuments(ctx_, 1, arc.id);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].name, "证书.pdf");
  EXPECT_EQ(docs[0].category, "研发人员附件");
  // 1536 / 1024 = 1.5. The type below comes from "照片.PNG" in lower case.
  EXPECT_EQ(docs[0].size, "1.5 KB");
  EXPECT_EQ(docs[1].file_type, "png");

  // Nothing bindable, a stranger, no ids: nothing is written.
  in.member_ids = {b};
  // Members without bindable files are reported as skipped, so even an empty outcome is a normal
  // return here, unlike for a project.
  EXPECT_TRUE(uc_->CreatePersonnelArchives(ctx_, in).archives.empty());
  // One stranger refuses the whole call: `a` could be bound, yet the count below stays at 1.
  in.member_ids = {a, stranger};
  EXPECT_EQ(database::testing::Refusal([&] { uc_->CreatePersonnelArchives(ctx_, in); }),
            "record not found");
  in.member_ids = {0};
  EXPECT_EQ(database::testing::Refusal([&] { uc_->CreatePersonnelArchives(ctx_, in); }),
            "请选择研发人员");
  // member_ids is still {0}, so this also shows that the organisation is checked before the
  // selection.
  in.OrgID.reset();
  EXPECT_EQ(database::testing::Refusal([&] { uc_->CreatePersonnelArchives(ctx_, in); }),
            "未找到当前公司，无法装订档案");
  EXPECT_EQ(Archives(), 1);

  // Two members bound in one run number on.
  const uint64_t c = Member("丙");
  Attach("member", c, "c.jpg");
  in = Input("personnel");
  // `a` already has an archive and is bound again; an earlier archive does not block a new one.
  in.member_ids = {c, a};
  r = uc_->CreatePersonnelArchives(ctx_, in);
  ASSERT_EQ(r.archives.size(), 2u);
  EXPECT_EQ(r.archives[0].code, Code(2));
  EXPECT_EQ(r.archives[1].code, Code(3));
}

TEST_P(BindTest, AccountingArchiveMergesTheReports) {
  std::vector<uint64_t> ids;
  for (int i = 1; i <= 4; ++i) {
    ids.push_back(Report("RB-0" + std::to_string(i), "2024-0" + std::to_string(i)));
    Attach("report", ids.back(), "r.pdf");
  }
  const uint64_t bare = Report("RB-09", "2023-01");
  Attach("report", bare, "r.xlsx");
  ArchiveInput in = Input("accounting");
  // Four reports are asked for, but the last has only a spreadsheet, so the counts and joined
  // texts below cover three.
  in.report_ids = {ids[0], ids[1], ids[2], bare};
  AccountingArchiveResult r = uc_->CreateAccountingArchive(ctx_, in);
  ASSERT_EQ(r.archives.size(), 1u);
  EXPECT_EQ(r.archives[0].report_count, 3);
  // Two reports are named, then the total follows; three periods are still listed in full, while
  // the owners shrink to the first and a count.
  EXPECT_EQ(r.archives[0].report_names,
            "项目月度工时统计（RB-01）、项目月度工时统计（RB-02） 等 3 份");
  EXPECT_EQ(r.archives[0].project_name, "会计档案");
  EXPECT_EQ(r.archives[0].start_time, "2024-01、2024-02、2024-03");
  EXPECT_EQ(r.archives[0].owner, "会计1 等 3 人");
  EXPECT_EQ(r.archives[0].year, "2024");
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].report_no, "RB-09");
  EXPECT_EQ(r.skipped[0].name, "项目月度工时统计");
  std::vector<std::string> groups;
  for (const auto& d : uc_->FindArchiveDocuments(ctx_, 1, r.archives[0].id))
    groups.push_back(d.category);
  // Every bound file is called "r.pdf", so the report number as the group is what tells the
  // documents apart.
  EXPECT_EQ(groups, (std::vector<std::string>{"RB-01", "RB-02", "RB-03"}));

  in.report_ids = ids;
  // A fourth period switches from the full list to the first one and a count.
  EXPECT_EQ(uc_->CreateAccountingArchive(ctx_, in).archives[0].start_time, "2024-01 等 4 个期间");
  const uint64_t quarter = Report("RB-05", "2025-Q1");
  Attach("report", quarter, "q.pdf");
  in.report_ids = {quarter, ids[0]};
  // The year is taken from "2025-Q1", so a quarterly period works like a monthly one.
  EXPECT_EQ(uc_->CreateAccountingArchive(ctx_, in).archives[0].year, "2025");
  in.report_ids = {bare};
  EXPECT_TRUE(uc_->CreateAccountingArchive(ctx_, in).archives.empty());
  in.report_ids = {Report("RB-X", "", 2)};
  EXPECT_EQ(database::testing::Refusal([&] { uc_->CreateAccountingArchive(ctx_, in); }),
            "record not found");
  // The three successful bindings; the skipped-only and refused calls left nothing.
  EXPECT_EQ(Archives(), 3);
}

TEST_P(BindTest, ProjectArchiveTakesUploadedFilesOfTheBindableCategories) {
  model::Project p;
  p.org_id = 1;
  p.code = "PRJ-T-1";
  p.name = "归档项目";
  p.budget = orm::Decimal::Parse("12.5");
  p.start_time = "2023-05-01";
  p.owner_id = Member("负责人");
  orm::Create(ctx_, *db_, p);
  struct Doc {
    const char *category, *mode, *name, *url;
  };
  // Only the first two rows are bound. "b" has no extension in its name, so its type comes from
  // the address, "b.JPG" without the query, as "jpg". The others fail by online mode, file type,
  // category or blank address.
  const Doc docs[] = {
      {"立项报告", "上传", "a.pdf", "/uploads/a.pdf"},
      {"验收报告", "上传", "b", "/uploads/b.JPG?x=1"},
      {"立项报告", "在线", "c.pdf", "/uploads/c.pdf"},
      {"其他文件", "上传", "d.docx", "/uploads/d.docx"},
      {"自定义", "上传", "e.pdf", "/uploads/e.pdf"},
      {"会议纪要", "上传", "f.pdf", " "},
  };
  for (const Doc& d : docs) {
    model::ProjectDocument pd;
    pd.project_id = p.id;
    pd.category = d.category;
    pd.create_mode = d.mode;
    pd.name = d.name;
    pd.file_url = d.url;
    orm::Create(ctx_, *db_, pd);
  }
  ArchiveInput in = Input("high-tech");
  in.project_id = p.id;
  model::Archive a = uc_->CreateArchive(ctx_, in);
  EXPECT_EQ(a.pages, 2);
  EXPECT_EQ(a.owner, "负责人");
  EXPECT_EQ(a.year, "2023");
  EXPECT_EQ(a.total_budget.ToString(), "12.5");
  std::vector<std::string> types;
  for (const auto& d : uc_->FindArchiveDocuments(ctx_, 1, a.id)) types.push_back(d.file_type);
  EXPECT_EQ(types, (std::vector<std::string>{"pdf", "jpg"}));

  model::Project online;
  online.org_id = 1;
  online.code = "PRJ-T-2";
  orm::Create(ctx_, *db_, online);
  in.project_id = online.id;
  // This project has no documents at all. Nothing bindable is an error here, because a project
  // archive has no skipped list to report it in.
  EXPECT_EQ(database::testing::Refusal([&] { uc_->CreateArchive(ctx_, in); }), "无可装订档案");
  model::Project foreign;
  foreign.org_id = 2;
  foreign.code = "PRJ-T-3";
  orm::Create(ctx_, *db_, foreign);
  in.project_id = foreign.id;
  EXPECT_EQ(database::testing::Refusal([&] { uc_->CreateArchive(ctx_, in); }), "record not found");
  EXPECT_EQ(Archives(), 1);
}

// An archive copies its project, owner and documents: texts that an earlier build stored
// longer than the archive's columns hold (SQLite and PostgreSQL keep them; MariaDB never
// took them) are kept as far as the columns hold them, and the file's address whole.
TEST_P(BindTest, ProjectTextsStoredTooLongAreArchivedAsFarAsTheyFit) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kMysql) GTEST_SKIP() << "holds no such text";
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "档";
  // The character takes three bytes in UTF-8, so 255 characters are 765 bytes: the limit counts
  // characters, and a cut by bytes would keep only 85.
  const std::string fitted = long_text.substr(0, 255 * 3);
  model::Project p;
  p.org_id = 1;
  p.code = "PRJ-L-1";
  p.owner_id = Member("负责人");
  orm::Create(ctx_, *db_, p);
  model::ProjectDocument pd;
  pd.project_id = p.id;
  pd.category = "立项报告";
  pd.create_mode = "上传";
  pd.name = "a.pdf";
  pd.file_url = "/uploads/a.pdf";
  orm::Create(ctx_, *db_, pd);
  // The rows are created with short texts first and then overlong ones are written by plain SQL.
  db_->Exec(ctx_, "UPDATE projects SET name = ? WHERE id = ?", {long_text, p.id});
  db_->Exec(ctx_, "UPDATE members SET name = ? WHERE id = ?", {long_text, *p.owner_id});
  // Cutting to 255 characters loses the ".pdf" ending, yet the document must still be bound.
  db_->Exec(ctx_, "UPDATE project_documents SET name = ? WHERE id = ?", {long_text + ".pdf", pd.id});
  ArchiveInput in = Input("high-tech");
  in.project_id = p.id;
  const model::Archive a = uc_->CreateArchive(ctx_, in);
  const model::Archive stored = orm::From<model::Archive>(ctx_, *db_).Where("id = ?", a.id).First();
  EXPECT_EQ(stored.project_name, fitted);
  EXPECT_EQ(stored.owner, fitted);
  const auto docs = uc_->FindArchiveDocuments(ctx_, 1, a.id);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, fitted);
  EXPECT_EQ(docs[0].file_url, "/uploads/a.pdf");
}

TEST_P(BindTest, CategoryCounts) {
  struct Row {
    const char *category, *project_code;
    uint64_t project_id, member_id, report_id;
    int report_count;
  };
  // Personnel has 3 archives but 2 subjects: "M1" counts once, and the row without a code counts
  // by its member id. Accounting adds 1 for the single report id 9 and 3 from report_count, giving
  // 4. "other" is outside the listed categories and appears nowhere.
  const Row rows[] = {{"personnel", "M1", 0, 1, 0, 0}, {"personnel", "M1", 0, 1, 0, 0},
                      {"personnel", "", 0, 2, 0, 0},   {"accounting", "", 0, 0, 9, 0},
                      {"accounting", "", 0, 0, 0, 3},  {"high-tech", "", 5, 0, 0, 0},
                      {"other", "X", 0, 0, 0, 7}};
  int n = 0;
  for (const Row& r : rows) {
    model::Archive a;
    a.org_id = 1;
    a.code = Code(++n);
    a.category = r.category;
    a.project_code = r.project_code;
    a.project_id = r.project_id;
    a.member_id = r.member_id;
    a.report_id = r.report_id;
    a.report_count = r.report_count;
    orm::Create(ctx_, *db_, a);
  }
  auto cats = uc_->ListCategories(ctx_, 1);
  std::vector<std::tuple<std::string, int64_t, int64_t, int64_t>> got;
  for (const auto& c : cats)
    got.emplace_back(c.key, c.archive_count, c.project_count, c.report_count);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, int64_t, int64_t, int64_t>>{
                     {"high-tech", 1, 1, 0},
                     {"extra-deduction", 0, 0, 0},
                     {"intellectual-property", 0, 0, 0},
                     {"accounting", 2, 0, 4},
                     {"personnel", 3, 2, 0},
                     {"custom-report", 0, 0, 0}}));
  for (const auto& c : uc_->ListCategories(ctx_, std::nullopt)) EXPECT_EQ(c.archive_count, 0);
  EXPECT_TRUE(uc_->FindArchives(ctx_, std::nullopt, "").empty());
  EXPECT_EQ(uc_->FindArchives(ctx_, 1, "personnel").size(), 3u);
}

TEST_P(BindTest, DeletionRemovesOnlyFilesNothingElseNames) {
  const uint64_t m = Member("甲");
  Put("shared.pdf");
  Put("snap.png");
  model::Attachment att = Attach("member", m, "shared.pdf", "/uploads/shared.pdf");
  Attach("member", m, "snap.png", "/uploads/snap.png");
  ArchiveInput in = Input("personnel");
  in.member_ids = {m};
  const model::Archive first = uc_->CreatePersonnelArchives(ctx_, in).archives.at(0);
  // Both archives bind the same two addresses, so each file has two archive documents referring to
  // it.
  const model::Archive second = uc_->CreatePersonnelArchives(ctx_, in).archives.at(0);
  // Both attachments go (the member was deleted, say); one file is also a snapshot.
  orm::From<model::Attachment>(ctx_, *db_).Where("owner_id = ?", m).Delete();
  model::WorkLog wl;
  // Different letter case and a query still name snap.png, so this row alone must protect the file
  // at the end.
  wl.snapshot_url = "/uploads/SNAP.png?v=3";
  orm::Create(ctx_, *db_, wl);

  // The second archive still refers to shared.pdf, so it stays although its attachment row is
  // gone.
  uc_->DeleteArchive(ctx_, 1, {first.id});
  EXPECT_TRUE(Has("shared.pdf"));
  // another organisation's: nothing happens, as for an unknown id
  EXPECT_EQ(database::testing::Refusal([&] { uc_->DeleteArchive(ctx_, 2, {second.id}); }),
            "record not found");
  EXPECT_EQ(Archives(), 1);
  // The unknown id 999 is ignored because another id matches. This removes the last reference to
  // shared.pdf.
  uc_->DeleteArchive(ctx_, 1, {second.id, 999});
  EXPECT_FALSE(Has("shared.pdf"));
  EXPECT_TRUE(Has("snap.png"));
  EXPECT_EQ(orm::From<model::ArchiveDocument>(ctx_, *db_).Count(), 0);
  // deleted already (by another request, say): not found
  EXPECT_EQ(database::testing::Refusal([&] { uc_->DeleteArchive(ctx_, 1, {second.id}); }),
            "record not found");
  (void)att;
}

TEST_P(BindTest, BindingsAtOnceGetDistinctNumbers) {
  if (GetParam().driver == "sqlite") GTEST_SKIP() << "one connection: no race to retry";
  constexpr int kBindings = 4;
  std::vector<uint64_t> members;
  for (int i = 0; i < kBindings; ++i) {
    members.push_back(Member("并发" + std::to_string(i)));
    Attach("member", members.back(), "x.pdf");
  }
  // Sized before the threads start: each writes only its own element, so no lock or reallocation
  // is involved.
  std::vector<std::string> codes(kBindings);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBindings; ++i) {
    // `i` is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, i] {
      ArchiveInput in = Input("personnel");
      in.member_ids = {members[i]};
      // An exception leaving a thread function would end the process; its text is stored instead
      // and shows up in the failed comparison.
      try {
        codes[i] = uc_->CreatePersonnelArchives(ctx_, in).archives.at(0).code;
      } catch (const std::exception& e) {
        codes[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which thread gets which number is open, so only the sorted set is compared: 1 to 4, without
  // repeats or gaps.
  std::sort(codes.begin(), codes.end());
  std::vector<std::string> want;
  for (int i = 1; i <= kBindings; ++i) want.push_back(Code(i));
  EXPECT_EQ(codes, want);
}

INSTANTIATE_TEST_SUITE_P(Backends, BindTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

// Needs its own instantiation: parameterised tests belong to the suite that names them, and the
// one for the derived fixture does not run these.
INSTANTIATE_TEST_SUITE_P(Backends, RemoveUnarchivedTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::archivecrud

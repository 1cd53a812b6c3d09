/*
 * Exercises ProjectCrud against a migrated database on each back end that Backends() returns, then
 * the import and export file functions without any database. The database tests share a fixture
 * that builds crud_ over the base class's db_ and offers helpers for projects, members, users and
 * imports, by default in organisation 1 for user 7. Results are checked both in what crud_ returns
 * and in the tables themselves. Codes count up from what is already stored, so the order in which
 * a test creates its projects decides the codes it expects. Tests of overlapping operations skip
 * SQLite or run the two in turn there.
 */
#include "internal/usecase/projectcrud/projectcrud.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/projectcrud/import.hpp"
#include "internal/usecase/ucbase/xlsx_testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using model::Project;

// Expected codes are built from the current year instead of a literal, which would hold for one
// year only.
const std::string kYear = std::to_string(ucbase::CurrentYear());

// Each test runs once per back end, which the suite's parameter selects.
class ProjectCrudTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before db_ is dereferenced.
    if (IsSkipped()) return;
    crud_ = std::make_unique<ProjectCrud>(*db_);
  }
  // Creates a project through the code under test, so it is numbered and granted like a real one.
  // An empty status ends up as "applying", and user 0 stands for an unknown creator.
  Project Create(const std::string& name, uint64_t org = 1, uint64_t user = 7,
                 const std::string& status = "") {
    CreateProjectInput in;
    in.org_id = org;
    in.creator_user_id = user;
    in.template_key = "project_application_v1";
    in.name = name;
    in.status = status;
    return crud_->CreateProject(ctx_, in);
  }
  // A row that exists with authorized false does not count as a grant.
  bool Granted(uint64_t user, uint64_t project) {
    return orm::From<model::UserProjectPermission>(ctx_, *db_)
        .Where("user_id = ? AND project_id = ? AND authorized = ?", user, project, true)
        .Exists();
  }
  // Inserts a member directly. Without a user the user_id is bound as NULL, so the member can be
  // found by name or code but not through an account.
  void Member(uint64_t id, uint64_t org, const std::string& name, const std::string& code,
              std::optional<uint64_t> user = std::nullopt) {
    db_->Exec(ctx_, "INSERT INTO members (id, code, org_id, name, user_id) VALUES (?, ?, ?, ?, ?)",
              {id, code, org, name, user ? sql::Value(*user) : sql::Value()});
  }
  // The code is derived from the account, so two users of one test need different accounts.
  void User(uint64_t id, const std::string& account, const std::string& name) {
    db_->Exec(ctx_, "INSERT INTO users (id, code, account, name) VALUES (?, ?, ?, ?)",
              {id, "U" + account, account, name});
  }
  // Imports as user 7, who therefore gets the grants. The extension of the name picks the reader,
  // so a workbook needs a name such as "p.xlsx".
  ImportProjectsResult Import(const std::string& file, const std::string& name = "p.csv",
                              uint64_t org = 1) {
    return crud_->ImportProjects(ctx_, {org, 7, "project_application_v1", name, file});
  }
  // Keeps the order of the page, so comparing the result checks the sorting as well as the
  // selection.
  std::vector<std::string> Names(const ProjectPage& page) {
    std::vector<std::string> out;
    for (const auto& d : page.items) out.push_back(d.project.name);
    return out;
  }

  std::unique_ptr<ProjectCrud> crud_;
};

TEST_P(ProjectCrudTest, CreateNumbersGrantsAndNormalisesTheStatus) {
  Project a = Create("P1");
  EXPECT_EQ(a.code, "PRJ-" + kYear + "-01");
  EXPECT_EQ((std::pair{a.status, a.template_key}), (std::pair<std::string, std::string>{"applying", "project_application_v1"}));
  EXPECT_TRUE(Granted(7, a.id));
  EXPECT_EQ(Create("P2").code, "PRJ-" + kYear + "-02");
  // A Chinese label is turned into its key, surrounding blanks are dropped and a blank status
  // becomes the default. "closed" has no label among those an import accepts, yet is kept as it is
  // here.
  const std::pair<const char*, const char*> statuses[] = {
      {"已验收", "accepted"}, {" implementing ", "implementing"}, {"  ", "applying"}, {"closed", "closed"}};
  // The raw status goes into the name, which keeps the four names different.
  for (const auto& [in, want] : statuses) EXPECT_EQ(Create(std::string("S") + in, 1, 7, in).status, want) << in;
  // without a known creator nobody is granted
  Project anon = Create("无人", 1, 0);
  EXPECT_FALSE(anon.creator_user_id);
  EXPECT_FALSE(orm::From<model::UserProjectPermission>(ctx_, *db_).Where("project_id = ?", anon.id).Exists());
}

TEST_P(ProjectCrudTest, AccessNeedsAGrantOfTheCurrentOrganisation) {
  Project p = Create("P1");
  Project other = Create("O1", 2);
  // User 8 has a grant row that is switched off, which must count the same as having no row.
  db_->Exec(ctx_, "INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (8, ?, ?)",
            {p.id, false});
  // Create gives every project an organisation, so the one without is inserted by hand.
  db_->Exec(ctx_, "INSERT INTO projects (code, name) VALUES ('NOORG', 'x')");
  const uint64_t no_org = orm::From<Project>(ctx_, *db_).Where("code = 'NOORG'").First().id;
  struct Case {
    uint64_t user;
    std::optional<uint64_t> org;
    uint64_t project;
    ProjectAccess want;
  };
  // The organisation is decided before the grant: user 7 holds a grant on the project of
  // organisation 2, yet asking from organisation 1 gives kNotFound, not kAllowed. A request
  // without a current organisation is kForbidden even for a project the user was granted.
  const Case cases[] = {
      {7, 1, p.id, ProjectAccess::kAllowed},
      {7, std::nullopt, p.id, ProjectAccess::kForbidden},
      {8, 1, p.id, ProjectAccess::kForbidden},  // authorized false
      {1, 1, p.id, ProjectAccess::kForbidden},  // the administrator has no grant either
      {7, 1, other.id, ProjectAccess::kNotFound},
      {7, 1, no_org, ProjectAccess::kNotFound},
      {7, 1, 999999, ProjectAccess::kNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crud_->CheckProjectAccess(ctx_, c.user, c.org, c.project), c.want)
        << c.user << " " << c.project;
  }
  // Deleting removes the grants of that project alone; user 7 keeps the one on the other project.
  crud_->DeleteProject(ctx_, {p.id});
  EXPECT_FALSE(Granted(7, p.id));
  EXPECT_EQ(crud_->CheckProjectAccess(ctx_, 7, 1, p.id), ProjectAccess::kNotFound);
  EXPECT_TRUE(Granted(7, other.id));
}

// A project deleted while its access is checked (by a delete beside it: its grants go
// with it) is not found, never one the user may not reach. On SQLite the one connection
// runs the statements one after the other, so nothing comes between them.
TEST_P(ProjectCrudTest, AProjectDeletedDuringItsAccessCheckIsNeverForbidden) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) GTEST_SKIP() << "one connection";
  const Project p = Create("P1");
  bool deleted = false;
  // Starts as a value the final check accepts, so only a result written by the access check can
  // fail it.
  ProjectAccess access = ProjectAccess::kAllowed;
  database::testing::WatchStatements(
      *db_,
      [&](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
        // After the check's first read, on another connection.
        if (deleted || !f.Sql().starts_with("SELECT")) return;
        // Set before the delete runs, so that a SELECT issued by the delete itself cannot start a
        // second one.
        deleted = true;
        crud_->DeleteProject(ctx_, {p.id});
      },
      [&] { access = crud_->CheckProjectAccess(ctx_, 7, 1, p.id); });
  // If the watcher never fired, nothing was deleted midway and the checks below would prove
  // nothing.
  ASSERT_TRUE(deleted);
  // Either answer about existence is acceptable, depending on which read saw the project.
  // kForbidden would mean that the project was seen but its grants were already gone.
  EXPECT_NE(access, ProjectAccess::kForbidden);
  EXPECT_EQ(crud_->CheckProjectAccess(ctx_, 7, 1, p.id), ProjectAccess::kNotFound);
}

TEST_P(ProjectCrudTest, ListScopeFiltersAndOwnerNames) {
  Project a = Create("Alpha A_1");
  Project b = Create("Beta", 1, 9);  // not granted to 7
  Create("Gamma", 2);
  // Set by its label, and found again below by a filter that uses the label too.
  crud_->UpdateProjectStatus(ctx_, a.id, "实施中");
  Member(50, 1, "张三", "M50");
  // This member has neither a name nor a linked user. User 51 shares only its id, so the fallback
  // for the owner's name has to go by the owner id itself.
  Member(51, 1, "", "M51");
  User(51, "u51", "用户五一");
  for (auto [id, owner] : {std::pair{a.id, uint64_t{50}}, std::pair{b.id, uint64_t{51}}}) {
    db_->Exec(ctx_, "UPDATE projects SET owner_id = ? WHERE id = ?", {owner, id});
  }

  ucbase::ListQuery lq;
  // The default scope lists just what user 7 was granted, which leaves out Beta although it is in
  // the same organisation.
  ProjectPage mine = crud_->FindProjects(ctx_, 7, 1, lq);
  EXPECT_EQ(Names(mine), (std::vector<std::string>{"Alpha A_1"}));
  EXPECT_TRUE(mine.items[0].has_access);
  EXPECT_EQ(mine.items[0].owner_name, "张三");

  // The wide scope covers the whole organisation but not others: Beta appears with has_access
  // false, and Gamma of organisation 2 stays out.
  lq.project_scope_all = true;
  lq.order = "code asc";
  ProjectPage all = crud_->FindProjects(ctx_, 7, 1, lq);
  ASSERT_EQ(Names(all), (std::vector<std::string>{"Alpha A_1", "Beta"}));
  EXPECT_EQ(all.total, 2);
  EXPECT_FALSE(all.items[1].has_access);
  EXPECT_EQ(all.items[1].owner_name, "用户五一");  // the member has no name: the user's

  // Assigning replaces the earlier filters, while the scope and order set above stay in force for
  // the queries that follow.
  lq.filters = {{"status", "实施中"}};
  EXPECT_EQ(Names(crud_->FindProjects(ctx_, 7, 1, lq)), (std::vector<std::string>{"Alpha A_1"}));
  // The keyword is trimmed and matched without regard to letter case, so " BETA " finds "Beta".
  lq.filters = {{"keyword", " BETA "}};
  EXPECT_EQ(Names(crud_->FindProjects(ctx_, 7, 1, lq)), (std::vector<std::string>{"Beta"}));

  // Without a current organisation the lists come back empty instead of falling back to every
  // organisation.
  EXPECT_EQ(crud_->FindProjects(ctx_, 7, std::nullopt, lq).total, 0);
  EXPECT_TRUE(crud_->ExportProjects(ctx_, 7, std::nullopt, {}).empty());
  auto exported = crud_->ExportProjects(ctx_, 7, 1, {});
  ASSERT_EQ(exported.size(), 1u);
  // An export does not work out has_access, so the flag keeps its false value.
  EXPECT_FALSE(exported[0].has_access);

  ucbase::ListQuery opt;
  // Options take no user, so both projects of organisation 1 are offered whatever the grants. A
  // list of organisations takes the place of the current one, which is how Gamma is reached.
  EXPECT_EQ(crud_->FindProjectOptions(ctx_, 1, {}, opt).total, 2);
  EXPECT_EQ(crud_->FindProjectOptions(ctx_, 1, {2}, opt).items.at(0).name, "Gamma");
  EXPECT_EQ(crud_->FindProjectOptions(ctx_, std::nullopt, {}, opt).total, 0);
}

TEST_P(ProjectCrudTest, UpdateKeepsWhatIsFixed) {
  Project p = Create("P1");
  // These two columns are not set by the input below, so they are written directly to show that an
  // update leaves them alone.
  db_->Exec(ctx_, "UPDATE projects SET other_participating_units = '[1]', order_numbers = 'SO-1' WHERE id = ?",
            {p.id});
  UpdateProjectInput in;
  in.name = "P1b";
  in.budget = decimal::Decimal::Parse("12.5");
  in.expected_papers_patents = "";
  Project saved = crud_->UpdateProject(ctx_, p.id, in);
  EXPECT_EQ(saved.code, p.code);
  EXPECT_EQ(saved.status, "applying");
  ProjectDetail d = crud_->FindProject(ctx_, p.id);
  EXPECT_EQ(d.project.name, "P1b");
  EXPECT_EQ(d.project.budget.ToString(), "12.5");
  EXPECT_EQ(std::string(d.project.other_participating_units), "[1]");
  EXPECT_EQ(std::string(d.project.order_numbers), "SO-1");
  EXPECT_EQ(crud_->TemplateKey(ctx_, p.id), "project_application_v1");
  // A blank status is refused here, whereas creating a project with one falls back to "applying".
  EXPECT_EQ(Refusal([&] { crud_->UpdateProjectStatus(ctx_, p.id, " "); }), "请选择项目状态");
  EXPECT_EQ(crud_->UpdateProjectStatus(ctx_, p.id, "closed").status, "closed");
  EXPECT_THROW(crud_->FindProject(ctx_, 999999), Error);
}

TEST_P(ProjectCrudTest, ImportNormalisesEveryColumn) {
  Member(60, 1, "李四", "M60");
  // The file starts with a byte order mark and has a quoted amount with a thousands separator,
  // full-width list separators, a repeated level, a code of one blank, a date as an Excel serial
  // number, a field that spans two lines, and a row of empty cells that must not be counted.
  const std::string file =
      "\xEF\xBB\xBF项目名称,项目编码,项目级别,项目总预算,项目领域,项目类型,项目状态,项目经理,开始时间,"
      "结束时间,项目描述\n"
      "甲, ,国家计划；自主研发，国家计划,\"1,234.50\",新技术、新工艺,试验发展,已验收,M60,2024/3/5,45356,"
      "\"含,逗号\n两行\"\n"
      ",,,,,,,,,,\n"
      "乙,IMP-9,,,,,,无人,,,\n";
  EXPECT_EQ(Import(file).imported_count, 2);
  auto rows = orm::From<Project>(ctx_, *db_).Order("id asc").Find();
  ASSERT_EQ(rows.size(), 2u);
  const Project& a = rows[0];
  EXPECT_EQ(a.code, "PRJ-" + kYear + "-01");
  // The second 国家计划 is dropped, and the full-width separators become plain commas.
  EXPECT_EQ(a.apply_category, "国家计划,自主研发");
  EXPECT_EQ(a.budget.ToString(), "1234.5");
  EXPECT_EQ(a.field_type, "新技术,新工艺");
  // 2024/3/5 is padded to two digits, and serial 45356 is the same day, so both columns hold
  // 2024-03-05.
  EXPECT_EQ((std::tuple{a.project_type, a.status, a.start_time, a.end_time}),
            (std::tuple<std::string, std::string, std::string, std::string>{"试验发展", "accepted",
                                                                             "2024-03-05", "2024-03-05"}));
  EXPECT_EQ(a.owner_id, std::optional<uint64_t>(60));
  EXPECT_EQ(std::string(a.description), "含,逗号\n两行");
  EXPECT_EQ(a.template_key, "project_application_v1");
  EXPECT_TRUE(Granted(7, a.id));
  EXPECT_EQ(rows[1].code, "IMP-9");
  EXPECT_EQ(rows[1].status, "applying");
  EXPECT_FALSE(rows[1].owner_id);  // nobody matches: no owner
}

// Rows without a code are numbered as one at a time would be, counting the codes that
// earlier rows of the file brought, from one read of the projects' codes whatever the
// number of rows.
TEST_P(ProjectCrudTest, ImportNumbersFromOneReadOfTheCodes) {
  Create("旧项目");  // PRJ-<year>-01
  // Returns how many SELECTs on projects the import ran. The number of stored projects goes into
  // the names, so the second file does not repeat names of the first.
  auto import = [&](const std::vector<std::string>& codes) {
    std::string file = "项目名称,项目编号\n";
    for (size_t i = 0; i < codes.size(); ++i) {
      file += "项目" + std::to_string(orm::From<Project>(ctx_, *db_).Count()) + "-" +
              std::to_string(i) + "," + codes[i] + "\n";
    }
    return database::testing::SelectsRunBy(*db_, "projects", [&] { Import(file); });
  };
  // The stored project has 01, so the first row draws 02. The second brings 07, and the third
  // continues after it with 08.
  const int few = import({"", "PRJ-" + kYear + "-07", ""});
  std::vector<std::string> many(30, "");
  many[10] = "X-1";
  // Thirty rows must cost as many reads as three; a read per row would make the numbers differ.
  EXPECT_EQ(import(many), few);
  const std::vector<std::string> codes =
      orm::From<Project>(ctx_, *db_).Order("id asc").Pluck<std::string>("code");
  // One project from before, three rows of the first file and thirty of the second.
  ASSERT_EQ(codes.size(), 34u);
  EXPECT_EQ(codes[1], "PRJ-" + kYear + "-02");
  EXPECT_EQ(codes[2], "PRJ-" + kYear + "-07");
  EXPECT_EQ(codes[3], "PRJ-" + kYear + "-08");
  EXPECT_EQ(codes[4], "PRJ-" + kYear + "-09");
  // Index 14 is row 10 of the second file, after the four earlier projects. X-1 uses up no number,
  // so the other 29 rows run from 09 to 37.
  EXPECT_EQ(codes[14], "X-1");
  EXPECT_EQ(codes[33], "PRJ-" + kYear + "-37");
}

// A row without a code never draws the code that another row of the file gives, before or
// after it, under the built-in numbering or the organisation's code rule: every project is
// stored under its own code.
TEST_P(ProjectCrudTest, ImportDrawsPastTheCodesOfTheFile) {
  // The built-in numbering pads to two digits and the rule's to three.
  auto prj = [](int n) { return fmt::format("PRJ-{}-{:02d}", kYear, n); };
  auto xm = [](int n) { return fmt::format("XM-{:03d}", n); };
  // In the third case 甲 would draw 01, but 乙 brings it, so 甲 gets 02. 丙 then continues with 03,
  // and 丁 keeps its own 04.
  struct Case {
    bool ruled;
    std::vector<std::pair<std::string, std::string>> rows;    // name, code
    std::vector<std::pair<std::string, std::string>> stored;  // in row order
  } cases[] = {
      {false, {{"甲", ""}, {"乙", prj(1)}}, {{"甲", prj(2)}, {"乙", prj(1)}}},
      {false, {{"乙", prj(1)}, {"甲", ""}}, {{"乙", prj(1)}, {"甲", prj(2)}}},
      {false, {{"甲", ""}, {"乙", prj(1)}, {"丙", ""}, {"丁", prj(4)}},
       {{"甲", prj(2)}, {"乙", prj(1)}, {"丙", prj(3)}, {"丁", prj(4)}}},
      {true, {{"甲", ""}, {"乙", xm(1)}, {"丙", ""}}, {{"甲", xm(2)}, {"乙", xm(1)}, {"丙", xm(3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.front().first + c.rows.front().second);
    // Both tables are emptied so that each case numbers from 1 and no rule carries over to the
    // next.
    db_->Exec(ctx_, "DELETE FROM projects");
    db_->Exec(ctx_, "DELETE FROM code_rules");
    if (c.ruled) {
      database::testing::AddCodeRule(*db_, "project", "XM");
    }
    std::string file = "项目名称,项目编号\n";
    for (const auto& [name, code] : c.rows) file += name + "," + code + "\n";
    EXPECT_EQ(Import(file).imported_count, static_cast<int64_t>(c.rows.size()));
    std::vector<std::pair<std::string, std::string>> stored;
    // Ids follow the order of insertion, so this compares the rows in file order.
    for (const Project& p : orm::From<Project>(ctx_, *db_).Order("id asc").Find()) {
      stored.emplace_back(p.name, p.code);
    }
    EXPECT_EQ(stored, c.stored);
  }
}

// An import numbers its rows from a block of codes drawn ahead, so that a project created
// while its rows go in is not held back: it numbers after the block, under the built-in
// numbering or the organisation's code rule. An import that fails gives its codes back.
// (On SQLite the one writing connection runs the two one after the other.)
TEST_P(ProjectCrudTest, AProjectCreatedBesideAnImportNumbersAfterItsCodes) {
  auto prj = [](int n) { return fmt::format("PRJ-{}-{:02d}", kYear, n); };
  auto xm = [](int n) { return fmt::format("XM-{:03d}", n); };
  struct Case {
    bool ruled;
    std::vector<std::string> imported;  // the codes of the three rows
    std::string beside, after_failure;
  } cases[] = {
      {false, {prj(2), prj(3), prj(4)}, prj(5), prj(6)},
      {true, {xm(1), xm(2), xm(3)}, xm(4), xm(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ruled);
    database::testing::TruncateTables(*db_, {"projects", "user_project_permissions", "code_rules"});
    Create("旧项目");  // PRJ-<year>-01
    // The rule is added after the first project, which therefore keeps its PRJ code; numbering
    // under the rule starts at XM-001.
    if (c.ruled) {
      database::testing::AddCodeRule(*db_, "project", "XM");
    }
    const std::string file = "项目名称\n甲\n乙\n丙\n";
    // Run in turn, the two must still give the codes that the overlapping run gives.
    if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) {
      Import(file);
      EXPECT_EQ(Create("旁边").code, c.beside);
    } else {
      std::string beside;
      // The project is created while the import is inserting its rows. A creation that had to wait
      // for the import would make the result false.
      const bool in_time = database::testing::EndsBesideTheInserts(
          *db_, "projects", std::chrono::seconds(30), [&] { Import(file); },
          [&] { beside = Create("旁边").code; });
      EXPECT_TRUE(in_time) << "the creation waited for the import";
      EXPECT_EQ(beside, c.beside);
    }
    std::vector<std::string> imported;
    // Rows are looked up by name, because the project created alongside may have an id between
    // theirs.
    for (const char* name : {"甲", "乙", "丙"}) {
      imported.push_back(orm::From<Project>(ctx_, *db_).Where("name = ?", name).First().code);
    }
    EXPECT_EQ(imported, c.imported);
    // The last row is refused after the codes were drawn: they are given back.
    EXPECT_NE(Refusal([&] { Import("项目名称,项目状态\n丁,\n戊,不存在\n"); }).find("项目状态[不存在]"),
              std::string::npos);
    // The code follows directly on the one created beside the import, such as 06 after 05, so the
    // refused file leaves no gap.
    EXPECT_EQ(Create("之后").code, c.after_failure);
    // No row with an @ in its name may be left in the lock table once the imports are over.
    EXPECT_EQ(orm::From<model::CodeLock>(ctx_, *db_).Where("name LIKE ?", "%@%").Count(), 0);
  }
}

TEST_P(ProjectCrudTest, ImportRefusalsStoreNothing) {
  Create("旧项目");
  // A code outside the numbering scheme gives the test for stored codes a fixed value to collide
  // with.
  db_->Exec(ctx_, "UPDATE projects SET code = 'OLD-1'");
  // Two members share a name, which makes the name ambiguous as an owner.
  Member(70, 1, "张三", "M70");
  Member(71, 1, "张三", "M71");
  User(72, "zs", "x");
  // Linked to user 72, so the account "zs" leads to this member.
  Member(73, 1, "王五", "M73", 72);
  const std::string head = "项目名称,项目编号,项目状态,项目级别,项目类型,项目领域,项目总预算,开始时间,结束时间,项目经理\n";
  struct Case {
    std::string file;
    std::string want;
  };
  // Row numbers are those of the file, with the header as row 1: in the first case 甲 is row 2, and
  // 乙 is row 3 and again row 4. Rows may be shorter than the header, since the cells left out read
  // as empty. "closed" is refused here although creating a project accepts it.
  const Case cases[] = {
      {head + "甲\n乙\n乙\n", "第4行项目名称[乙]与第3行重复，不能导入"},
      {head + "甲,C1\n乙,C1\n", "第3行项目编号[C1]与第2行重复，不能导入"},
      {head + ",C1\n", "第2行项目名称为空，不能导入"},
      {"编码,名称\nA,B\n", "表头缺少[项目名称]列"},
      {head + ",,,,,,,,,\n", "表格中没有可导入的数据"},
      {head, "表格中没有可导入的数据"},
      {head + "新,,,,,,,,,\n旧项目\n", "以下项目名称在当前公司已存在，不能重复导入：旧项目"},
      {head + "新,OLD-1\n", "以下项目编号已存在，不能重复导入：OLD-1"},
      {head + "新,,closed\n", "第2行项目状态[closed]不合法，仅支持：立项中、实施中、验收中、已验收"},
      {head + "新,,,省级计划\n", "第2行项目级别[省级计划]不合法，仅支持：国家计划、地方计划、自主研发、合作研发、集中研发"},
      {head + "新,,,,研究\n", "第2行项目类型[研究]不合法，仅支持：基础研究、试验发展、应用研究"},
      {head + "新,,,,,新技术;旧技术\n",
       "第2行项目领域[旧技术]不合法，仅支持：新技术、新工艺、新产品、新材料、新装备、其他应用技术、国际标准、行业标准、地方标准、企业标准"},
      {head + "新,,,,,,5万\n", "第2行项目总预算[5万]格式不正确"},
      {head + "新,,,,,,,2025-02-30\n", "第2行开始时间格式不正确，仅支持 yyyy-mm-dd / yyyy/mm/dd / Excel 日期"},
      {head + "新,,,,,,,,下月\n", "第2行结束时间格式不正确，仅支持 yyyy-mm-dd / yyyy/mm/dd / Excel 日期"},
      {head + "新,,,,,,,2025-03-02,2025-03-01\n", "第2行结束时间不能早于开始时间"},
      {head + "新,,,,,,,,,张三\n", "第2行项目经理[张三] 匹配到多个研发人员，请改用唯一的姓名、账号或编码后重试"},
      {"项目名称,描述\n\"甲\"x\n", "读取 csv 文件失败：第2行第4列：引号括起的字段在结尾的引号后还有其他字符"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal([&] { Import(c.file); }), c.want) << c.file;
  // Several of the files have a good row before the bad one, so a count of 1 shows that no part of
  // a refused file was stored.
  EXPECT_EQ(orm::From<Project>(ctx_, *db_).Count(), 1);
  // A workbook whose blank row 3 is left out of the file (as openpyxl does) names row 4.
  if (ucbase::testing::HaveOpenpyxl()) {
    ucbase::testing::TempDir dir;
    // The sheet has a name in row 2 and only a code in row 4, so a reader that counted just the
    // rows present would report row 3.
    auto r = ucbase::testing::RunPython(R"(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws["A1"] = "项目名称"; ws["B1"] = "项目编号"
ws["A2"] = "甲"; ws["B4"] = "C4"
wb.save(sys.argv[1])
)",
                                        {dir.File("p.xlsx")});
    // Stops here with the script's output, since without the workbook the next check would fail
    // for an unrelated reason.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Refusal([&] { Import(dir.Read("p.xlsx"), "p.xlsx"); }), "第4行项目名称为空，不能导入");
    EXPECT_EQ(orm::From<Project>(ctx_, *db_).Count(), 1);
  }
  // the user's account names the member too
  EXPECT_EQ(Import(head + "新,,,,,,,,,zs\n").imported_count, 1);
  // The owner is the id of the member, 73, not that of the user whose account was given.
  EXPECT_EQ(orm::From<Project>(ctx_, *db_).Where("name = '新'").First().owner_id, std::optional<uint64_t>(73));
  // Organisation 0 counts as having none.
  EXPECT_EQ(Refusal([&] { Import(head + "x\n", "p.csv", 0); }), "未找到当前公司，无法导入");
  EXPECT_EQ(Refusal([&] { Import(""); }), "导入文件不能为空");
}

// Names, accounts and codes are matched by their exact text on every back end: "alpha"
// is another project than "Alpha", and an owner written in other letter case is nobody.
TEST_P(ProjectCrudTest, ImportMatchesNamesAndOwnersExactly) {
  Create("Alpha");
  Create("Beta");
  Create("gamma");
  Member(80, 1, "Li", "M80");
  User(81, "wang", "x");
  Member(82, 1, "Zhao", "M82", 81);
  const std::string head = "项目名称,项目经理\n";
  // The file has gamma before Alpha, but the message lists them sorted.
  EXPECT_EQ(Refusal([&] { Import(head + "新\ngamma\nAlpha\n"); }),
            "以下项目名称在当前公司已存在，不能重复导入：Alpha、gamma");
  // Each pair has one owner written exactly and one in other letter case. The project names differ
  // from stored ones by case or a suffix, so none is refused as a duplicate.
  struct Case {
    std::string name, owner;
    std::optional<uint64_t> owner_id;
  } cases[] = {
      {"alpha", "Li", 80},    {"ALPHA", "li", std::nullopt},
      {"beta", "wang", 82},   {"Gamma", "WANG", std::nullopt},
      {"alpha 2", "M80", 80}, {"alpha 3", "m80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.owner);
    // An empty text means that nothing was refused. The assertion stops the test, because the
    // newest project would otherwise be that of an earlier case.
    ASSERT_EQ(Refusal([&] { Import(head + c.name + "," + c.owner + "\n"); }), "");
    EXPECT_EQ(orm::From<Project>(ctx_, *db_).Order("id desc").First().owner_id, c.owner_id);
  }
  // The names found are listed in the order of their bytes.
  EXPECT_EQ(Refusal([&] { Import(head + "新\ngamma\nalpha\nBeta\n"); }),
            "以下项目名称在当前公司已存在，不能重复导入：Beta、alpha、gamma");
  // Three created and six imported projects; the two refused files added nothing, not even their
  // new name 新.
  EXPECT_EQ(orm::From<Project>(ctx_, *db_).Order("id").Pluck<std::string>("name"),
            (std::vector<std::string>{"Alpha", "Beta", "gamma", "alpha", "ALPHA", "beta", "Gamma",
                                      "alpha 2", "alpha 3"}));
}

// The name of the back end becomes the suffix of each test, so a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Backends, ProjectCrudTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) { return database::testing::BackendName(info.param); });

// Letter case and a trailing blank in the file name do not matter, and the header is returned as a
// row of its own, hence 2.
TEST(ProjectImportFileTest, ExtensionChoosesTheReader) {
  const std::string csv = "项目名称\n甲\n";
  EXPECT_EQ(parseProjectImportFile("a.CSV ", csv).size(), 2u);
  EXPECT_THROW(parseProjectImportFile("dir.csv/x", csv), Error);  // read as a workbook
  EXPECT_THROW(parseProjectImportFile("p.txt", csv), Error);
}

TEST(ProjectImportFileTest, HeadersAndRows) {
  // "项目编号" wins over "项目编码"; a later duplicate header wins; short rows read ""
  auto rows = buildProjectImportRows({{"项目编码", "项目编号", " 项目名称 ", "描述", "描述"},
                                      {"A", "B", "甲", "d1", "d2"},
                                      {"", "", "", ""},
                                      {"", "C", "乙"}});
  // The blank row is left out but still counted, so the rows kept are numbered 2 and 4.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ((std::tuple{rows[0].RowNo, rows[0].Code, rows[0].Name, rows[0].Description}),
            (std::tuple<int, std::string, std::string, std::string>{2, "B", "甲", "d2"}));
  // This row ends before the description column, which must read as empty.
  EXPECT_EQ((std::tuple{rows[1].RowNo, rows[1].Code, rows[1].Description}),
            (std::tuple<int, std::string, std::string>{4, "C", ""}));
  // The fraction of a serial number is the time of day and is dropped. Numbers that give no valid
  // date, even one as large as 1e300, yield nullopt.
  EXPECT_EQ(normalizeProjectImportDate("45356.5"), std::optional<std::string>("2024-03-05"));
  EXPECT_EQ(normalizeProjectImportDate("2024.3.5"), std::optional<std::string>("2024-03-05"));
  EXPECT_EQ(normalizeProjectImportDate("-1"), std::nullopt);
  EXPECT_EQ(normalizeProjectImportDate("1e300"), std::nullopt);
}

TEST(ProjectCSVTest, TemplateAndExportBytes) {
  // The byte order mark lets Excel recognise the file as UTF-8, so the Chinese headers display
  // properly.
  EXPECT_EQ(buildProjectImportTemplateCSV(),
            "\xEF\xBB\xBF项目编码,项目名称,项目级别,项目总预算,项目领域,项目类型,项目状态,项目经理,"
            "开始时间,结束时间,项目描述\n");
  // Covers trimming, a budget without trailing zeros, a status shown by its label and a
  // description that needs quotes.
  ProjectDTO d;
  d.project.code = " PRJ-1 ";
  d.project.name = "甲";
  d.project.budget = decimal::Decimal::Parse("1000.0000");
  d.project.status = "implementing";
  d.project.description = " 含,逗号\n换行 ";
  // An almost empty project: the budget is written as 0, and "closed", having no label, is written
  // as it is.
  ProjectDTO e;
  e.project.status = "closed";
  const std::string out = buildProjectExportCSV({d, e});
  const std::string head =
      "\xEF\xBB\xBF项目编码,项目名称,申请单位,信用代码,省份,城市,区县,详细地址,项目级别,项目总预算,"
      "项目领域,项目类型,项目状态,项目经理,开始时间,结束时间,项目描述\n";
  EXPECT_EQ(out, head + "PRJ-1,甲,,,,,,,,1000,,,实施中,,,,\"含,逗号\n换行\"\n,,,,,,,,,0,,,closed,,,,\n");
  // With no projects the header is still written.
  EXPECT_EQ(buildProjectExportCSV({}), head);
}

}  // namespace
}  // namespace tamrel::projectcrud

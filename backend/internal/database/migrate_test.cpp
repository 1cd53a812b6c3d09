#include "internal/database/migrate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "platform/embed/tree.hpp"
#include "platform/embed/trees.hpp"
#include "platform/orm/migrate.hpp"
#include "platform/orm/orm_test_util.hpp"

namespace tamrel::database {
namespace {

TEST(SplitStatementsTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"CREATE TABLE a (x int); CREATE TABLE b (y int);",
       {"CREATE TABLE a (x int)", "CREATE TABLE b (y int)"}},
      {"INSERT INTO t VALUES ('a;b');", {"INSERT INTO t VALUES ('a;b')"}},
      {"INSERT INTO t VALUES ('it''s; -- no comment');",
       {"INSERT INTO t VALUES ('it''s; -- no comment')"}},
      {"SELECT \"a;b\", `c;d`", {"SELECT \"a;b\", `c;d`"}},
      {"-- only a comment\n/* and a block; */", {}},
      {"-- lead\nALTER TABLE t ADD COLUMN c int", {"ALTER TABLE t ADD COLUMN c int"}},
      {"SELECT 1 -- trailing", {"SELECT 1"}},
      {"SELECT /* x; y */ 1; ;; SELECT 2", {"SELECT   1", "SELECT 2"}},
      {"SELECT 1 /* unclosed; SELECT 2", {"SELECT 1"}},
      {"INSERT INTO t VALUES ('unclosed; rest", {"INSERT INTO t VALUES ('unclosed; rest"}},
      {"SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},  // a backslash is no escape
      {"UPDATE t SET a = '--x'\n-- c; d\n, b = 1;", {"UPDATE t SET a = '--x'\n\n, b = 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitStatements(c.text), c.want) << c.text;
}

TEST(AddColumnTargetTest, Parse) {
  std::string t, c;
  ASSERT_TRUE(parseAddColumnTarget("  alter TABLE `users` ADD column `signature` text", t, c));
  EXPECT_EQ(t, "users");
  EXPECT_EQ(c, "signature");
  ASSERT_TRUE(parseAddColumnTarget("ALTER TABLE m ADD COLUMN a int, ADD COLUMN b int", t, c));
  EXPECT_EQ(c, "a");
  EXPECT_FALSE(parseAddColumnTarget("ALTER TABLE m DROP COLUMN a", t, c));
}

TEST(MigrationVersionsTest, EmbeddedSets) {
  EXPECT_EQ(LatestMigrationVersion("sqlite"), 138);
  EXPECT_EQ(LatestMigrationVersion("mysql"), 138);
  EXPECT_EQ(LatestMigrationVersion("postgres"), 138);
  auto sqlite = loadMigrationFiles(embed::migrations(), "sqlite");
  EXPECT_EQ(sqlite.size(), 133u);
  EXPECT_EQ(sqlite.front().name, "001_create_users.up.sql");
  for (const auto& d : {"mysql", "postgres"}) {
    auto files = loadMigrationFiles(embed::migrations(), d);
    ASSERT_EQ(files.size(), 74u) << d;
    EXPECT_EQ(files.front().name, "064_baseline.up.sql") << d;
  }
  // From 65 on, all three sets hold the same names.
  auto mysql = loadMigrationFiles(embed::migrations(), "mysql");
  for (size_t i = 1; i < mysql.size(); ++i) {
    EXPECT_EQ(mysql[i].name, sqlite[sqlite.size() - mysql.size() + i].name);
  }
  for (int64_t absent : {35, 36, 37, 38, 85}) {
    for (const auto& f : sqlite) EXPECT_NE(f.version, absent);
  }
  try {
    LatestMigrationVersion("oracle");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(
        e.what(),
        "no migrations for dialect \"oracle\": migrations/oracle/ has not been generated yet");
  }
  EXPECT_TRUE(HasTransactionalDDL("sqlite"));
  EXPECT_TRUE(HasTransactionalDDL("postgres"));
  EXPECT_FALSE(HasTransactionalDDL("mysql"));
}

// A tree of migration files made by the test.
class FakeTree {
 public:
  explicit FakeTree(std::vector<std::pair<std::string, std::string>> files)
      : files_(std::move(files)) {
    for (const auto& [n, d] : files_) {
      entries_.push_back({n.c_str(), reinterpret_cast<const unsigned char*>(d.data()), d.size()});
    }
    entries_.push_back({nullptr, nullptr, 0});
    tree_ = std::make_unique<embed::Tree>(entries_.data());
  }
  const embed::Tree& tree() const { return *tree_; }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<embed::Entry> entries_;
  std::unique_ptr<embed::Tree> tree_;
};

class LogCapture {
 public:
  LogCapture() {
    logger::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { logger::SetSink(nullptr); }
  bool Has(std::string_view needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::deque<std::string> lines;
};

int64_t CountRows(sql::DB& db, const char* where = "1 = 1") {
  return db.QueryRow(Ctx(), std::string("SELECT COUNT(*) FROM schema_migrations WHERE ") + where)
      ->Int64(0);
}

TEST(MigrationRunnerTest, DuplicateColumnVersionsOnSqlite) {
  auto db = sql::DB::Open("sqlite", ":memory:");
  Ctx ctx;
  FakeTree tree(
      {{"sqlite/001_create_t.up.sql", "CREATE TABLE t (a int);"},
       {"sqlite/002_add_b.up.sql", "ALTER TABLE t ADD COLUMN b int;"},
       {"sqlite/033_add_b_again.up.sql",
        "-- the column may exist\nALTER TABLE t ADD COLUMN b int; ALTER TABLE t ADD COLUMN c int"},
       {"sqlite/034_notes.txt", "ignored"},
       {"sqlite/040_add_b_third.up.sql", "ALTER TABLE t ADD COLUMN b int"}});
  LogCapture logs;
  try {
    runMigrations(ctx, *db, tree.tree(), 0);
    FAIL() << "version 40 must fail";
  } catch (const Error& e) {
    EXPECT_NE(
        std::string(e.what()).find("migration 040_add_b_third.up.sql: duplicate column name: b"),
        std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(
      logs.Has(R"("migration":"033_add_b_again.up.sql","stmt":"ALTER TABLE t ADD COLUMN b int")"));
  EXPECT_TRUE(logs.Has("column already exists, skipping"));
  EXPECT_TRUE(orm::HasColumn(ctx, *db, "t", "c"));
  // The failed version left nothing behind; the others are applied.
  EXPECT_EQ(CountRows(*db), 3);
  EXPECT_EQ(AppliedMigrationVersion(ctx, *db), 33);
}

TEST(MigrationRunnerTest, RefusesBadInput) {
  auto db = sql::DB::Open("sqlite", ":memory:");
  Ctx ctx;
  EXPECT_EQ(AppliedMigrationVersion(ctx, *db), 0);  // no table yet
  try {
    RunMigrationsTo(ctx, *db, 0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "RunMigrationsTo: maxVersion must be positive, got 0");
  }
  FakeTree dup({{"sqlite/001_a.up.sql", ""}, {"sqlite/01_b.up.sql", ""}});
  try {
    loadMigrationFiles(dup.tree(), "sqlite");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "duplicate migration version 1: \"001_a.up.sql\" and \"01_b.up.sql\"");
  }
}

TEST(MigrationRunnerTest, OlderTableWithoutStatusColumn) {
  auto db = sql::DB::Open("sqlite", ":memory:");
  Ctx ctx;
  db->Exec(ctx,
           "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, applied_at TIMESTAMP)");
  db->Exec(ctx, "INSERT INTO schema_migrations (version) VALUES (1)");
  FakeTree tree({{"sqlite/001_a.up.sql", "CREATE TABLE a (x int)"},
                 {"sqlite/002_b.up.sql", "CREATE TABLE b (x int)"}});
  runMigrations(ctx, *db, tree.tree(), 0);
  EXPECT_FALSE(orm::HasTable(ctx, *db, "a"));  // version 1 counts as applied
  EXPECT_TRUE(orm::HasTable(ctx, *db, "b"));
  EXPECT_EQ(CountRows(*db, "status = 'applied'"), 2);
}

// The embedded sets against a real database of each back end.
// The tables these tests create and drop on a server.
std::vector<std::string> ModelTables() {
  std::vector<std::string> out;
  for (const orm::TableDesc* t : AllModels()) out.push_back(t->name());
  return out;
}

std::vector<std::string> TestTables() {
  auto out = ModelTables();
  out.insert(out.end(), {"schema_migrations", "mig_t1", "mig_t2"});
  return out;
}

class EmbeddedSetTest : public ::testing::TestWithParam<orm::testing::Backend> {
 protected:
  void SetUp() override {
    db_ = orm::testing::OpenEmpty(GetParam(), TestTables());
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
  }
  Ctx ctx_;
  orm::testing::TestDatabase db_;
  LogCapture quiet_;
};

TEST_P(EmbeddedSetTest, EmptyDatabaseReachesTheDeclaredSchema) {
  const bool sqlite = db_->dialect().kind() == orm::kSqlite;
  RunMigrations(ctx_, *db_);
  EXPECT_EQ(CountRows(*db_), sqlite ? 133 : 74);
  EXPECT_EQ(CountRows(*db_, "status = 'applied'"), sqlite ? 133 : 74);
  EXPECT_EQ(AppliedMigrationVersion(ctx_, *db_), 138);
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT MIN(version) FROM schema_migrations")->Int64(0),
            sqlite ? 1 : 64);

  std::string migrated = orm::DescribeSchema(ctx_, *db_, ModelTables());
  if (sqlite) {
    // No table beyond the records' and the runner's own.
    auto want = ModelTables();
    want.push_back("schema_migrations");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(orm::ListTables(ctx_, *db_), want);
  }
  {
    LogCapture logs;
    RunMigrations(ctx_, *db_);
    EXPECT_TRUE(logs.Has(std::string(R"("applied":)") + (sqlite ? "133" : "74")));
    EXPECT_TRUE(logs.Has("migrations up to date"));
    EXPECT_FALSE(logs.Has("applying migration"));
    EXPECT_EQ(CountRows(*db_), sqlite ? 133 : 74);
  }
  // The automatic migration finds nothing to add.
  AutoMigrate(ctx_, *db_);
  EXPECT_EQ(orm::DescribeSchema(ctx_, *db_, ModelTables()), migrated);

  // The same as the automatic migration makes of an empty database.
  orm::testing::DropTables(*db_, TestTables());
  AutoMigrate(ctx_, *db_);
  EXPECT_EQ(orm::DescribeSchema(ctx_, *db_, ModelTables()), migrated);
  EXPECT_NE(migrated.find("index idx_role_module unique (role_id,module)"), std::string::npos);
  // The lists sort by creation time without a scan of the table.
  EXPECT_NE(migrated.find("index idx_users_created_at (created_at)"), std::string::npos);
  // A day's or a period's work logs, attendance and journal lines are found without a
  // scan of the year.
  for (const char* index :
       {"index idx_work_logs_work_date (work_date)",
        "index idx_work_logs_project_date (project_id,work_date)",
        "index idx_hr_monthly_records_org_type_date (org_id,record_type,work_date)",
        "index idx_hr_monthly_records_org_type_month_date (org_id,record_type,month,work_date)",
        "index idx_journal_entries_org_date (org_id,entry_date)",
        "index idx_journal_entries_project_date "
        "(project_id,entry_date,account_code,debit,credit)"}) {
    EXPECT_NE(migrated.find(index), std::string::npos) << index;
  }
  // An organisation's paged lists come newest first from an index, which takes the place of
  // the organisation's own.
  for (const std::string t :
       {"materials", "members", "projects", "code_rules", "equipments", "processes"}) {
    EXPECT_NE(migrated.find("index idx_" + t + "_org_created (org_id,created_at,id)"),
              std::string::npos)
        << t;
    EXPECT_EQ(migrated.find("index idx_" + t + "_org_id "), std::string::npos) << t;
  }
}

// Rows written by plain SQL (data steps, restores, imports) get real times: every time
// stamp defaults to the insert time in the migrations, and the schema comparison above
// holds the descriptors to the same defaults.
TEST_P(EmbeddedSetTest, TimeStampsDefaultToTheInsertTime) {
  RunMigrations(ctx_, *db_);
  for (const orm::TableDesc* t : AllModels()) {
    for (const auto& c : orm::ListColumns(ctx_, *db_, t->name())) {
      if (c.name != "created_at" && c.name != "updated_at") continue;
      EXPECT_TRUE(c.default_value.has_value()) << t->name() << "." << c.name;
    }
  }
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  db_->Exec(ctx_, "INSERT INTO organizations (name, code) VALUES ('甲公司', 'ORG-2026-01')");
  auto row = db_->QueryRow(ctx_, "SELECT created_at, updated_at FROM organizations");
  ASSERT_TRUE(row);
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(2);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(row->IsNull(i));
    const sql::Time t = row->Get<sql::Time>(i);
    EXPECT_GT(t, before) << i;
    EXPECT_LT(t, after) << i;
  }

  // The automatic migration alone makes the same defaults: a descriptor whose default
  // drifted from its migration would fail the schema comparison.
  orm::testing::DropTables(*db_, TestTables());
  AutoMigrate(ctx_, *db_);
  for (const char* table : {"organizations", "code_rules", "approval_flows", "approval_instances"}) {
    for (const auto& c : orm::ListColumns(ctx_, *db_, table)) {
      if (c.name == "created_at" || c.name == "updated_at") {
        EXPECT_TRUE(c.default_value.has_value()) << table << "." << c.name;
      }
    }
  }
}

TEST_P(EmbeddedSetTest, RunMigrationsToStopsAtTheVersion) {
  const bool sqlite = db_->dialect().kind() == orm::kSqlite;
  RunMigrationsTo(ctx_, *db_, 100);
  EXPECT_EQ(AppliedMigrationVersion(ctx_, *db_), 100);
  EXPECT_EQ(CountRows(*db_), sqlite ? 95 : 36);
  RunMigrations(ctx_, *db_);
  EXPECT_EQ(AppliedMigrationVersion(ctx_, *db_), 138);
}

TEST_P(EmbeddedSetTest, GrantsCopyRelatedKeys) {
  // A database at version 72 with two roles: the grants that follow give the new keys.
  RunMigrationsTo(ctx_, *db_, 72);
  db_->Exec(
      ctx_,
      "INSERT INTO roles (id, code, name) VALUES (1, 'ROL-1', '超级管理员'), (2, 'ROL-2', '财务')");
  db_->Exec(
      ctx_,
      "INSERT INTO role_module_permissions (role_id, module, enabled) VALUES (1, 'report', ?), "
      "(2, 'report', ?), (1, 'master_data', ?), (2, 'master_data', ?)",
      {false, true, false, true});
  RunMigrations(ctx_, *db_);
  auto enabled = [&](int role, const char* module) {
    auto r = db_->QueryRow(
        ctx_, "SELECT enabled FROM role_module_permissions WHERE role_id = ? AND module = ?",
        {role, module});
    return r ? std::optional<bool>(r->Bool(0)) : std::nullopt;
  };
  EXPECT_EQ(enabled(1, "report_budget_compare"), false);
  EXPECT_EQ(enabled(2, "report_budget_compare"), true);
  EXPECT_EQ(enabled(1, "master_data_code_rules"), true);  // the super-administrator
  EXPECT_EQ(enabled(2, "master_data_code_rules"), false);
  EXPECT_EQ(enabled(1, "report_rd_aux_summary"), std::nullopt);  // nobody held report_rd_aux
}

// Reports stored before numbers were unique per organisation: the later duplicates get
// their id appended; the creator is filled where exactly one user of the organisation
// bears the generating name.
TEST_P(EmbeddedSetTest, OlderReportsGetUniqueNumbersAndCreators) {
  RunMigrationsTo(ctx_, *db_, 87);
  db_->Exec(ctx_,
            "INSERT INTO users (id, code, account, name) VALUES (1, 'U1', 'zhang', ' 张三 '), "
            "(2, 'U2', 'li', ''), (3, 'U3', 'wang', '王五'), (4, 'U4', 'wang2', '王五')");
  db_->Exec(ctx_,
            "INSERT INTO organization_users (org_id, user_id) VALUES (1, 1), (1, 2), (1, 3), (1, 4)");
  db_->Exec(ctx_,
            "INSERT INTO aggregate_reports (id, org_id, report_type, report_no, generated_by) VALUES "
            "(1, 1, 'worktime', 'WT-2025-01', '张三'), (2, 1, 'worktime', 'WT-2025-01', 'li'), "
            "(3, 2, 'worktime', 'WT-2025-01', '张三'), (4, 1, 'worktime', 'WT-2025-01', '王五')");
  RunMigrations(ctx_, *db_);
  auto rows = db_->Query(ctx_, "SELECT report_no, created_by FROM aggregate_reports ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Text(0), "WT-2025-01");
  EXPECT_EQ(rows[1].Text(0), "WT-2025-01-2");
  EXPECT_EQ(rows[2].Text(0), "WT-2025-01");  // another organisation
  EXPECT_EQ(rows[3].Text(0), "WT-2025-01-4");
  EXPECT_EQ(rows[0].Int64(1), 1);
  EXPECT_EQ(rows[1].Int64(1), 2);  // the account stands in for a blank name
  EXPECT_TRUE(rows[2].IsNull(1));  // not a user of that organisation
  EXPECT_TRUE(rows[3].IsNull(1));  // two users bear the name
}

// The uniqueness that the servers keep over part of the rows only: non-empty material
// codes per organisation, non-empty work-log codes, one monthly equipment fee form per
// organisation and month, one estimate per project. SQLite keeps only the last two (its
// single connection serialises the numberings). The automatic migration of an empty
// database gives the same keys.
TEST_P(EmbeddedSetTest, PartialKeysCoverOnlyTheirRows) {
  const bool sqlite = db_->dialect().kind() == orm::kSqlite;
  auto clashes = [&](const std::string& insert, sql::Args args) {
    try {
      db_->Exec(ctx_, insert, args);
      return false;
    } catch (const std::exception& e) {
      EXPECT_TRUE(sql::IsUniqueViolation(e)) << e.what();
      return true;
    }
  };
  for (bool automigrated : {false, true}) {
    SCOPED_TRACE(automigrated ? "automigrate" : "migrations");
    if (automigrated) {
      orm::testing::DropTables(*db_, TestTables());
      AutoMigrate(ctx_, *db_);
    } else {
      RunMigrations(ctx_, *db_);
    }
    const std::string material = "INSERT INTO materials (org_id, code, name) VALUES (?, ?, ?)";
    EXPECT_FALSE(clashes(material, {1, "WL-2025-01", "a"}));
    EXPECT_EQ(clashes(material, {1, "WL-2025-01", "b"}), !sqlite);
    EXPECT_FALSE(clashes(material, {2, "WL-2025-01", "c"}));
    EXPECT_FALSE(clashes(material, {1, "", "d"}));
    EXPECT_FALSE(clashes(material, {1, "", "e"}));

    const std::string log = "INSERT INTO work_logs (project_id, code) VALUES (?, ?)";
    EXPECT_FALSE(clashes(log, {1, "RZ-2025-01"}));
    EXPECT_EQ(clashes(log, {2, "RZ-2025-01"}), !sqlite);
    EXPECT_FALSE(clashes(log, {1, ""}));
    EXPECT_FALSE(clashes(log, {1, ""}));

    const std::string report =
        "INSERT INTO aggregate_reports (org_id, report_type, report_no, period_value) VALUES (?, ?, "
        "?, ?)";
    EXPECT_FALSE(clashes(report, {1, "monthly_equipment_fee", "EQ-2025-01", "2025-03"}));
    EXPECT_TRUE(clashes(report, {1, "monthly_equipment_fee", "EQ-2025-02", "2025-03"}));
    EXPECT_FALSE(clashes(report, {2, "monthly_equipment_fee", "EQ-2025-01", "2025-03"}));
    EXPECT_FALSE(clashes(report, {1, "monthly_burn", "RB-2025-01", "2025-03"}));
    EXPECT_FALSE(clashes(report, {1, "monthly_burn", "RB-2025-02", "2025-03"}));
    // The report number is unique per organisation for every type.
    EXPECT_TRUE(clashes(report, {1, "monthly_burn", "RB-2025-02", "2025-04"}));

    // One estimate per project on every back end; the other document types repeat.
    const std::string doc =
        "INSERT INTO material_docs (org_id, project_id, doc_type, code) VALUES (?, ?, ?, ?)";
    EXPECT_FALSE(clashes(doc, {1, 7, "estimate", "YF-2025-01"}));
    EXPECT_TRUE(clashes(doc, {1, 7, "estimate", "YF-2025-02"}));
    EXPECT_FALSE(clashes(doc, {1, 8, "estimate", "YF-2025-03"}));
    EXPECT_FALSE(clashes(doc, {1, 7, "receipt", "DJ-2025-01"}));
    EXPECT_FALSE(clashes(doc, {1, 7, "receipt", "DJ-2025-02"}));
    EXPECT_TRUE(clashes(doc, {1, 9, "issue", "DJ-2025-02"}));
  }
}

// Codes, accounts and link tokens stored before they compared by their exact text: after
// the upgrade, and in an automatically migrated database, a text that differs only in
// letter case, an accent or a trailing blank is another text for the unique keys, for "="
// and for GROUP BY, on every back end.
TEST_P(EmbeddedSetTest, CodesCompareByTheirExactText) {
  // Each code goes into its column, a text of its own into the table's other unique keys
  // (a user's account) and text primary key, and organisation 1 where the table has one.
  struct Code {
    std::string table, column;
    std::vector<std::string> also;
    bool org = false;
  };
  std::vector<Code> codes;
  for (const orm::TableDesc* t : AllModels()) {
    for (const orm::Column& c : t->columns()) {
      if (!c.exact) continue;
      Code code{t->name(), c.name, {}, t->Find("org_id") != nullptr};
      for (const orm::Index& ix : t->indexes()) {
        for (const std::string& name : ix.columns) {
          const orm::Column* other = t->Find(name);
          if (ix.unique && name != c.name && other && other->kind == orm::Kind::kString &&
              std::find(code.also.begin(), code.also.end(), name) == code.also.end()) {
            code.also.push_back(name);
          }
        }
      }
      for (const orm::Column* key : t->PrimaryKey()) {
        if (key->name != c.name && key->kind == orm::Kind::kString) code.also.push_back(key->name);
      }
      codes.push_back(std::move(code));
    }
  }
  ASSERT_GE(codes.size(), 16u);
  const sql::Dialect d = db_->dialect();
  for (bool automigrated : {false, true}) {
    SCOPED_TRACE(automigrated ? "automigrate" : "upgrade");
    if (automigrated) {
      orm::testing::DropTables(*db_, TestTables());
      AutoMigrate(ctx_, *db_);
    } else {
      RunMigrationsTo(ctx_, *db_, 133);
    }
    int serial = 0;
    auto insert = [&](const Code& c, const std::string& code) {
      std::string columns = d.QuoteIdent(c.column), values = "?";
      sql::Args args{code};
      for (const std::string& name : c.also) {
        columns += ", " + d.QuoteIdent(name);
        values += ", ?";
        args.emplace_back(name + "-" + std::to_string(++serial));
      }
      if (c.org) columns += ", org_id", values += ", 1";
      db_->Exec(
          ctx_,
          "INSERT INTO " + d.QuoteIdent(c.table) + " (" + columns + ") VALUES (" + values + ")",
          args);
    };
    // A table that a later migration makes gets its row after the upgrade.
    std::vector<const Code*> later;
    for (const Code& c : codes) {
      if (!automigrated && !orm::HasTable(ctx_, *db_, c.table)) {
        later.push_back(&c);
      } else {
        insert(c, "Ab-1");
      }
    }
    if (!automigrated) RunMigrations(ctx_, *db_);
    for (const Code* c : later) insert(*c, "Ab-1");
    for (const Code& c : codes) {
      SCOPED_TRACE(c.table + "." + c.column);
      const std::string col = d.QuoteIdent(c.column), from = " FROM " + d.QuoteIdent(c.table);
      auto count = [&](const std::string& text) {
        return db_->QueryRow(ctx_, "SELECT COUNT(*)" + from + " WHERE " + col + " = ?", {text})
            ->Int64(0);
      };
      for (const char* other : {"aB-1", "Ab-1 ", "Äb-1"}) EXPECT_NO_THROW(insert(c, other)) << other;
      EXPECT_EQ(count("AB-1"), 0);
      EXPECT_EQ(count("Ab-1"), 1);
      EXPECT_EQ(count("aB-1"), 1);
      EXPECT_EQ(count("Ab-1 "), 1);
      EXPECT_EQ(count("Ab-1  "), 0);
      // (Other rows of the table hold the texts of its other exact columns.)
      const sql::Args spellings{std::vector<std::string>{"Ab-1", "aB-1", "Ab-1 ", "Äb-1"}};
      EXPECT_EQ(
          db_->Query(ctx_, "SELECT " + col + from + " WHERE " + col + " IN ? GROUP BY " + col,
                     spellings)
              .size(),
          4u);
    }
  }
}

// Analyses kept from before organisations were told apart: with exactly one organisation
// they become its own, with two they stay without one; the old Chinese type labels turn
// into their keys.
TEST_P(EmbeddedSetTest, AnalysesGetTheirOrganisationAndTypeKeys) {
  auto analyses = [&] {
    std::vector<std::pair<std::string, std::optional<int64_t>>> out;
    for (const auto& r :
         db_->Query(ctx_, "SELECT analysis_type, org_id FROM ai_analyses ORDER BY id")) {
      out.emplace_back(r.Get<std::string>(0),
                       r.IsNull(1) ? std::nullopt : std::optional<int64_t>(r.Int64(1)));
    }
    return out;
  };
  using Rows = std::vector<std::pair<std::string, std::optional<int64_t>>>;
  for (int orgs : {1, 2}) {
    SCOPED_TRACE(orgs);
    orm::testing::DropTables(*db_, TestTables());
    RunMigrationsTo(ctx_, *db_, 101);
    db_->Exec(ctx_, "INSERT INTO organizations (id, name, code) VALUES (7, '甲公司', 'ORG-7')");
    if (orgs == 2) {
      db_->Exec(ctx_, "INSERT INTO organizations (id, name, code) VALUES (9, '乙公司', 'ORG-9')");
    }
    db_->Exec(ctx_,
              "INSERT INTO ai_analyses (analysis_type, org_id) VALUES ('研发判断', NULL), "
              "('研发项目重复性分析', NULL), ('内容一致性', 9), ('自定义', NULL)");
    RunMigrationsTo(ctx_, *db_, 103);
    const std::optional<int64_t> none;
    const std::optional<int64_t> only = orgs == 1 ? std::optional<int64_t>(7) : none;
    EXPECT_EQ(analyses(), (Rows{{"rd_judgement", only},
                                {"repeat", only},
                                {"consistency", 9},
                                {"自定义", only}}));
  }
}

// Reservations of codes made before they had owners are given one, whose time passes
// five minutes after the migration on the server's clock: a process that still runs them
// keeps them that long. The numberings' own rows stay without owner, and without such
// reservations no owner is made. (SQLite reserves nothing.)
TEST_P(EmbeddedSetTest, OlderCodeReservationsGetAnOwnerWhoseTimePasses) {
  if (db_->dialect().kind() == orm::kSqlite) GTEST_SKIP() << "nothing is reserved";
  const bool pg = db_->dialect().kind() == orm::kPostgres;
  const std::string now = pg ? "CAST(EXTRACT(EPOCH FROM CURRENT_TIMESTAMP) AS BIGINT)" : "UNIX_TIMESTAMP()";
  auto rows = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : db_->Query(ctx_, "SELECT name, owner FROM code_locks")) {
      out.emplace_back(r.Text(0), r.Text(1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using Rows = std::vector<std::pair<std::string, std::string>>;
  for (bool reserved : {false, true}) {
    SCOPED_TRACE(reserved);
    orm::testing::DropTables(*db_, TestTables());
    RunMigrationsTo(ctx_, *db_, 137);
    db_->Exec(ctx_, "INSERT INTO code_locks (name) VALUES ('members:MBR:*'), ('projects:PRJ:1')");
    if (reserved) {
      db_->Exec(ctx_,
                "INSERT INTO code_locks (name) VALUES ('members:MBR:*@2025#0000000000000000042'), "
                "('projects=JC-2025-AB12')");
    }
    RunMigrations(ctx_, *db_);
    const std::string o = "run:before-owners";
    if (!reserved) {
      EXPECT_EQ(rows(), (Rows{{"members:MBR:*", ""}, {"projects:PRJ:1", ""}}));
      continue;
    }
    EXPECT_EQ(rows(), (Rows{{"members:MBR:*", ""},
                            {"members:MBR:*@2025#0000000000000000042", o},
                            {"projects:PRJ:1", ""},
                            {"projects=JC-2025-AB12", o},
                            {o, o}}));
    const int64_t left =
        db_->QueryRow(ctx_, "SELECT lapses_at - " + now + " FROM code_locks WHERE name = ?", {o})->Int64(0);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 300);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, EmbeddedSetTest, ::testing::ValuesIn(orm::testing::Backends()),
                         [](const auto& info) { return orm::testing::BackendName(info.param); });

TEST(MysqlDirtyStateTest, FailedSecondStatementBlocksLaterRuns) {
  auto db = orm::testing::OpenEmpty({"mysql", "TAMREL_TEST_MYSQL_DSN"}, TestTables());
  if (!db) GTEST_SKIP() << "TAMREL_TEST_MYSQL_DSN not set";
  Ctx ctx;
  LogCapture quiet;
  FakeTree tree(
      {{"mysql/073_two_steps.up.sql", "CREATE TABLE mig_t1 (a int);\nCREATE TABLE mig_t1 (a int);"},
       {"mysql/074_next.up.sql", "CREATE TABLE mig_t2 (a int)"}});
  EXPECT_THROW(runMigrations(ctx, *db, tree.tree(), 0), Error);
  EXPECT_TRUE(orm::HasTable(ctx, *db, "mig_t1"));  // the first statement stays
  EXPECT_EQ(db->QueryRow(ctx, "SELECT status FROM schema_migrations WHERE version = 73")->Text(0),
            "running");
  EXPECT_EQ(AppliedMigrationVersion(ctx, *db), 0);
  try {
    runMigrations(ctx, *db, tree.tree(), 0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "migration(s) [73] left the schema in a dirty state (a previous run failed partway and "
        "this driver cannot roll DDL back). Inspect the schema, finish or undo the statements by "
        "hand, then run: UPDATE schema_migrations SET status='applied' WHERE version IN (...) -- "
        "or DELETE the row to retry");
  }
  EXPECT_FALSE(orm::HasTable(ctx, *db, "mig_t2"));
}

TEST(TransactionalFailureTest, NothingRemainsOfAFailedMigration) {
  LogCapture quiet;
  for (const auto& b : orm::testing::Backends()) {
    if (b.driver == "mysql") continue;
    auto db = orm::testing::OpenEmpty(b, TestTables());
    if (!db) continue;
    Ctx ctx;
    std::string dir = std::string(db->dialect().Name());
    FakeTree tree({{dir + "/065_two_steps.up.sql",
                    "CREATE TABLE mig_t1 (a int);\nCREATE TABLE mig_t1 (a int);"}});
    EXPECT_THROW(runMigrations(ctx, *db, tree.tree(), 0), Error) << b.driver;
    EXPECT_FALSE(orm::HasTable(ctx, *db, "mig_t1")) << b.driver;
    EXPECT_EQ(CountRows(*db), 0) << b.driver;
  }
}

}  // namespace
}  // namespace tamrel::database

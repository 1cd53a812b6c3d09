/*
 * Exercises the seeding against a real in-memory database and checks the stored rows, the password
 * line and the log. The fixture captures the log and the password output, and the tests run the
 * seed step on a fresh database, on one with subjects already present, and again after a deletion.
 * One test feeds a broken tree directly to the tree function, and the last compares the tree
 * constants with the budget subjects without using a database.
 */
#include "internal/seed/seed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <regex>

#include "internal/auth/password.hpp"
#include "internal/constants/type.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/budget.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::seed {
namespace {

using model::AccountSubject;

// Gives each test its own migrated, empty database and a private copy of the log lines. The sink
// and the readers of log_ share mu_, so a test must hold it while it looks through the lines.
class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown must remove it before the members it writes to
    // are destroyed.
    logger::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      log_.emplace_back(line);
    });
    // An in-memory SQLite database starts empty and vanishes when it is closed, so no rows pass
    // from one test to the next.
    db_ = sql::DB::Open("sqlite", ":memory:");
    database::AutoMigrate(ctx_, *db_);
  }
  void TearDown() override { logger::SetSink(nullptr); }

  // Runs SeedIfEmpty with the password line captured; gives that line ("" when none).
  std::string Seed() {
    // Passing a real stream keeps the password line off standard error and makes it readable here.
    std::FILE* f = std::tmpfile();
    SeedIfEmpty(ctx_, *db_, f);
    std::string shown;
    // C requires a repositioning call between writing to a stream and reading from it.
    std::rewind(f);
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) shown += buf;
    std::fclose(f);
    return shown;
  }

  // Matches on the message text, so rewording the log entry in SeedIfEmpty breaks these counts.
  int BaselineEntries() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& line : log_) {
      if (line.find("standard subject baseline ensured") != std::string::npos) ++n;
    }
    return n;
  }

  std::map<std::string, AccountSubject> GlobalSubjects() {
    std::map<std::string, AccountSubject> out;
    for (auto& s : orm::From<AccountSubject>(ctx_, *db_).Where("org_id IS NULL").Find()) {
      // emplace refuses a second row with the same code, which turns a duplicate into a test
      // failure instead of a silent overwrite.
      EXPECT_TRUE(out.emplace(s.code, s).second) << "duplicate code " << s.code;
    }
    return out;
  }

  AccountSubject AddSubject(std::optional<uint64_t> org, std::string code, std::string name,
                            std::optional<uint64_t> parent, int level) {
    AccountSubject s;
    s.org_id = org;
    s.code = std::move(code);
    s.name = std::move(name);
    s.parent_id = parent;
    s.level = level;
    // Fills in the id of s, which callers use as the parent of further rows.
    orm::Create(ctx_, *db_, s);
    return s;
  }

  Ctx ctx_;
  std::unique_ptr<sql::DB> db_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Runs the seed step twice on one database: the first run must create the full set, the second
// must leave the counts, the output and the log unchanged.
TEST_F(SeedTest, FreshDatabaseGetsAdministratorRoleGrantsAndSubjectsOnce) {
  std::string shown = Seed();

  // The administrator, with the password shown once and stored only as its hash.
  std::smatch m;
  // The capture stops at the first blank, that is, just before the bracketed note about the first
  // login.
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("account: admin password: (\\S+)"))) << shown;
  const std::string password = m[1];
  EXPECT_EQ(password.size(), 12u);
  auto users = orm::From<model::User>(ctx_, *db_).Find();
  ASSERT_EQ(users.size(), 1u);
  const model::User& admin = users[0];
  EXPECT_EQ(admin.account, "admin");
  EXPECT_EQ(admin.name, "系统管理员");
  EXPECT_EQ(admin.status, "enabled");
  EXPECT_EQ(admin.code, ucbase::GenerateCode("USR", 0));
  EXPECT_THAT(admin.code, ::testing::MatchesRegex("USR-[0-9]{4}-00"));
  EXPECT_TRUE(admin.must_change_password);
  EXPECT_EQ(admin.token_version, 0u);
  EXPECT_EQ(admin.signature, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_TRUE(admin.password_hash.rfind("$2", 0) == 0) << admin.password_hash;
  EXPECT_TRUE(auth::CheckPassword(admin.password_hash, password));
  EXPECT_EQ(admin.password_hash.find(password), std::string::npos);
  {
    std::lock_guard<std::mutex> l(mu_);
    // The plain password must not turn up in any captured log line.
    for (const auto& line : log_) EXPECT_EQ(line.find(password), std::string::npos) << line;
  }

  auto roles = orm::From<model::Role>(ctx_, *db_).Find();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].name, "超级管理员");
  EXPECT_EQ(roles[0].code, ucbase::GenerateCode("ROL", 0));
  // Ordering by id gives insertion order, which lets the rows be compared with the key list
  // position by position.
  auto grants = orm::From<model::RoleModulePermission>(ctx_, *db_).Order("id").Find();
  const auto& keys = constants::AllPermissions();
  // A fixed number on purpose: adding a module key means changing it here and in the count after
  // the second run.
  ASSERT_EQ(grants.size(), 35u);
  for (size_t i = 0; i < grants.size(); ++i) {
    EXPECT_EQ(grants[i].module, keys[i]);
    EXPECT_EQ(grants[i].role_id, roles[0].id);
    EXPECT_TRUE(grants[i].enabled);
  }
  auto links = orm::From<model::UserRole>(ctx_, *db_).Find();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].user_id, admin.id);
  EXPECT_EQ(links[0].role_id, roles[0].id);
  // The bootstrap puts the administrator in no organization.
  EXPECT_EQ(orm::From<model::OrganizationUser>(ctx_, *db_).Count(), 0);

  // The trees, each parent resolved within its own tree.
  auto subjects = GlobalSubjects();
  ASSERT_EQ(subjects.size(), 24u);
  for (const auto& tree : StandardSubjectTrees()) {
    for (const auto& e : tree) {
      const AccountSubject& s = subjects.at(std::string(e.code));
      EXPECT_EQ(s.name, e.name);
      EXPECT_EQ(s.level, e.level);
      EXPECT_FALSE(s.creator_user_id.has_value());
      if (e.parent_code.empty()) {
        EXPECT_FALSE(s.parent_id.has_value()) << e.code;
      } else {
        // An empty parent_id compares unequal to an id, so a missing parent fails here too.
        EXPECT_EQ(s.parent_id, subjects.at(std::string(e.parent_code)).id) << e.code;
      }
    }
  }
  EXPECT_EQ(BaselineEntries(), 1);
  {
    std::lock_guard<std::mutex> l(mu_);
    bool found = false;
    // The number follows the key without quotes, so this also checks that the field is logged as a
    // number.
    for (const auto& line : log_) found |= line.find("\"subjects\":24") != std::string::npos;
    EXPECT_TRUE(found);
  }

  // A second start adds nothing and logs nothing.
  EXPECT_EQ(Seed(), "");
  EXPECT_EQ(orm::From<model::User>(ctx_, *db_).Count(), 1);
  EXPECT_EQ(orm::From<model::Role>(ctx_, *db_).Count(), 1);
  EXPECT_EQ(orm::From<model::RoleModulePermission>(ctx_, *db_).Count(), 35);
  EXPECT_EQ(orm::From<model::UserRole>(ctx_, *db_).Count(), 1);
  EXPECT_EQ(orm::From<AccountSubject>(ctx_, *db_).Count(), 24);
  // Still one entry: the second run created 0 subjects and so logged nothing.
  EXPECT_EQ(BaselineEntries(), 1);
}

// Checks that stored subjects are matched by code within the global scope only, and that what is
// stored is neither renamed nor moved.
TEST_F(SeedTest, ExistingSubjectsStayAndOnlyGlobalOnesCount) {
  // A global 4301 under another name, a renamed 43010107, and a company's own 4301 tree.
  auto root = AddSubject(std::nullopt, "4301", "研发支出(旧)", std::nullopt, 1);
  auto branch = AddSubject(std::nullopt, "430101", "资本化支出", root.id, 2);
  auto renamed = AddSubject(std::nullopt, "43010107", "委托研发费", branch.id, 3);
  // Has the same code as the global root but a higher id. If the lookup ignored the scope, this
  // row would win in the map and 430102 would end up under it.
  auto org_root = AddSubject(uint64_t{5}, "4301", "研发支出", std::nullopt, 1);
  AddSubject(uint64_t{5}, "1001", "原材料", std::nullopt, 1);

  // No stream is passed, so the password line of this run goes to standard error.
  SeedIfEmpty(ctx_, *db_);

  auto subjects = GlobalSubjects();
  EXPECT_EQ(subjects.size(), 24u);
  EXPECT_EQ(subjects.at("4301").id, root.id);
  EXPECT_EQ(subjects.at("4301").name, "研发支出(旧)");
  EXPECT_EQ(subjects.at("43010107").id, renamed.id);
  EXPECT_EQ(subjects.at("43010107").name, "委托研发费");
  // New children hang under the stored parents, not under the company's rows.
  EXPECT_EQ(subjects.at("4301010701").parent_id, renamed.id);
  EXPECT_EQ(subjects.at("430102").parent_id, root.id);
  // The company keeps its two rows and gains none, since seeding fills only the global scope.
  EXPECT_EQ(orm::From<AccountSubject>(ctx_, *db_).Where("org_id = ?", 5).Count(), 2);
  EXPECT_EQ(orm::From<AccountSubject>(ctx_, *db_).Where("id = ?", org_root.id).First().name,
            "研发支出");
  std::lock_guard<std::mutex> l(mu_);
  bool found = false;
  // 24 standard entries less the three global rows added above (4301, 430101 and 43010107) leave
  // 21 to create.
  for (const auto& line : log_) found |= line.find("\"subjects\":21") != std::string::npos;
  EXPECT_TRUE(found) << "3 of 24 existed";
}

// Covers two rules: any existing user suppresses the bootstrap, and the subjects are completed on
// each run, not just on the first.
TEST_F(SeedTest, DeletedStandardSubjectComesBackAndUsersWithoutAdminGetNone) {
  model::User other;
  other.code = "USR-2025-01";
  other.account = "alice";
  orm::Create(ctx_, *db_, other);
  SeedIfEmpty(ctx_, *db_);
  EXPECT_EQ(orm::From<model::User>(ctx_, *db_).Count(), 1);
  EXPECT_EQ(orm::From<model::Role>(ctx_, *db_).Count(), 0);

  // A leaf, so its removal leaves no child pointing at a missing parent.
  auto gone = GlobalSubjects().at("43010208");
  orm::Delete(ctx_, *db_, gone);
  SeedIfEmpty(ctx_, *db_);
  auto back = GlobalSubjects().at("43010208");
  // The subject is inserted as a new row, with its parent found again through the code 430102.
  EXPECT_NE(back.id, gone.id);
  EXPECT_EQ(back.parent_id, gone.parent_id);
}

// Uses a tree whose second entry names a parent that is neither stored nor listed.
TEST_F(SeedTest, TreeWithUnknownParentFailsAndRollsBack) {
  std::vector<SubjectEntry> bad = {{"9001", "甲", "", 1}, {"900101", "乙", "9999", 2}};
  try {
    // 9001 is inserted before 900101 fails, so the count of 0 below shows that the rollback
    // removed it.
    db_->Transaction(ctx_, [&](sql::Tx& tx) { ensureSubjectTree(ctx_, tx, uint64_t{7}, bad); });
    FAIL() << "no error";
  } catch (const Error& e) {
    // The parent check throws outside Wrapped, so the message has no context in front.
    EXPECT_STREQ(e.what(), "standard subject 900101: parent 9999 not found in the same tree");
  }
  EXPECT_EQ(orm::From<AccountSubject>(ctx_, *db_).Count(), 0);
  EXPECT_EQ(formatOrgID(std::nullopt), "global");
  EXPECT_EQ(formatOrgID(uint64_t{42}), "42");
}

TEST(SeedTrees, LevelThreeNamesAreTheBudgetSubjects) {
  // Under each branch the level-3 names but 结转 are the budget subjects, in order.
  for (std::string_view branch : {"430101", "430102"}) {
    std::vector<std::string> names;
    for (const auto& e : StandardSubjectTrees()[1]) {
      // Filtering on the direct parent leaves out the level-4 entries, whose parent is 43010107 or
      // 43010207.
      if (e.parent_code == branch && e.name != "结转") names.emplace_back(e.name);
    }
    EXPECT_EQ(names, model::RDBudgetFinalSubjects()) << branch;
  }
  EXPECT_EQ(StandardSubjectTrees()[0].size() + StandardSubjectTrees()[1].size(), 24u);
}

}  // namespace
}  // namespace tamrel::seed

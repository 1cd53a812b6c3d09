// The paged lists read one page in their default order straight from an index: a list
// whose order needs a sort of every matching row costs a thousand-row organisation
// little and a sixty-thousand-row one a second per page. The statements are the ones the
// server runs for each list route, over the schema that the migrations make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/auth/jwt.hpp"
#include "internal/constants/type.hpp"
#include "internal/container/container.hpp"
#include "internal/database/migrate.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/identity.hpp"
#include "platform/http/testing.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::container {
namespace {

// Runs the real engine over an in-memory database that holds one organisation and one user whose
// role allows each module. Run sends a request as that user and returns the SQL it caused; Plan
// asks SQLite how it would carry out such a statement.
class ListOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetSink([](std::string_view) {});
    old_ = std::filesystem::current_path();
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("tamrel-list-order-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "data/uploads");
    // The working directory belongs to the whole process, so TearDown has to put the old one back.
    std::filesystem::current_path(dir_);
    db_ = sql::DB::Open("sqlite", ":memory:");
    // The migrations alone: the indexes of an upgraded installation are theirs.
    database::RunMigrations(ctx_, *db_);
    cfg_.jwt.secret = "0123456789abcdef0123456789abcdef";
    engine_ = NewEngine(*db_, cfg_);

    model::Organization org;
    org.code = "ORG-2026-01";
    org.name = "甲公司";
    orm::Create(ctx_, *db_, org);
    org_ = org.id;
    model::User u;
    u.code = "USR-2026-01";
    u.account = "lister";
    u.name = "lister";
    orm::Create(ctx_, *db_, u);
    user_ = u.id;
    model::Role r;
    r.code = "ROL-2026-01";
    r.name = "全部";
    orm::Create(ctx_, *db_, r);
    // A permission row for each module key, all set to true, so that the list routes do not refuse
    // the user for want of a right.
    for (constants::ModuleKey m : constants::AllPermissions()) {
      model::RoleModulePermission p{0, r.id, std::string(m), true};
      orm::Create(ctx_, *db_, p);
    }
    model::UserRole link{u.id, r.id};
    orm::Create(ctx_, *db_, link);
    model::OrganizationUser member{org_, u.id};
    orm::Create(ctx_, *db_, member);

    // Installed after the seeding, and it records only while Run has capturing_ set. The lock
    // covers statements that another thread runs at the same moment.
    db_->SetStatementHook([this](const Ctx&, auto, const sql::StatementFetch& f, const Error*) {
      std::lock_guard lock(mu_);
      if (capturing_) statements_.push_back(f.Sql());
    });
  }
  void TearDown() override {
    // The hook uses mu_ and statements_, which are destroyed before engine_ and db_ because they
    // are declared after them. It must be gone before that.
    db_->SetStatementHook(nullptr);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    logger::SetSink(nullptr);
  }

  // The statements that the request ran.
  std::vector<std::string> Run(const std::string& target) {
    {
      std::lock_guard lock(mu_);
      statements_.clear();
      capturing_ = true;
    }
    http::testing::Call c;
    c.target = "/api/v1" + target;
    c.headers.push_back({"Authorization", "Bearer " + auth::Issue(cfg_.jwt.secret, user_, 0)});
    c.headers.push_back({"X-Org-ID", std::to_string(org_)});
    http::testing::Result res = http::testing::Do(*engine_.router, c);
    // Taken again after the request, and held until the return, so the list is copied while no
    // hook can add to it.
    std::lock_guard lock(mu_);
    capturing_ = false;
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    boost::json::value v = boost::json::parse(res.body);
    EXPECT_EQ(v.as_object().at("code").as_int64(), 0) << target << ": " << res.body;
    return statements_;
  }

  // SQLite's plan of the statement, one step a line.
  std::string Plan(const std::string& statement) {
    std::string out;
    for (const auto& row : db_->Query(ctx_, "EXPLAIN QUERY PLAN " + statement)) {
      // Column 3, counted from zero, is the readable detail text of a plan row.
      out += row.Get<std::string>(3) + "\n";
    }
    return out;
  }

  // Destruction runs upwards: engine_ goes before cfg_ and db_, to which its components refer.
  Ctx ctx_;
  std::filesystem::path old_, dir_;
  std::unique_ptr<sql::DB> db_;
  config::Config cfg_;
  Engine engine_;
  uint64_t org_ = 0, user_ = 0;
  std::mutex mu_;
  bool capturing_ = false;
  std::vector<std::string> statements_;
};

// Judges the plan and not the time taken, so the tables can stay almost empty. The request for
// page 3000 has 2999 × 20 = 59,980 rows before its page, and its statement has to avoid the sort
// as well.
TEST_F(ListOrderTest, EveryPagedListReadsItsDefaultOrderFromAnIndex) {
  struct Case {
    const char* target;
    const char* table;  // the list's own table, as its page statement names it
  } cases[] = {
      {"/organizations?page=1&page_size=20", "organizations"},
      {"/users?page=1&page_size=20", "users"},
      {"/users/options?page=1&page_size=20", "users"},
      {"/roles?page=1&page_size=20", "roles"},
      {"/code-rules?page=1&page_size=20", "code_rules"},
      {"/approval-flows?page=1&page_size=20", "approval_flows"},
      {"/projects?page=1&page_size=20", "projects"},
      {"/projects?page=1&page_size=20&project_scope=all", "projects"},
      {"/projects/options?page=1&page_size=20", "projects"},
      {"/members?page=1&page_size=20", "members"},
      {"/materials?page=1&page_size=20", "materials"},
      {"/materials?page=3000&page_size=20", "materials"},
      {"/equipments?page=1&page_size=20", "equipments"},
      {"/processes?page=1&page_size=20", "processes"},
      {"/finance/intangible-assets?page=1&page_size=20", "intangible_assets"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    const std::string from = std::string("FROM `") + k.table + "`";
    int pages = 0;
    for (const std::string& s : Run(k.target)) {
      // Picks out the page statement. A lookup on another table, or a count without a limit, is
      // passed over.
      if (s.rfind("SELECT", 0) != 0 || s.find(from) == std::string::npos ||
          s.find(" LIMIT 20") == std::string::npos) {
        continue;
      }
      ++pages;
      const std::string plan = Plan(s);
      // SQLite names this step in its plan when it has to sort rows itself instead of reading them
      // in index order.
      EXPECT_EQ(plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << s << "\n" << plan;
    }
    // Zero would mean that the filter matched nothing and no plan was checked at all.
    EXPECT_EQ(pages, 1);
  }
}

}  // namespace
}  // namespace tamrel::container

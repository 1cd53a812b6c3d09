/*
 * Tests the module and organisation checks through a real router, so that both the boolean result
 * and the response they write are seen. The fixture mounts one small route per check behind a step
 * that fakes the session from query parameters. A route answers "passed" only if its check let it
 * through; otherwise the body is what the check wrote. Module grants live in an in-memory
 * database, while organisations come from a counting stub.
 */
#include "internal/handler/module_gate.hpp"

#include <gtest/gtest.h>

#include "internal/auth/password.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {
namespace {

// Organisations 3 and 7 for every user; counts the lookups; fails when told to.
class CountingOrgs : public middleware::OrganizationLookup {
 public:
  std::vector<model::Organization> ListByUserID(const Ctx&, uint64_t) override {
    // Counted before the failure is thrown, so a broken lookup is counted too.
    ++lists;
    if (broken) throw Error("no such table: organization_users");
    model::Organization a, b;
    a.id = 3;
    b.id = 7;
    return {a, b};
  }
  std::optional<model::Organization> ResolveCurrentForUser(const Ctx&, uint64_t,
                                                           std::optional<uint64_t>) override {
    // The checks under test do not call this; it exists because the interface requires it.
    return std::nullopt;
  }
  int lists = 0;
  bool broken = false;
};

// Builds a fresh database, use case and router for each test. Users are added by the test itself,
// so a test that adds none runs against empty tables.
class ModuleGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discards log output during the test; TearDown resets the sink so that the setting does not
    // reach later tests.
    logger::SetSink([](std::string_view) {});
    db_ = sql::DB::Open("sqlite", ":memory:");
    database::AutoMigrate(ctx_, *db_);
    auth_ = std::make_unique<authn::UseCase>(*db_, cfg_, orgs_);
    // The user id comes from "?user=", the current organisation from "?org=", as the
    // session gate would have put them; the checked key or organisation from "?want=".
    auto identity = http::Step{"identity", [](http::Context& c) {
                                 // The "0" prefix makes a missing parameter parse as user 0
                                 // instead of making stoull throw: "" becomes "0", and "12"
                                 // becomes "012", which is still 12.
                                 c.Set(std::string(middleware::kUserIDKey),
                                       uint64_t{std::stoull("0" + std::string(c.Query("user")))});
                                 // Without "?org=" the key stays unset, which lets a test act as a
                                 // request that has no current organisation.
                                 if (c.HasQuery("org")) {
                                   c.Set(std::string(middleware::kOrgIDKey),
                                         uint64_t{std::stoull(std::string(c.Query("org")))});
                                 }
                               }};
    r_.Handle("GET", "/module",
              {identity, {"op", [this](http::Context& c) {
                            // Returning without writing leaves the check's own answer as the
                            // response, as a real operation would.
                            if (!requireModule(c, *auth_, middleware::UserID(c), c.Query("want")))
                              return;
                            c.Text(200, "passed");
                          }}});
    r_.Handle("GET", "/system", {identity, {"op", [this](http::Context& c) {
                                              if (!requireSystemConfig(c, *auth_)) return;
                                              c.Text(200, "passed");
                                            }}});
    r_.Handle(
        "GET", "/org",
        {identity, {"op", [this](http::Context& c) {
                      if (!requireOrgMember(c, orgs_, std::stoull(std::string(c.Query("want")))))
                        return;
                      c.Text(200, "passed");
                    }}});
  }
  void TearDown() override { logger::SetSink(nullptr); }

  // Creates a user and, if grants are given, one role holding them with their enabled flags, then
  // links the two. With no grants there is no role at all, so whatever such a user may do comes
  // from the account itself.
  uint64_t AddUser(std::string account, std::vector<std::pair<std::string, bool>> grants) {
    model::User u;
    // The sequence number keeps the codes distinct: the second user of a test gets USR-2025-2 and,
    // if it has grants, ROL-2025-2.
    u.code = "USR-2025-" + std::to_string(++seq_);
    u.account = std::move(account);
    orm::Create(ctx_, *db_, u);
    if (!grants.empty()) {
      model::Role r;
      r.code = "ROL-2025-" + std::to_string(seq_);
      orm::Create(ctx_, *db_, r);
      for (auto& [m, enabled] : grants) {
        model::RoleModulePermission p{0, r.id, m, enabled};
        orm::Create(ctx_, *db_, p);
      }
      // The link needs both ids, so it follows the creation of the user and the role.
      model::UserRole link{u.id, r.id};
      orm::Create(ctx_, *db_, link);
    }
    return u.id;
  }
  http::testing::Result Get(const std::string& target) { return http::testing::Get(r_, target); }

  Ctx ctx_;
  config::Config cfg_;
  std::unique_ptr<sql::DB> db_;
  CountingOrgs orgs_;
  // Declared after the database, configuration and organisations it is built from, so it is
  // destroyed before them.
  std::unique_ptr<authn::UseCase> auth_;
  http::Router r_;
  int seq_ = 0;
};

constexpr std::string_view kForbidden = R"({"code":10003,"data":{},"message":"无访问权限"})";

// The admin account passes for permission_management without any role, yet is refused
// system_config. A grant counts only when enabled: alice's disabled system_config is refused while
// her project grant passes. The last case names no user, so id 0 is looked up and the missing
// record gives 500 instead of 403.
TEST_F(ModuleGateTest, ModuleKeysFromEnabledGrantsAndTheAdminAccount) {
  uint64_t admin = AddUser("admin", {});
  uint64_t off = AddUser("alice", {{"system_config", false}, {"project", true}});
  uint64_t on = AddUser("bob", {{"system_config", true}});
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/module?user=" + std::to_string(admin) + "&want=permission_management", 200, "passed"},
      {"/module?user=" + std::to_string(admin) + "&want=system_config", 403,
       std::string(kForbidden)},
      {"/system?user=" + std::to_string(admin), 403, std::string(kForbidden)},
      {"/system?user=" + std::to_string(off), 403, std::string(kForbidden)},
      {"/module?user=" + std::to_string(off) + "&want=project", 200, "passed"},
      {"/system?user=" + std::to_string(on), 200, "passed"},
      {"/system", 500, R"({"code":10005,"data":{},"message":"record not found"})"},
  };
  for (const auto& c : cases) {
    auto res = Get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

// The lookup count shows which path was taken, and not just that the answer was right.
TEST_F(ModuleGateTest, OrganisationMemberChecksTheCurrentOneWithoutAQuery) {
  auto res = Get("/org?user=1&org=3&want=3");
  EXPECT_EQ(res.body, "passed");
  // Organisation 3 is the current one, so the stub was not asked.
  EXPECT_EQ(orgs_.lists, 0);
  EXPECT_EQ(Get("/org?user=1&org=3&want=7").body, "passed");
  EXPECT_EQ(Get("/org?user=1&want=7").body, "passed");
  // One lookup for each of the two requests for 7: the first has another current organisation, the
  // second has none.
  EXPECT_EQ(orgs_.lists, 2);
  res = Get("/org?user=1&org=3&want=9");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, kForbidden);
  // The current organisation differs from the wanted one here, so the broken lookup is reached and
  // its text ends up in the 500 answer.
  orgs_.broken = true;
  res = Get("/org?user=1&org=3&want=7");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"code":10005,"data":{},"message":"no such table: organization_users"})");
}

}  // namespace
}  // namespace tamrel::handler

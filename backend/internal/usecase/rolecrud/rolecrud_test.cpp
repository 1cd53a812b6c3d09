/*
 * Exercises role management against real databases, once per backend, and judges the outcome
 * partly from the user's side by asking the login use case which modules a user has. The fixture
 * adds a single user and no role, so each test creates its own roles and the table counts it
 * checks are exact. Refusal turns a thrown error into its text, with an empty text meaning that
 * nothing was thrown.
 */
#include "internal/usecase/rolecrud/rolecrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/logger/logger.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/organizationcrud/organizationcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::rolecrud {
namespace {

RoleInput Input(std::string name, std::vector<std::pair<std::string, bool>> grants) {
  RoleInput in;
  in.name = std::move(name);
  for (auto& [module, enabled] : grants) {
    model::RoleModulePermission p;
    // All permissions get this same id, so passing it on to the insert would give several rows one
    // id.
    p.id = 77;  // ignored
    p.module = module;
    p.enabled = enabled;
    in.permissions.push_back(p);
  }
  return in;
}

using database::testing::Refusal;

class RoleCrudTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so this one has to stop by
    // itself before it uses db_.
    if (IsSkipped()) return;
    uc_ = std::make_unique<RoleCrud>(*db_);
    cfg_.jwt.secret = "0123456789abcdef0123456789abcdef";
    user_ = AddUser("holder");
  }

  uint64_t AddUser(std::string account) {
    model::User u;
    // Derived from the account, so users with different accounts also get different codes.
    u.code = "U-" + account;
    u.account = std::move(account);
    orm::Create(ctx_, *db_, u);
    return u.id;
  }
  std::vector<std::pair<std::string, bool>> Perms(uint64_t role) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& p : uc_->FindRole(ctx_, role).permissions)
      out.push_back({p.module, p.enabled});
    return out;
  }

  config::Config cfg_;
  std::unique_ptr<RoleCrud> uc_;
  uint64_t user_ = 0;
};

TEST_P(RoleCrudTest, CodesFollowTheSeededRole) {
  model::Role seeded;
  seeded.code = ucbase::GenerateCode("ROL", 0);
  seeded.name = "超级管理员";
  orm::Create(ctx_, *db_, seeded);
  // Number 0 is taken by the seeded role, so the next two roles get 1 and 2. The second reuses the
  // name "a", which shows that names may repeat.
  EXPECT_EQ(uc_->CreateRole(ctx_, Input("a", {})).code, ucbase::GenerateCode("ROL", 1));
  model::Role same_name = uc_->CreateRole(ctx_, Input("a", {}));
  EXPECT_EQ(same_name.code, ucbase::GenerateCode("ROL", 2));
}

TEST_P(RoleCrudTest, PermissionsDecideTheHoldersModules) {
  organizationcrud::OrganizationCrud orgs(*db_);
  authn::UseCase auth(*db_, cfg_, orgs);
  model::Role r = uc_->CreateRole(
      ctx_, Input("项目", {{"project", true}, {"finance", false}, {"no_such_key", true}}));
  uc_->SetUsers(ctx_, r.id, {user_});
  EXPECT_EQ(Perms(r.id), (std::vector<std::pair<std::string, bool>>{
                             {"project", true}, {"finance", false}, {"no_such_key", true}}));
  EXPECT_TRUE(auth.HasModule(ctx_, user_, "project"));
  EXPECT_FALSE(auth.HasModule(ctx_, user_, "finance"));

  // a module named twice fails and leaves the old permissions
  std::string err = Refusal([&] {
    uc_->UpdateRole(ctx_, r.id, Input("改名", {{"report", true}, {"report", false}}));
  });
  EXPECT_NE(err, "");
  // The refused call carried a new name as well as the bad list, so the old name proves that the
  // role and its permissions are rolled back together.
  EXPECT_EQ(uc_->FindRole(ctx_, r.id).role.name, "项目");
  EXPECT_EQ(Perms(r.id).size(), 3u);
  // The repeated module fails on every attempt, as a new code cannot cure it. Position 0 makes
  // rfind test the start of the message only; the database's own text may follow.
  EXPECT_EQ(Refusal([&] {
              uc_->CreateRole(ctx_, Input("x", {{"a", true}, {"a", true}}));
            }).rfind("still conflicting after 10 attempts: ", 0),
            0u);
  // Only r is left: none of the ten failed attempts stored a role.
  EXPECT_EQ(orm::From<model::Role>(ctx_, *db_).Count(), 1);

  // "project" is not switched off here but simply absent from the new list, which is enough to
  // take it away.
  uc_->UpdateRole(ctx_, r.id, Input("项目", {{"finance", true}}));
  EXPECT_FALSE(auth.HasModule(ctx_, user_, "project"));
  EXPECT_TRUE(auth.HasModule(ctx_, user_, "finance"));

  // deleting the role takes it from its users
  uc_->DeleteRole(ctx_, {r.id, 999});
  // The unknown id 999 in the same list does not keep r from being deleted.
  EXPECT_FALSE(auth.HasModule(ctx_, user_, "finance"));
  EXPECT_EQ(orm::From<model::UserRole>(ctx_, *db_).Count(), 0);
  EXPECT_EQ(orm::From<model::RoleModulePermission>(ctx_, *db_).Count(), 0);
  EXPECT_EQ(Refusal([&] { uc_->UpdateRole(ctx_, r.id, Input("x", {})); }), "record not found");
}

TEST_P(RoleCrudTest, SetUsersIsAllOrNothing) {
  uint64_t other = AddUser("other");
  model::Role r = uc_->CreateRole(ctx_, Input("r", {}));
  uc_->SetUsers(ctx_, r.id, {other, user_});
  EXPECT_EQ(uc_->FindRole(ctx_, r.id).user_ids.size(), 2u);
  EXPECT_NE(Refusal([&] { uc_->SetUsers(ctx_, r.id, {4, 4}); }), "");
  EXPECT_EQ(uc_->FindRole(ctx_, r.id).user_ids.size(), 2u);

  ucbase::ListQuery lq;
  int64_t total = 0;
  model::Role empty = uc_->CreateRole(ctx_, Input("空", {}));
  std::vector<RoleDTO> rows = uc_->FindRoles(ctx_, lq, &total);
  ASSERT_EQ(total, 2);
  std::map<uint64_t, int64_t> counts;
  // Keyed by role id, so the checks do not depend on the order of the list.
  for (const auto& row : rows) counts[row.role.id] = row.user_count;
  EXPECT_EQ(counts[r.id], 2);
  EXPECT_EQ(counts[empty.id], 0);

  // An empty list is valid and takes the role from all its users.
  uc_->SetUsers(ctx_, r.id, {});
  EXPECT_TRUE(uc_->FindRole(ctx_, r.id).user_ids.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, RoleCrudTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::rolecrud

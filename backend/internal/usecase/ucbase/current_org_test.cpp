/*
 * Runs the current-organisation lookups against the database back ends given as test parameters.
 * The fixture opens an empty database, creates the two tables and seeds three organisations and
 * four memberships before each test; the tests then compare the listing and the resolution with
 * fixed ids. Refusals are folded into a number, so that one table of cases covers a found
 * organisation, none and a refusal alike.
 */
#include "internal/usecase/ucbase/current_org.hpp"

#include <gtest/gtest.h>

#include "platform/orm/migrate.hpp"
#include "platform/orm/orm_test_util.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::ucbase {
namespace {

namespace ot = orm::testing;
using model::Organization;
using model::OrganizationUser;

class CurrentOrgTest : public ::testing::TestWithParam<ot::Backend> {
 protected:
  void SetUp() override {
    db_ = ot::OpenEmpty(GetParam(), {"organizations", "organization_users"});
    // GTEST_SKIP returns from SetUp, so the seeding below never dereferences an empty handle, and
    // a back end that is not configured counts as skipped, not failed.
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
    orm::AutoMigrate(ctx_, *db_, {&Organization::Schema(), &OrganizationUser::Schema()});
    // Ids chosen so that insertion order and id order differ.
    for (uint64_t id : {7, 3, 9}) {
      Organization o;
      o.id = id;
      o.code = "ORG-2025-0" + std::to_string(id);
      o.name = "公司" + std::to_string(id);
      orm::Create(ctx_, *db_, o);
    }
    Member(1, 7);
    Member(1, 3);
    Member(1, 11);  // a membership whose organisation is gone
    Member(5, 9);
  }

  // The model takes the organisation first, the reverse of these parameters; both are uint64_t, so
  // a swap would compile unnoticed.
  void Member(uint64_t user, uint64_t org) {
    OrganizationUser m{org, user};
    orm::Create(ctx_, *db_, m);
  }

  // The id of the current organisation, 0 for none, -1 for a refusal.
  int64_t Current(uint64_t user, std::optional<uint64_t> requested) {
    try {
      auto org = ResolveCurrentForUser(ctx_, *db_, user, requested);
      return org ? static_cast<int64_t>(org->id) : 0;
    } catch (const Error& e) {
      // An Error of another kind still returns -1 but fails the test here, so a case that wants a
      // refusal cannot pass on the wrong error.
      EXPECT_TRUE(errors::Is(e, kErrNoOrganizationAccess)) << e.what();
      EXPECT_STREQ(e.what(), "无访问权限");
      return -1;
    }
  }

  Ctx ctx_;
  ot::TestDatabase db_;
};

TEST_P(CurrentOrgTest, ListsOnlyTheUsersOrganisationsByID) {
  std::vector<Organization> orgs = ListByUserID(ctx_, *db_, 1);
  // ASSERT stops the test before the indexing below. User 1 has three memberships, but 11 has no
  // organisation row, which leaves 3 and 7, with 3 first although 7 was inserted before it.
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0].id, 3u);
  EXPECT_EQ(orgs[0].name, "公司3");
  EXPECT_EQ(orgs[0].code, "ORG-2025-03");
  EXPECT_EQ(orgs[1].id, 7u);
  EXPECT_TRUE(ListByUserID(ctx_, *db_, 2).empty());
}

TEST_P(CurrentOrgTest, ResolvesTheRequestedOrTheLowestOrganisation) {
  struct Case {
    uint64_t user;
    std::optional<uint64_t> requested;
    int64_t want;
  };
  // An absent request picks the lowest id, so user 1 gets 3, while a requested 0 counts as a real
  // request and is refused.
  const Case cases[] = {
      {1, std::nullopt, 3},
      {1, 7, 7},
      {1, 3, 3},
      {1, 9, -1},   // exists, but not the user's
      {1, 11, -1},  // the user's membership, but no such organisation
      {1, 0, -1},
      {5, std::nullopt, 9},
      {2, 9, 0},  // no membership: none, whatever was requested
      {2, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Current(c.user, c.requested), c.want)
        << "user " << c.user << " requested "
        << (c.requested ? std::to_string(*c.requested) : "none");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CurrentOrgTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::ucbase

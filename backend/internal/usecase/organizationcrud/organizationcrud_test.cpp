/*
 * Runs the organisation use case against a migrated database, once for each backend that
 * Backends() returns. The fixture builds a new use case per test on the database of its base class
 * and adds helpers that write projects and read memberships directly through the orm, so results
 * are checked in the tables and not just in return values. Expected errors are compared as text
 * through Refusal.
 */
#include "internal/usecase/organizationcrud/organizationcrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/project.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::organizationcrud {
namespace {

using database::testing::Refusal;

class OrganizationCrudTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp does not leave this function by itself, so the check stops before
    // `db_` is dereferenced.
    if (IsSkipped()) return;
    uc_ = std::make_unique<OrganizationCrud>(*db_);
  }

  OrganizationProfileInput Profile(std::string name) {
    return {std::move(name), "91330000MA", "浙江省", "杭州市", "西湖区", "文三路 1 号"};
  }
  // The counter gives each project its own code within a test: PRJ-1, PRJ-2 and so on.
  uint64_t AddProject(uint64_t org) {
    model::Project p;
    p.code = "PRJ-" + std::to_string(++seq_);
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  // Sorted, so comparisons do not depend on the order of insertion: members set as {3, 1} are read
  // back as 1, 3.
  std::vector<std::pair<uint64_t, uint64_t>> Memberships() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& m :
         orm::From<model::OrganizationUser>(ctx_, *db_).Order("org_id, user_id").Find()) {
      out.push_back({m.org_id, m.user_id});
    }
    return out;
  }

  std::unique_ptr<OrganizationCrud> uc_;
  int seq_ = 0;
};

TEST_P(OrganizationCrudTest, CodesGrowPastTwoDigits) {
  const int year = ucbase::CurrentYear();
  // Pads to two digits and lets longer numbers grow: 1 gives 01, 10 stays 10, 100 stays 100.
  auto code = [&](int n) {
    return "ORG-" + std::to_string(year) + "-" + (n < 10 ? "0" : "") + std::to_string(n);
  };
  EXPECT_EQ(uc_->CreateOrganization(ctx_, Profile("a")).code, code(1));
  // a later year's or another prefix's codes do not count
  model::Organization old;
  old.code = "ORG-" + std::to_string(year - 1) + "-77";
  orm::Create(ctx_, *db_, old);
  // Each round stores a code directly and expects the next one: 09 leads to 10, then 99 to 100.
  // Both creations use the name "same", so names may repeat.
  for (int n : {9, 99}) {
    model::Organization o;
    o.code = code(n);
    orm::Create(ctx_, *db_, o);
    EXPECT_EQ(uc_->CreateOrganization(ctx_, Profile("same")).code, code(n + 1));
  }
}

TEST_P(OrganizationCrudTest, UpdateOverwritesEveryField) {
  model::Organization o = uc_->CreateOrganization(ctx_, Profile("公司"));
  // Empty strings count as values here and must replace the stored ones, while the code stays.
  model::Organization saved = uc_->UpdateOrganization(ctx_, o.id, {"新名", "", "", "", "", ""});
  EXPECT_EQ(saved.code, o.code);
  OrgDetail d = uc_->FindOrganization(ctx_, o.id);
  EXPECT_EQ(d.org.name, "新名");
  EXPECT_EQ(d.org.credit_code, "");
  EXPECT_EQ(d.org.address, "");
  EXPECT_EQ(d.org.province, "");
  EXPECT_EQ(Refusal([&] { uc_->UpdateOrganization(ctx_, 999, Profile("x")); }), "record not found");
}

TEST_P(OrganizationCrudTest, MembersAndDeletion) {
  model::Organization a = uc_->CreateOrganization(ctx_, Profile("a"));
  model::Organization b = uc_->CreateOrganization(ctx_, Profile("b"));
  uc_->SetUsers(ctx_, a.id, {3, 1});
  uc_->SetUsers(ctx_, b.id, {3});
  EXPECT_EQ(Memberships(),
            (std::vector<std::pair<uint64_t, uint64_t>>{{a.id, 1}, {a.id, 3}, {b.id, 3}}));
  // The repeated id fails on insert, after the old rows were deleted; three memberships remaining
  // shows that the delete was rolled back.
  EXPECT_NE(Refusal([&] { uc_->SetUsers(ctx_, a.id, {3, 3}); }), "");
  EXPECT_EQ(Memberships().size(), 3u);

  uint64_t p1 = AddProject(a.id), p2 = AddProject(a.id), p3 = AddProject(b.id);
  ucbase::ListQuery lq;
  // `b` was created second and has the higher code, so it is rows[0] whatever the creation times
  // are.
  lq.order = "code desc, organizations.id asc";
  int64_t total = 0;
  std::vector<OrgDTO> rows = uc_->FindOrganizations(ctx_, lq, &total);
  ASSERT_EQ(total, 2);
  EXPECT_EQ(rows[0].org.id, b.id);
  EXPECT_EQ(rows[1].user_count, 2);
  EXPECT_EQ(rows[1].project_count, 2);
  EXPECT_EQ(rows[0].project_count, 1);

  // An unknown id beside a known one does not make the deletion fail.
  uc_->DeleteOrganization(ctx_, {a.id, 12345});
  EXPECT_EQ(Memberships(), (std::vector<std::pair<uint64_t, uint64_t>>{{b.id, 3}}));
  for (uint64_t p : {p1, p2}) {
    model::Project left = orm::From<model::Project>(ctx_, *db_).Where("id = ?", p).First();
    EXPECT_FALSE(left.org_id) << p;
  }
  EXPECT_EQ(orm::From<model::Project>(ctx_, *db_).Where("id = ?", p3).First().org_id, b.id);
  EXPECT_EQ(Refusal([&] { uc_->FindOrganization(ctx_, a.id); }), "record not found");

  uc_->SetUsers(ctx_, b.id, {});
  EXPECT_TRUE(uc_->FindOrganization(ctx_, b.id).user_ids.empty());
}

TEST_P(OrganizationCrudTest, CurrentOrganisationOfAUser) {
  // 7 is stored and joined before 3, so getting 3 without a request shows that the choice does not
  // follow the order of joining.
  model::Organization seven, three;
  seven.id = 7;
  seven.code = "ORG-7";
  three.id = 3;
  three.code = "ORG-3";
  orm::Create(ctx_, *db_, seven);
  orm::Create(ctx_, *db_, three);
  uc_->SetUsers(ctx_, 7, {5});
  uc_->SetUsers(ctx_, 3, {5});
  EXPECT_EQ(uc_->ResolveCurrentForUser(ctx_, 5, std::nullopt)->id, 3u);
  EXPECT_EQ(uc_->ResolveCurrentForUser(ctx_, 5, 7)->id, 7u);
  EXPECT_EQ(Refusal([&] { uc_->ResolveCurrentForUser(ctx_, 5, 9); }),
            kErrNoOrganizationAccess.text);
  // User 6 has no organisation, so even a requested one gives an empty result, whereas user 5
  // asking for 9 is refused.
  EXPECT_FALSE(uc_->ResolveCurrentForUser(ctx_, 6, 9));
  EXPECT_EQ(uc_->ListByUserID(ctx_, 5).size(), 2u);
}

// Each test runs once per backend, with the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, OrganizationCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::organizationcrud

/*
 * Exercises user administration end to end: creation, update, password reset, signatures, signing
 * links, listing and deletion, on every back end the suite is instantiated with. Each test builds
 * its users through the use case, then checks the outcome by the returned value, by rows read back
 * from the database, or by the text of the refusal. Where a state cannot be reached through the
 * use case, such as a signature 90 days old, the test writes the columns directly. Codes and row
 * counts are compared with fixed numbers, so every test needs a database that starts without
 * users.
 */
#include "internal/usecase/usercrud/usercrud.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "internal/auth/password.hpp"
#include "internal/database/testing.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/ucbase/at_once_testing.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::usercrud {
namespace {

// The eight-byte PNG signature and three filler bytes, 11 in all. It is no picture that could be
// decoded, yet the tests expect it to be accepted and stored unchanged, so a stricter image check
// would need a real sample here.
std::string Png() {
  return "data:image/png;base64," + crypto::Base64Encode(std::string("\x89PNG\r\n\x1a\nabc", 11));
}

using database::testing::Refusal;

// The base fixture supplies ctx_ and db_; the test parameter selects the back end. Tests call uc_
// for the behaviour under test and go to db_ directly to prepare or inspect rows.
class UserCrudTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp only returns from that function. Without this check the code
    // would go on to dereference db_ for a test that is not going to run.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UserCrud>(*db_);
  }

  // Gives the least a creation needs: a password within the length rule and a name. The role,
  // organisation and project lists stay empty, so a test adds just the links it is about.
  CreateUserInput NewUser(std::string account) {
    CreateUserInput in;
    in.account = std::move(account);
    in.password = "Initial-pass-1";
    in.name = "张三";
    return in;
  }
  // No organisation row is created: the tests use bare ids such as 3 and 4. With std::nullopt the
  // project belongs to no organisation. The id is read after Create, which fills it in.
  uint64_t AddProject(std::optional<uint64_t> org) {
    model::Project p;
    p.code = "PRJ-" + std::to_string(++seq_);
    p.org_id = org;
    orm::Create(ctx_, *db_, p);
    return p.id;
  }
  // Reads the row anew, so assertions see what was stored and not what a call returned.
  model::User Load(uint64_t id) {
    return orm::From<model::User>(ctx_, *db_).Where("id = ?", id).First();
  }
  template <typename T>
  int64_t Count(const std::string& where, uint64_t id) {
    return orm::From<T>(ctx_, *db_).Where(where, id).Count();
  }

  std::unique_ptr<UserCrud> uc_;
  // Starts at 0 for each test, because GoogleTest builds a new fixture object per test; it keeps
  // project codes distinct within one test.
  int seq_ = 0;
};

TEST_P(UserCrudTest, PasswordRule) {
  // The upper limit counts bytes: 25 three-byte characters are far fewer than 72 characters, but
  // their 75 bytes are refused. Eight blanks have the length and are still refused, while blanks
  // around other text count towards it.
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"1234567", false},
      {"        ", false},
      {"密码密码密码密码", true},  // 8 characters, 24 bytes
      {std::string(72, 'a'), true},
      {std::string(73, 'a'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += "密";
         return s;
       }(),
       false},             // 75 bytes
      {" padded ", true},  // 8 characters, not trimmed
  };
  // Accounts become pw1 to pw7 in table order. The check after the loop looks up pw7, the padded
  // password, so a case inserted before it shifts that number.
  int n = 0;
  for (const Case& k : cases) {
    CreateUserInput in = NewUser("pw" + std::to_string(++n));
    in.password = k.password;
    // Refusal gives the text of the error the call raised, or an empty string if it went through;
    // an accepted case therefore expects "".
    std::string err = Refusal([&] { uc_->CreateUser(ctx_, in); });
    EXPECT_EQ(err, k.ok ? "" : "密码长度需为 8-72 个字符") << k.password;
  }
  // the password is hashed as given, blanks included
  model::User u = orm::From<model::User>(ctx_, *db_).Where("account = ?", "pw7").First();
  EXPECT_TRUE(auth::CheckPassword(u.password_hash, " padded "));
  EXPECT_FALSE(auth::CheckPassword(u.password_hash, "padded"));
}

TEST_P(UserCrudTest, CreateGivesCodeDefaultsAndLinks) {
  uint64_t org = 3;
  uint64_t project = AddProject(org);
  CreateUserInput in = NewUser("zhang");
  // Repeated ids must collapse into one link each: {2, 2, 5} is read back as {2, 5}, and the
  // doubled project below as a single one.
  in.role_ids = {2, 2, 5};
  in.organization_ids = {org};
  in.project_ids = {project, project};
  model::User u = uc_->CreateUser(ctx_, in);
  // The first user of an empty database gets number 1; the second creation at the end of the test
  // must get 2.
  EXPECT_EQ(u.code, ucbase::GenerateCode("USR", 1));
  EXPECT_EQ(u.status, "enabled");
  EXPECT_TRUE(u.must_change_password);
  EXPECT_EQ(u.token_version, 0u);
  // The links are not taken from the creation's result but read back through the detail query.
  UserDTO d = uc_->FindUserDetail(ctx_, u.id);
  EXPECT_EQ(d.role_ids, (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(d.organization_ids, (std::vector<uint64_t>{org}));
  EXPECT_EQ(d.project_ids, (std::vector<uint64_t>{project}));
  EXPECT_EQ(uc_->CreateUser(ctx_, NewUser("li")).code, ucbase::GenerateCode("USR", 2));
}

TEST_P(UserCrudTest, ProjectsMustBelongToTheGivenOrganisations) {
  // One project of organisation 3, one of organisation 4 and one without an organisation.
  uint64_t mine = AddProject(3), other = AddProject(4), loose = AddProject(std::nullopt);
  // Every project must belong to one of the organisations given in the same input. {3, 4} covers a
  // project of each, {3} covers neither the project of 4 nor the loose one, and 999 is the id of
  // no project. Two empty lists are fine.
  struct Case {
    std::vector<uint64_t> orgs, projects;
    bool ok;
  } cases[] = {
      {{}, {mine}, false},   {{3}, {mine}, true},
      {{3}, {other}, false}, {{3, 4}, {mine, other}, true},
      {{3}, {loose}, false}, {{3}, {999}, false},
      {{}, {}, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    CreateUserInput in = NewUser("p" + std::to_string(++n));
    in.organization_ids = k.orgs;
    in.project_ids = k.projects;
    std::string err = Refusal([&] { uc_->CreateUser(ctx_, in); });
    // All four refusals carry the same text, so an unknown project is not told apart from one of
    // another organisation.
    EXPECT_EQ(err, k.ok ? "" : kErrProjectNotInOrganization.text) << n;
    // a refused creation leaves nothing behind
    EXPECT_EQ(orm::From<model::User>(ctx_, *db_).Where("account = ?", in.account).Exists(), k.ok);
  }
  // No case names a role, so even the accepted creations must not write a role link.
  EXPECT_EQ(orm::From<model::UserRole>(ctx_, *db_).Count(), 0);
}

// An account is taken only by its exact text: every other spelling is a user of its own,
// on every back end. A taken account is refused at once by its own text, never by the
// database's message, and leaves nothing behind.
TEST_P(UserCrudTest, AccountsAreTakenByTheirExactText) {
  uc_->CreateUser(ctx_, NewUser("admin"));
  uc_->CreateUser(ctx_, NewUser("José"));
  // The spellings differ from the two accounts by case, a trailing blank, a dotless i, full-width
  // letters or a missing accent. A collation that folds any of these would refuse the creation or
  // count more than one row below.
  for (const char* other : {"ADMIN", "Admin", "admin ", "admın", "ａｄｍｉｎ", "Jose", "JOSÉ"}) {
    EXPECT_EQ(Refusal([&] { uc_->CreateUser(ctx_, NewUser(other)); }), "") << other;
    EXPECT_EQ(orm::From<model::User>(ctx_, *db_).Where("account = ?", other).Count(), 1) << other;
  }
  const int64_t users = orm::From<model::User>(ctx_, *db_).Count();
  // Two accounts plus the seven spellings. It is an assertion that ends the test, as the later
  // comparison with this count would prove little if it were wrong.
  ASSERT_EQ(users, 9);
  // "admin " with its blank is taken by now, because the loop above created it as a user of its
  // own.
  for (const char* taken : {"admin", "José", "admin "}) {
    CreateUserInput again = NewUser(taken);
    // The role gives a refused creation something to leave behind; the count of role links at the
    // end must still be 0.
    again.role_ids = {9};
    EXPECT_EQ(Refusal([&] { uc_->CreateUser(ctx_, again); }), "该账号已被使用") << taken;
  }
  EXPECT_EQ(orm::From<model::User>(ctx_, *db_).Count(), users);
  EXPECT_EQ(orm::From<model::UserRole>(ctx_, *db_).Count(), 0);
}

TEST_P(UserCrudTest, CreationsAtOneMomentQueueForTheirCodes) {
  // Forty creations at once, more than the password hashing queues, each account asked
  // for twice: one of each pair is made, the other is refused as taken, none is refused
  // for load (each waits for its hashing turn) and none gives up after its retries; the
  // codes made follow each other without a gap.
  constexpr int kCreations = 40;
  // Stops the build if the hashing queue ever grows to 40 or more, since the test would then no
  // longer overfill it; kCreations has to be raised along with it.
  static_assert(kCreations > static_cast<int>(auth::kMaxPendingHashes));
  auto [results, failures] = ucbase::testing::AtOnce(kCreations, [&](int i) {
    // Integer division pairs the calls: 0 and 1 both ask for u00, 38 and 39 both for u19.
    const CreateUserInput in = NewUser(fmt::format("u{:02d}", i / 2));
    std::string code;
    // The refusal is caught inside the call and becomes its result, so an account already taken
    // does not count among the failures. Each call uses a background context instead of the
    // fixture's ctx_.
    const std::string refusal = Refusal([&] { code = uc_->CreateUser(Ctx::Background(), in).code; });
    return refusal.empty() ? code : refusal;
  });
  EXPECT_EQ(failures, std::vector<std::string>{});  // Refusal caught them all
  std::vector<std::string> want;
  // Twenty codes, numbered 1 to 20, and twenty refusals make up the 40 results. A code lost to a
  // refused creation would leave a gap and fail the comparison.
  for (int i = 1; i <= kCreations / 2; ++i) want.push_back(ucbase::GenerateCode("USR", i));
  for (int i = 0; i < kCreations / 2; ++i) want.push_back("该账号已被使用");
  // Which call of a pair wins is left open, so both lists are sorted and compared as collections.
  std::sort(want.begin(), want.end());
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, want);
}

TEST_P(UserCrudTest, UpdateRaisesTheTokenVersionOnStatusOrPasswordOnce) {
  model::User u = uc_->CreateUser(ctx_, NewUser("tv"));
  // the user changed the password meanwhile
  orm::From<model::User>(ctx_, *db_)
      .Where("id = ?", u.id)
      .Updates({{"must_change_password", false}});
  // The steps build on each other: each starts from the status, password and version the one
  // before left, so they cannot be reordered. An empty status or password leaves the stored one
  // alone.
  struct Step {
    std::string status, password;
    uint64_t version;
    bool must_change;
  } steps[] = {
      {"", "", 0, false},                      // nothing changes
      {"enabled", "", 0, false},               // same status
      {"disabled", "", 1, false},              // status change
      {"enabled", "New-password-9", 2, true},  // both: one increment
      {"", "Other-password-9", 3, true},       // password alone
  };
  for (const Step& s : steps) {
    UpdateUserInput in;
    // The first step changes the name from the one NewUser gave, and the version still has to stay
    // 0: a new name alone ends no session.
    in.name = "李四";
    in.status = s.status;
    in.password = s.password;
    uc_->UpdateUser(ctx_, u.id, in);
    model::User now = Load(u.id);
    EXPECT_EQ(now.token_version, s.version) << s.status << "/" << s.password;
    EXPECT_EQ(now.must_change_password, s.must_change) << s.status << "/" << s.password;
  }
  EXPECT_TRUE(auth::CheckPassword(Load(u.id).password_hash, "Other-password-9"));
  UpdateUserInput bad;
  bad.name = "x";
  bad.password = "short";
  EXPECT_EQ(Refusal([&] { uc_->UpdateUser(ctx_, u.id, bad); }), "密码长度需为 8-72 个字符");
  // The password is still too short here, yet the answer is the missing record: an unknown user is
  // reported ahead of the password rule.
  EXPECT_EQ(Refusal([&] { uc_->UpdateUser(ctx_, 999, bad); }), "record not found");
}

TEST_P(UserCrudTest, UpdateReplacesTheListsAndTheSignature) {
  uint64_t project = AddProject(3);
  CreateUserInput in = NewUser("lists");
  in.role_ids = {1};
  in.organization_ids = {3};
  in.project_ids = {project};
  model::User u = uc_->CreateUser(ctx_, in);

  // The three lists are left empty on purpose of the check below: an update replaces them as a
  // whole, so an empty list removes the links made at creation.
  UpdateUserInput up;
  up.name = "王五";
  up.signature = Png();
  uc_->UpdateUser(ctx_, u.id, up);
  UserDTO d = uc_->FindUserDetail(ctx_, u.id);
  EXPECT_TRUE(d.role_ids.empty() && d.organization_ids.empty() && d.project_ids.empty());
  EXPECT_EQ(d.signature, Png());
  EXPECT_TRUE(d.signature_valid);
  ASSERT_TRUE(d.user.signature_signed_at);

  // without the key the signature stays; empty clears it
  up.signature.reset();
  // The project belongs to organisation 3, but organization_ids is empty in this input. The stored
  // links do not help: the input has to name the organisation itself.
  up.project_ids = {project};
  EXPECT_EQ(Refusal([&] { uc_->UpdateUser(ctx_, u.id, up); }), kErrProjectNotInOrganization.text);
  EXPECT_EQ(Load(u.id).name, "王五");  // the refused update changed nothing
  // Without this the next update would be refused for the same reason as the last.
  up.project_ids.clear();
  uc_->UpdateUser(ctx_, u.id, up);
  EXPECT_EQ(Load(u.id).signature, Png());
  // An empty value that is present differs from an absent one: it removes the image and the
  // signing time together.
  up.signature = "";
  uc_->UpdateUser(ctx_, u.id, up);
  EXPECT_EQ(Load(u.id).signature, "");
  EXPECT_FALSE(Load(u.id).signature_signed_at);
  // Only the fact of a refusal is checked for a GIF, not its wording.
  up.signature = "data:image/gif;base64,R0lGOD";
  EXPECT_NE(Refusal([&] { uc_->UpdateUser(ctx_, u.id, up); }), "");
}

TEST_P(UserCrudTest, ResetPasswordEndsSessionsAndForcesAChange) {
  model::User u = uc_->CreateUser(ctx_, NewUser("reset"));
  // The generated password is returned in plain text, and the stored hash must match it. The
  // version goes from 0 to 1.
  std::string pw = uc_->ResetPassword(ctx_, u.id);
  EXPECT_EQ(pw.size(), 12u);
  model::User now = Load(u.id);
  EXPECT_EQ(now.token_version, 1u);
  EXPECT_TRUE(now.must_change_password);
  EXPECT_TRUE(auth::CheckPassword(now.password_hash, pw));
  EXPECT_EQ(Refusal([&] { uc_->ResetPassword(ctx_, 999); }), "record not found");
}

TEST_P(UserCrudTest, ListShowsStateButNotTheImage) {
  model::User u = uc_->CreateUser(ctx_, NewUser("sig"));
  uc_->SaveUserSignature(ctx_, u.id, Png());
  // A second user with the same name, so the keyword can tell the two apart only by account.
  uc_->CreateUser(ctx_, NewUser("other"));
  ucbase::ListQuery lq;
  // The keyword must be trimmed and compared without regard to case to find "sig".
  lq.filters["keyword"] = " SIG ";
  int64_t total = 0;
  std::vector<UserDTO> rows = uc_->FindUsers(ctx_, lq, &total);
  // Ends the test before rows[0] is read if the filter matched another number of users.
  ASSERT_EQ(total, 1);
  // The list leaves out the image, but validity and expiry must still be worked out from the
  // stored signature.
  EXPECT_EQ(rows[0].signature, "");
  EXPECT_TRUE(rows[0].signature_valid);
  EXPECT_TRUE(rows[0].signature_expires_at);
  json::Writer w;
  WriteJSON(w, rows[0]);
  std::string json = w.Take();
  EXPECT_EQ(json.find("password_hash"), std::string::npos);
  // The searched text spans neighbouring keys, so it also fixes their order. The quote after
  // signature_expires_at shows a string and not null.
  EXPECT_NE(json.find(R"("signature":"","signature_expires_at":")"), std::string::npos) << json;
  // Unset lists must appear as [] and close the object.
  EXPECT_NE(json.find(R"("role_ids":[],"organization_ids":[],"project_ids":[]})"),
            std::string::npos)
      << json;
}

TEST_P(UserCrudTest, OptionsPaging) {
  for (int i = 0; i < 12; ++i) uc_->CreateUser(ctx_, NewUser("opt" + std::to_string(i)));
  int64_t total = 0;
  // Page 0 and size 0 fall back to the first page of ten.
  EXPECT_EQ(uc_->FindUserOptions(ctx_, "", 0, 0, &total).size(), 10u);
  EXPECT_EQ(total, 12);
  EXPECT_EQ(uc_->FindUserOptions(ctx_, "", 2, 10, &total).size(), 2u);
  EXPECT_EQ(uc_->FindUserOptions(ctx_, "", 1, 1000, &total).size(), 12u);
  // The last page number there is lies beyond every list; its offset does not wrap.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(uc_->FindUserOptions(ctx_, "", kMax, 10, &total).size(), 0u);
  EXPECT_EQ(uc_->FindUserOptions(ctx_, "", kMax, kMax, &total).size(), 0u);
  // The total counts all matches, even when the requested page is empty.
  EXPECT_EQ(total, 12);
  std::vector<model::User> one = uc_->FindUserOptions(ctx_, " OPT11 ", 1, 10, &total);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(one[0].account, "opt11");
  EXPECT_EQ(one[0].name, "张三");
  EXPECT_FALSE(one[0].code.empty());
  EXPECT_EQ(one[0].password_hash, "");  // only the four columns were read

  // Pages follow the id, whatever order the database keeps the rows in (PostgreSQL puts
  // a changed row at the end of its table).
  std::vector<uint64_t> ids =
      orm::From<model::User>(ctx_, *db_).Order("id asc").Pluck<uint64_t>("id");
  // Rewriting the three lowest ids is what moves them within a PostgreSQL table; a query without
  // an order by id could then return them last.
  db_->Exec(ctx_, "UPDATE users SET name = ? WHERE id IN ?",
            {std::string("李四"), std::vector<uint64_t>(ids.begin(), ids.begin() + 3)});
  std::vector<uint64_t> paged;
  // Twelve users in pages of five give 5, 5 and 2 ids, which joined must equal the full list with
  // none repeated or skipped.
  for (int64_t page = 1; page <= 3; ++page) {
    for (const model::User& u : uc_->FindUserOptions(ctx_, "", page, 5, &total))
      paged.push_back(u.id);
  }
  EXPECT_EQ(paged, ids);
}

TEST_P(UserCrudTest, SignatureStateAndDeletion) {
  model::User u = uc_->CreateUser(ctx_, NewUser("del"));
  SignatureInfo none = uc_->FindUserSignatureInfo(ctx_, u.id);
  EXPECT_FALSE(none.valid);
  EXPECT_FALSE(none.signed_at);
  // signed exactly 90 days ago: no longer valid
  orm::From<model::User>(ctx_, *db_)
      .Where("id = ?", u.id)
      .Updates({{"signature", Png()},
                {"signature_signed_at", orm::Now() - std::chrono::seconds(7776000)}});
  // 7776000 seconds are 90 × 86400. The limit itself is already outside the valid span, so a
  // signature of that age must not pass.
  EXPECT_FALSE(uc_->FindUserSignatureInfo(ctx_, u.id).valid);
  EXPECT_EQ(Refusal([&] { uc_->SaveUserSignature(ctx_, 999, Png()); }), "record not found");

  // Gives the deletion a signing link to take along; the link count below must drop to 0.
  uc_->IssueUserSignToken(ctx_, u.id, 1);
  // The unknown id 12345 is passed over and does not stop the deletion of the real user.
  uc_->DeleteUser(ctx_, {u.id, 12345});
  EXPECT_EQ(orm::From<model::User>(ctx_, *db_).Count(), 0);
  EXPECT_EQ(orm::From<model::UserSignToken>(ctx_, *db_).Count(), 0);
}

TEST_P(UserCrudTest, SigningLinkOfAUser) {
  model::User u = uc_->CreateUser(ctx_, NewUser("link"));
  // User id 0 is refused like any unknown user, so no link without an owner comes about.
  EXPECT_EQ(Refusal([&] { uc_->IssueUserSignToken(ctx_, 0, 1); }), "record not found");
  model::UserSignToken t = uc_->IssueUserSignToken(ctx_, u.id, 1);
  EXPECT_EQ(t.created_by, 1u);
  SignTokenUser who = uc_->FindUserSignToken(ctx_, t.token);
  EXPECT_EQ(who.user_id, u.id);
  EXPECT_EQ(who.name, "张三");
  EXPECT_EQ(uc_->ConsumeUserSignToken(ctx_, t.token, Png()), u.id);
  model::User signed_user = Load(u.id);
  model::UserSignToken used =
      orm::From<model::UserSignToken>(ctx_, *db_).Where("id = ?", t.id).First();
  EXPECT_EQ(signed_user.signature, Png());
  // The signature and the spent link must carry the same moment.
  EXPECT_EQ(signed_user.signature_signed_at, used.used_at);

  // a link whose user is gone cannot be used, and stays unused
  model::UserSignToken orphan = uc_->IssueUserSignToken(ctx_, u.id, 1);
  // Deletes the row past the use case, because DeleteUser would remove the link as well and leave
  // no orphan to test.
  orm::From<model::User>(ctx_, *db_).Where("id = ?", u.id).Delete();
  EXPECT_EQ(Refusal([&] { uc_->FindUserSignToken(ctx_, orphan.token); }),
            signtoken::kErrSignTokenInvalid.text);
  EXPECT_EQ(Refusal([&] { uc_->ConsumeUserSignToken(ctx_, orphan.token, Png()); }),
            signtoken::kErrSignTokenInvalid.text);
  EXPECT_FALSE(
      orm::From<model::UserSignToken>(ctx_, *db_).Where("id = ?", orphan.id).First().used_at);
}

// Runs every TEST_P above once for each back end the list returns.
INSTANTIATE_TEST_SUITE_P(Backends, UserCrudTest, ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) {
                           // GoogleTest needs names that are unique and made of letters, digits
                           // and underscores, so the name comes from a helper and not from the raw
                           // parameter.
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::usercrud

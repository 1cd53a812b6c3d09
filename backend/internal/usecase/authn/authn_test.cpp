/*
 * Runs the UseCase of authn.hpp against a migrated in-memory SQLite database, with real password
 * hashes and real signed tokens. Tests write their users, roles and organisations straight through
 * the ORM, call the use case, then compare its results, its error texts and the rows read back.
 * The limiter reads the time from now_, which a test moves forward by hand; token times follow the
 * real clock. Gtest builds a new fixture for each test, so neither rows nor counted failures carry
 * over.
 */
#include "internal/usecase/authn/authn.hpp"

#include <gtest/gtest.h>

#include "internal/auth/jwt.hpp"
#include "internal/auth/password.hpp"
#include "internal/database/models.hpp"
#include "internal/logger/logger.hpp"
#include "internal/usecase/organizationcrud/organizationcrud.hpp"
#include "internal/usecase/ucbase/current_org.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::authn {
namespace {

using model::User;
using std::chrono::minutes;
using std::chrono::seconds;

// Both the configuration and the tests use this key, so a test can parse an issued token or sign
// one of its own that the use case accepts.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

class AuthnTest : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before the first insert, and the secret must be set
  // before the UseCase is built, because its constructor copies it. The clock lambda captures the
  // fixture, so a later change of now_ reaches the limiter.
  void SetUp() override {
    logger::SetSink([](std::string_view) {});
    db_ = sql::DB::Open("sqlite", ":memory:");
    database::AutoMigrate(ctx_, *db_);
    cfg_.jwt.secret = std::string(kSecret);
    orgs_ = std::make_unique<organizationcrud::OrganizationCrud>(*db_);
    uc_ = std::make_unique<UseCase>(*db_, cfg_, *orgs_, [this] { return now_; });
  }
  // The sink is set through a free function and is not part of the fixture, so it has to be put
  // back after each test.
  void TearDown() override { logger::SetSink(nullptr); }

  // Gives the user with the id that the insert filled in. The password is hashed here, so callers
  // pass it in clear and log in with the same text.
  User AddUser(std::string account, std::string password, std::string status = "enabled",
               bool must_change = false) {
    User u;
    // AddRole draws from the same counter, so no two users or roles of a test share a number.
    u.code = "USR-2025-" + std::to_string(++seq_);
    u.account = std::move(account);
    u.password_hash = auth::HashPassword(password);
    u.name = "用户" + std::to_string(seq_);
    u.status = std::move(status);
    u.must_change_password = must_change;
    orm::Create(ctx_, *db_, u);
    return u;
  }
  // Each grant pairs a module key with its enabled flag; false still stores a row, which is how a
  // disabled grant is set up. The returned id goes to Link.
  uint64_t AddRole(std::vector<std::pair<std::string, bool>> grants) {
    model::Role r;
    r.code = "ROL-2025-" + std::to_string(++seq_);
    r.name = "角色";
    orm::Create(ctx_, *db_, r);
    for (auto& [module, enabled] : grants) {
      model::RoleModulePermission p{0, r.id, module, enabled};
      orm::Create(ctx_, *db_, p);
    }
    return r.id;
  }
  void Link(uint64_t user_id, uint64_t role_id) {
    model::UserRole l{user_id, role_id};
    orm::Create(ctx_, *db_, l);
  }
  // The caller picks the id, so organisations can be inserted out of order to test the sorting.
  void AddOrg(uint64_t id, std::vector<uint64_t> members) {
    model::Organization o;
    o.id = id;
    o.code = "ORG-2025-" + std::to_string(id);
    o.name = "公司" + std::to_string(id);
    orm::Create(ctx_, *db_, o);
    for (uint64_t m : members) {
      model::OrganizationUser ou{id, m};
      orm::Create(ctx_, *db_, ou);
    }
  }
  // A User from AddUser keeps the values of its creation; whatever the use case wrote since then
  // shows only in a fresh read.
  User Reload(uint64_t id) { return orm::From<User>(ctx_, *db_).Where("id = ?", id).First(); }

  // The text of the error that `fn` throws, and whether it has `kind`.
  template <typename F>
  std::string Failure(F&& fn, const ErrorKind& kind) {
    // Only Error is caught. Another exception type leaves the helper and fails the test through
    // gtest.
    try {
      fn();
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kind)) << e.what();
      return e.what();
    }
    // A call that throws nothing marks the test as failed but lets it run on; the empty text then
    // also fails a caller that compares the message.
    ADD_FAILURE() << "no error, expected " << kind.text;
    return "";
  }

  Ctx ctx_;
  config::Config cfg_;
  // uc_ refers to *db_ and *orgs_, and orgs_ is built on *db_. Members are destroyed in reverse
  // order, so this declaration order lets each user go before what it uses.
  std::unique_ptr<sql::DB> db_;
  std::unique_ptr<organizationcrud::OrganizationCrud> orgs_;
  std::unique_ptr<UseCase> uc_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  int seq_ = 0;
};

TEST_F(AuthnTest, LoginRefusesAllBadCausesAlikeAndIssuesTokensOfTheUsersVersion) {
  User alice = AddUser("alice", "correct-horse");
  AddUser("bob", "correct-horse", "disabled");
  // The last two cases differ from the stored account only in letter case or a trailing blank: the
  // log-in neither folds nor trims what was typed.
  struct Case {
    std::string account, password;
  } cases[] = {{"alice", "wrong-horse"},
               {"bob", "correct-horse"},
               {"nobody", "correct-horse"},
               {"Alice", "correct-horse"},
               {"alice ", "correct-horse"}};
  for (const auto& c : cases) {
    // Every cause costs the same one bcrypt check, so the answer's time tells none apart.
    const uint64_t checks = auth::PasswordChecksRun();
    EXPECT_EQ(Failure([&] { uc_->Login(ctx_, c.account, c.password, "10.0.0.1"); },
                      kErrInvalidCredentials),
              "账号或密码错误")
        << c.account;
    EXPECT_EQ(auth::PasswordChecksRun() - checks, 1u) << c.account;
  }

  // A version other than the initial 0 shows that the token carries the stored value: a fixed 0
  // would fail the check for 3 below.
  orm::From<User>(ctx_, *db_).Where("id = ?", alice.id).Updates({{"token_version", sql::Value(3)}});
  // The five failures above all came from this address but stay under the ten that lock, so the
  // right password still works here.
  LoginResult r = uc_->Login(ctx_, "alice", "correct-horse", "10.0.0.1");
  EXPECT_EQ(r.user.id, alice.id);
  auth::TokenClaims claims = auth::Parse(kSecret, r.token);
  EXPECT_EQ(claims.user_id, alice.id);
  EXPECT_EQ(claims.token_version, 3u);
  EXPECT_EQ(uc_->ValidateSession(ctx_, r.token), (middleware::Session{alice.id, false}));
  json::Writer w;
  WriteJSON(w, r);
  std::string out = w.Take();
  EXPECT_EQ(out.find("password_hash"), std::string::npos) << out;
  EXPECT_EQ(out.find("token_version"), std::string::npos) << out;
  // rfind from position 0 can match only at the very start, so this also fixes "token" as the
  // first key.
  EXPECT_EQ(out.rfind(R"({"token":")", 0), 0u) << out;
}

TEST_F(AuthnTest, TenFailuresLockTheAccountForThatAddressOnly) {
  User alice = AddUser("alice", "correct-horse");
  // The tenth failure still answers as wrong credentials; the lock shows from the next attempt on.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Failure([&] { uc_->Login(ctx_, "alice", "nope-nope", "10.0.0.1"); },
                      kErrInvalidCredentials),
              "账号或密码错误")
        << "attempt " << i + 1;
  }
  // Locked even for the right password; the text counts the minutes left (9:59 → 10).
  now_ += seconds(1);
  EXPECT_EQ(
      Failure([&] { uc_->Login(ctx_, "alice", "correct-horse", "10.0.0.1"); }, kErrTooManyAttempts),
      "登录失败次数过多,请 10 分钟后再试");
  // Together with the first second, 9:30 of the ten minutes have passed. The 30 seconds left are
  // rounded up to 1 minute, never down to 0.
  now_ += minutes(9) + seconds(29);
  EXPECT_EQ(
      Failure([&] { uc_->Login(ctx_, "alice", "correct-horse", "10.0.0.1"); }, kErrTooManyAttempts),
      "登录失败次数过多,请 1 分钟后再试");
  // The lock belongs to the pair of account and address, so the same account logs in from
  // elsewhere while the first address is still locked.
  EXPECT_EQ(uc_->Login(ctx_, "alice", "correct-horse", "10.0.0.2").user.id, alice.id);
  // Now 10:01 have passed since the tenth failure, just beyond the lock.
  now_ += seconds(31);
  EXPECT_EQ(uc_->Login(ctx_, "alice", "correct-horse", "10.0.0.1").user.id, alice.id);

  // A disabled user's right password counts as a failure like any other.
  AddUser("carol", "correct-horse", "disabled");
  for (int i = 0; i < 10; ++i) {
    Failure([&] { uc_->Login(ctx_, "carol", "correct-horse", "10.0.0.1"); },
            kErrInvalidCredentials);
  }
  Failure([&] { uc_->Login(ctx_, "carol", "correct-horse", "10.0.0.1"); }, kErrTooManyAttempts);
}

// The hashing queue is shared by every log-in: an address that already holds its places
// in it is refused at once, without a check and without counting a failure, while other
// addresses still log in; places come back when the check ends, also a failed one.
TEST_F(AuthnTest, OneAddressHoldsOnlyItsShareOfTheHashingQueue) {
  User alice = AddUser("alice", "correct-horse");
  auth::ClientPlaces& places = uc_->hashing_places();
  // Each Held keeps one place for as long as it lives, so the vector stands for log-ins that are
  // still waiting for their hash.
  std::vector<auth::ClientPlaces::Held> flood;
  for (int i = 0; i < kHashPlacesPerClient; ++i) flood.push_back(places.Take("10.0.0.9"));
  // If the last Take succeeded, the address holds its full share; without that the refusals below
  // would prove nothing.
  ASSERT_TRUE(flood.back());

  const uint64_t checks = auth::PasswordChecksRun();
  for (const char* account : {"alice", "flood-name-1", "flood-name-2"}) {
    Failure([&] { uc_->Login(ctx_, account, "correct-horse", "10.0.0.9"); }, auth::kErrHashingBusy);
  }
  // No check ran and the limiter has no entry, so the refusal comes before both. Were it counted,
  // a flood from one address could lock accounts that never had a password tried.
  EXPECT_EQ(auth::PasswordChecksRun(), checks);
  EXPECT_EQ(uc_->limiter().Size(), 0u);
  EXPECT_EQ(uc_->Login(ctx_, "alice", "correct-horse", "10.0.0.1").user.id, alice.id);
  Failure([&] { uc_->Login(ctx_, "nobody", "correct-horse", "10.0.0.2"); }, kErrInvalidCredentials);
  EXPECT_EQ(places.HeldBy("10.0.0.1"), 0);
  EXPECT_EQ(places.HeldBy("10.0.0.2"), 0);

  // Dropping one handle frees one of the two places. The log-in takes it and gives it back, which
  // leaves the one still in the vector.
  flood.pop_back();
  EXPECT_EQ(uc_->Login(ctx_, "alice", "correct-horse", "10.0.0.9").user.id, alice.id);
  EXPECT_EQ(places.HeldBy("10.0.0.9"), kHashPlacesPerClient - 1);
}

TEST_F(AuthnTest, WeakPasswordForcesAChangeOnce) {
  // This password has to be in WeakPasswords(), or the log-in would leave the flag unset.
  User u = AddUser("weak", "velok572");
  LoginResult r = uc_->Login(ctx_, "weak", "velok572", "10.0.0.1");
  EXPECT_TRUE(r.user.must_change_password);
  // The flag is written to the row and not just to the reply, so the session check, which reads
  // the user again, reports it too.
  EXPECT_TRUE(Reload(u.id).must_change_password);
  EXPECT_EQ(uc_->ValidateSession(ctx_, r.token), (middleware::Session{u.id, true}));

  // A flag that is already stored survives a log-in with a password that is not weak; the log-in
  // sets it but does not clear it.
  User strong = AddUser("strong", "a-long-password", "enabled", true);
  EXPECT_TRUE(uc_->Login(ctx_, "strong", "a-long-password", "10.0.0.1").user.must_change_password);
  User other = AddUser("other", "a-long-password");
  EXPECT_FALSE(uc_->Login(ctx_, "other", "a-long-password", "10.0.0.1").user.must_change_password);
  EXPECT_FALSE(Reload(other.id).must_change_password);
}

TEST_F(AuthnTest, SessionsEndWithTheVersionTheUserOrTheToken) {
  User u = AddUser("alice", "correct-horse");
  std::string token = uc_->Login(ctx_, "alice", "correct-horse", "10.0.0.1").token;
  ASSERT_EQ(uc_->ValidateSession(ctx_, token).user_id, u.id);

  // Every cause must give the identical text, so the reply does not tell why a session ended;
  // `why` only labels a failed expectation.
  auto refused = [&](const std::string& t, const char* why) {
    std::string text =
        Failure([&] { uc_->ValidateSession(ctx_, t); }, middleware::kErrSessionInvalid);
    EXPECT_EQ(text, "登录已失效: session invalid") << why;
  };
  refused("", "empty token");
  refused("not.a.token", "garbage");
  refused(auth::Issue("another-secret-of-16+", u.id, 0), "other secret");
  // Correctly signed but issued 13 hours ago, which is beyond the token's lifetime.
  refused(auth::Issue(kSecret, u.id, 0, std::chrono::system_clock::now() - std::chrono::hours(13)),
          "expired");
  // The signature and times are right here, so only the read of the user can refuse it.
  refused(auth::Issue(kSecret, 999, 0), "unknown user");
  // The stored version is 0. A token with version 1 is refused as well, so the versions must be
  // equal; a higher one does not pass.
  refused(auth::Issue(kSecret, u.id, 1), "newer version than stored");

  orm::From<User>(ctx_, *db_).Where("id = ?", u.id).Updates({{"token_version", sql::Value(1)}});
  refused(token, "version raised");
  std::string fresh = auth::Issue(kSecret, u.id, 1);
  EXPECT_EQ(uc_->ValidateSession(ctx_, fresh).user_id, u.id);
  orm::From<User>(ctx_, *db_).Where("id = ?", u.id).Updates({{"status", sql::Value("disabled")}});
  refused(fresh, "disabled");
}

TEST_F(AuthnTest, ChangePasswordChecksTheRulesAndEndsEarlierSessions) {
  // The forced change is set from the start, so the check after the successful change can show
  // that it was cleared.
  User u = AddUser("alice", "old-password", "enabled", true);
  std::string old_token = uc_->Login(ctx_, "alice", "old-password", "10.0.0.1").token;
  // The lengths sit one outside the limits: 7 and 73 characters against 8 to 72. Eight blanks have
  // the right count but are refused with the length error too.
  struct Case {
    std::string old_pw, new_pw;
    const ErrorKind* kind;
  } cases[] = {
      {"wrong-password", "new-password", &kErrOldPasswordMismatch},
      {"old-password", "short77", &kErrNewPasswordLength},
      {"old-password", std::string(73, 'x'), &kErrNewPasswordLength},
      {"old-password", "        ", &kErrNewPasswordLength},
      {"old-password", "old-password", &kErrSamePassword},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Failure([&] { uc_->ChangePassword(ctx_, u.id, c.old_pw, c.new_pw); }, *c.kind),
              c.kind->text)
        << c.new_pw;
  }
  EXPECT_EQ(uc_->ValidateSession(ctx_, old_token).user_id, u.id) << "failures change nothing";

  // Eight Chinese characters are 24 bytes: within the rule.
  const std::string chinese = "新的密码足够长了";
  std::string token = uc_->ChangePassword(ctx_, u.id, "old-password", chinese);
  User after = Reload(u.id);
  EXPECT_FALSE(after.must_change_password);
  EXPECT_EQ(after.token_version, 1u);
  EXPECT_TRUE(auth::CheckPassword(after.password_hash, chinese));
  EXPECT_EQ(uc_->ValidateSession(ctx_, token), (middleware::Session{u.id, false}));
  // The old token carries version 0 while the row now holds 1.
  Failure([&] { uc_->ValidateSession(ctx_, old_token); }, middleware::kErrSessionInvalid);
  // The new password is too short as well, yet the missing record is what gets reported: the user
  // is read before the length is judged.
  Failure([&] { uc_->ChangePassword(ctx_, 999, "a", "b"); }, orm::kErrRecordNotFound);
}

TEST_F(AuthnTest, ChangeAccountTrimsAndGuardsTakenNames) {
  User alice = AddUser("alice", "correct-horse");
  AddUser("bob", "correct-horse");
  User before = Reload(alice.id);
  now_ += seconds(5);
  // Once trimmed, this is the user's present account, which must not be reported as taken by its
  // own holder.
  EXPECT_EQ(uc_->ChangeAccount(ctx_, alice.id, " alice "), "alice");
  EXPECT_EQ(Reload(alice.id).updated_at, before.updated_at) << "own account: nothing written";

  // std::string lets a case hold a NUL: "admin\0" is built with length 6, as the bare literal
  // would stop after five characters. "\xef" stands apart from "bob" because the hex escape would
  // otherwise take in the b.
  struct Case {
    std::string account;
    const ErrorKind* kind;
  } cases[] = {
      {"   ", &kErrAccountInvalid},
      {"", &kErrAccountInvalid},
      {std::string(65, 'a'), &kErrAccountInvalid},
      {"bob", &kErrAccountTaken},
      {"admin", &kErrAccountTaken},  // nobody holds it, yet it is never free
      // Stored text that would show as another name.
      {std::string("admin\0", 6), &kErrAccountCharacters},
      {"admin\u200b", &kErrAccountCharacters},
      {"ad\u00admin", &kErrAccountCharacters},   // soft hyphen
      {"\u202eadmin", &kErrAccountCharacters},   // right-to-left override
      {"a\tb", &kErrAccountCharacters},
      {"a\u0085b", &kErrAccountCharacters},      // C1 control
      {"\xef" "bob", &kErrAccountCharacters},    // not UTF-8
      {"\ufeffbob", &kErrAccountCharacters},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Failure([&] { uc_->ChangeAccount(ctx_, alice.id, c.account); }, *c.kind),
              c.kind->text)
        << c.account;
  }
  // 64 characters of three bytes each are 192 bytes, so the limit counts characters. With the wide
  // blank in front and the space behind it would be 66, so trimming comes before counting.
  std::string long_chinese;
  for (int i = 0; i < 64; ++i) long_chinese += "名";
  EXPECT_EQ(uc_->ChangeAccount(ctx_, alice.id, "\u3000" + long_chinese + " "), long_chinese);
  EXPECT_EQ(Reload(alice.id).account, long_chinese);
  EXPECT_EQ(Reload(alice.id).token_version, 0u);
}

TEST_F(AuthnTest, ModulesComeFromEnabledGrantsAndAdminAlwaysManagesPermissions) {
  User admin = AddUser("admin", "correct-horse");
  User u = AddUser("alice", "correct-horse");
  User none = AddUser("bob", "correct-horse");
  // Both roles grant "project", so the expected list also shows that a module granted twice
  // appears once.
  Link(u.id, AddRole({{"project", true}, {"system_config", false}, {"dashboard", true}}));
  Link(u.id, AddRole({{"project", true}, {"report", true}}));

  EXPECT_EQ(uc_->Me(ctx_, u.id, std::nullopt).modules,
            (std::vector<std::string>{"dashboard", "project", "report"}));
  EXPECT_TRUE(uc_->HasModule(ctx_, u.id, "report"));
  EXPECT_FALSE(uc_->HasModule(ctx_, u.id, "system_config")) << "disabled grant";
  EXPECT_FALSE(uc_->HasModule(ctx_, u.id, "permission_management"));

  // A user without roles gets empty lists, not an error.
  EXPECT_TRUE(uc_->Me(ctx_, none.id, std::nullopt).modules.empty());
  EXPECT_TRUE(uc_->Me(ctx_, none.id, std::nullopt).roles.empty());
  EXPECT_FALSE(uc_->HasModule(ctx_, none.id, "dashboard"));

  // Neither grant is permission_management, yet it is in the list: it comes from the account's
  // name and is sorted in with the rest.
  Link(admin.id, AddRole({{"project", true}, {"system_config", true}}));
  EXPECT_EQ(uc_->Me(ctx_, admin.id, std::nullopt).modules,
            (std::vector<std::string>{"permission_management", "project", "system_config"}));
  EXPECT_TRUE(uc_->HasModule(ctx_, admin.id, "permission_management"));
  Failure([&] { uc_->HasModule(ctx_, 999, "project"); }, orm::kErrRecordNotFound);
}

TEST_F(AuthnTest, MeNamesTheCurrentOrganisationAndAllOfTheUsers) {
  User u = AddUser("alice", "correct-horse");
  User loner = AddUser("bob", "correct-horse");
  // Inserted as 7, then 3, so a result in order of insertion would fail the checks for ascending
  // ids and for 3 as the default.
  AddOrg(7, {u.id});
  AddOrg(3, {u.id});
  AddOrg(9, {loner.id});

  MeResult me = uc_->Me(ctx_, u.id, std::nullopt);
  ASSERT_TRUE(me.organization.has_value());
  EXPECT_EQ(me.organization->id, 3u);
  ASSERT_EQ(me.organizations.size(), 2u);
  EXPECT_EQ(me.organizations[0].id, 3u);
  EXPECT_EQ(me.organizations[1].id, 7u);
  EXPECT_EQ(uc_->Me(ctx_, u.id, uint64_t{7}).organization->id, 7u);
  // Organisation 9 exists but has only the other user as a member, so membership decides and not
  // existence.
  Failure([&] { uc_->Me(ctx_, u.id, uint64_t{9}); }, ucbase::kErrNoOrganizationAccess);

  User nobody = AddUser("carol", "correct-horse");
  MeResult alone = uc_->Me(ctx_, nobody.id, std::nullopt);
  EXPECT_FALSE(alone.organization.has_value());
  json::Writer w;
  WriteJSON(w, alone);
  std::string out = w.Take();
  // Empty lists are written as [] and a missing organisation as null, so a client finds every key
  // in the reply.
  EXPECT_NE(out.find(R"("roles":[],"modules":[],"organization":null,"organizations":[]})"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("signature\""), std::string::npos) << out;
}

TEST(EnsureModules, UnionSortedByBytesEachOnce) {
  // "project" is in both lists and comes out once; "report" sorts before "report_worktime" because
  // a prefix comes first in byte order.
  EXPECT_EQ(
      ensureModules({"report_worktime", "project", "report"}, {"permission_management", "project"}),
      (std::vector<std::string>{"permission_management", "project", "report", "report_worktime"}));
  EXPECT_TRUE(ensureModules({}, {}).empty());
}

}  // namespace
}  // namespace tamrel::authn

// Accounts are matched by their exact text on every back end: a spelling that differs in
// letter case, a trailing blank, a look-alike letter, an accent or the width of its
// characters is another account for the log-in, for the limiter and for a change of
// account (MySQL's default collation folds all of these together).
#include <gtest/gtest.h>

#include "internal/auth/password.hpp"
#include "internal/database/testing.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/organizationcrud/organizationcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::authn {
namespace {

using model::User;

class ExactAccountTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    cfg_.jwt.secret = "0123456789abcdef0123456789abcdef";
    orgs_ = std::make_unique<organizationcrud::OrganizationCrud>(*db_);
    uc_ = std::make_unique<UseCase>(*db_, cfg_, *orgs_, [this] { return now_; });
  }
  User AddUser(std::string account) {
    User u;
    u.code = "USR-2025-" + std::to_string(++seq_);
    u.account = std::move(account);
    u.password_hash = auth::HashPassword(kPassword);
    u.status = "enabled";
    orm::Create(ctx_, *db_, u);
    return u;
  }
  // The kind of the error of a log-in; null when it succeeds.
  const ErrorKind* LoginFailure(const std::string& account) {
    try {
      uc_->Login(ctx_, account, kPassword, "10.0.0.1");
    } catch (const Error& e) {
      if (errors::Is(e, kErrTooManyAttempts)) return &kErrTooManyAttempts;
      if (errors::Is(e, kErrInvalidCredentials)) return &kErrInvalidCredentials;
      ADD_FAILURE() << account << ": " << e.what();
    }
    return nullptr;
  }

  static constexpr const char* kPassword = "correct-horse";
  config::Config cfg_;
  std::unique_ptr<organizationcrud::OrganizationCrud> orgs_;
  std::unique_ptr<UseCase> uc_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  int seq_ = 0;
};

TEST_P(ExactAccountTest, OnlyTheExactSpellingLogsIn) {
  AddUser("admin");
  AddUser("José");
  struct Case {
    const char* typed;
    bool ok;
  } cases[] = {
      {"admin", true},        {"ADMIN", false},  {"Admin", false},
      {"admin ", false},      {"admın", false},  // dotless ı
      {"ａｄｍｉｎ", false},  // full width
      {"José", true},         {"Jose", false},   {"JOSÉ", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(LoginFailure(k.typed), k.ok ? nullptr : &kErrInvalidCredentials) << k.typed;
  }
}

TEST_P(ExactAccountTest, TheLimiterCountsOtherSpellingsApartFromTheAccount) {
  User scale = AddUser("scale05");
  // Ten failures with other spellings: they name no account and share one key.
  const char* spellings[] = {"SCALE05", "Scale05", "scale05 "};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(LoginFailure(spellings[i % 3]), &kErrInvalidCredentials) << i;
  }
  for (const char* s : spellings) EXPECT_EQ(LoginFailure(s), &kErrTooManyAttempts) << s;
  // The account itself has failed nothing.
  EXPECT_EQ(uc_->Login(ctx_, "scale05", kPassword, "10.0.0.1").user.id, scale.id);

  // Nor do the other spellings hold the account for a change of account.
  User other = AddUser("other");
  EXPECT_EQ(uc_->ChangeAccount(ctx_, other.id, "Scale05"), "Scale05");
  EXPECT_EQ(uc_->ChangeAccount(ctx_, other.id, "SCALE05 "), "SCALE05");  // trimmed
  EXPECT_THROW(uc_->ChangeAccount(ctx_, other.id, "scale05"), Error);
}

INSTANTIATE_TEST_SUITE_P(Backends, ExactAccountTest,
                         ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::authn

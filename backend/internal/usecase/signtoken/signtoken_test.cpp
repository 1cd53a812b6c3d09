/*
 * Follows signing links through their life on each database backend: issue, lookup, claim, refusal
 * and cleanup. Links come from Issue where its behaviour matters; other states, such as an expiry
 * in the past, are written straight into the row, so no test has to wait. Refusal gives the text
 * of the thrown error, or an empty text when the call succeeds, and is compared with the error
 * kinds of the header.
 */
#include "internal/usecase/signtoken/signtoken.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "internal/database/testing.hpp"
#include "internal/logger/logger.hpp"
#include "internal/utils/signature.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::signtoken {
namespace {

using std::chrono::hours;
using Row = model::UserSignToken;

// The eight bytes that start a PNG followed by filler: enough for the data URL check, though not a
// picture that could be drawn. `extra` sets the size.
std::string Png(size_t extra = 16) {
  return "data:image/png;base64," +
         crypto::Base64Encode(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(extra, 'x'));
}

using database::testing::Refusal;

class SignTokenTest : public database::testing::MigratedTest {
 protected:
  Row Get(uint64_t id) { return orm::From<Row>(ctx_, *db_).Where("id = ?", id).First(); }
  // Writes one column directly, for states that the link functions would not produce at will.
  void Set(uint64_t id, const std::string& column, sql::Value v) {
    orm::From<Row>(ctx_, *db_).Where("id = ?", id).Updates({{column, std::move(v)}}, false);
  }
  // Consumes with an apply step that records what it was given.
  uint64_t Sign(const std::string& type, const std::string& token, const std::string& sig) {
    return Consume(ctx_, *db_, type, token, sig, [&](sql::Tx&, uint64_t id, Time at) {
      applied_id_ = id;
      applied_at_ = at;
    });
  }

  uint64_t applied_id_ = 0;
  Time applied_at_{};
};

TEST_P(SignTokenTest, TokensAre64LowerHexAndFresh) {
  std::regex hex("^[0-9a-f]{64}$");
  std::string a = New(), b = New();
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_NE(a, b);
}

TEST_P(SignTokenTest, IssueRevokesTheOpenLinkOfTheSameTargetOnly) {
  // The next two links share either the id or the kind with this one, but not both, so the fourth
  // call may revoke only this one.
  Row first = Issue(ctx_, *db_, kTargetUser, 7, 1);
  Row other_kind = Issue(ctx_, *db_, kTargetMember, 7, 1);
  Row other_user = Issue(ctx_, *db_, kTargetUser, 8, 1);
  Row second = Issue(ctx_, *db_, kTargetUser, 7, 1);
  ASSERT_TRUE(first.expires_at);
  // Issue computes the expiry from its own clock reading and leaves created_at to be filled in
  // elsewhere, so the two need not be exactly 24 hours apart.
  EXPECT_LT(std::chrono::abs(*first.expires_at - first.created_at - hours(24)),
            std::chrono::seconds(1));
  EXPECT_TRUE(Get(first.id).revoked_at);
  EXPECT_FALSE(Get(other_kind.id).revoked_at);
  EXPECT_FALSE(Get(other_user.id).revoked_at);
  EXPECT_EQ(FindValid(ctx_, *db_, kTargetUser, second.token).id, second.id);
  EXPECT_EQ(Refusal([&] { FindValid(ctx_, *db_, kTargetUser, first.token); }),
            kErrSignTokenRevoked.text);
}

TEST_P(SignTokenTest, FindValidChecksKindThenRevokedUsedExpired) {
  Row t = Issue(ctx_, *db_, kTargetUser, 3, 1);
  EXPECT_EQ(Refusal([&] { FindValid(ctx_, *db_, kTargetMember, t.token); }),
            kErrSignTokenInvalid.text);
  EXPECT_EQ(Refusal([&] { FindValid(ctx_, *db_, kTargetUser, "nope"); }),
            kErrSignTokenInvalid.text);
  // The states pile up from here: expired, then also used, then also revoked. Each refusal
  // therefore shows that the newly added reason is told before the earlier ones.
  Set(t.id, "expires_at", orm::Now() - hours(1));
  EXPECT_EQ(Refusal([&] { FindValid(ctx_, *db_, kTargetUser, t.token); }),
            kErrSignTokenExpired.text);
  Set(t.id, "used_at", orm::Now());
  EXPECT_EQ(Refusal([&] { FindValid(ctx_, *db_, kTargetUser, t.token); }), kErrSignTokenUsed.text);
  // expired and revoked: revoked is told first
  Set(t.id, "revoked_at", orm::Now());
  EXPECT_EQ(Refusal([&] { FindValid(ctx_, *db_, kTargetUser, t.token); }),
            kErrSignTokenRevoked.text);
}

TEST_P(SignTokenTest, ConsumeClaimsOnceAndAppliesAtTheClaimTime) {
  Row t = Issue(ctx_, *db_, kTargetUser, 5, 1);
  EXPECT_EQ(Sign("user", t.token, Png()), 5u);
  EXPECT_EQ(applied_id_, 5u);
  Row used = Get(t.id);
  ASSERT_TRUE(used.used_at);
  // The apply step gets the very time that Claim stored. The exact comparison also relies on
  // orm::Now() being no finer than what the column keeps.
  EXPECT_EQ(*used.used_at, applied_at_);
  EXPECT_EQ(Refusal([&] { Sign("user", t.token, Png()); }), kErrSignTokenUsed.text);
}

TEST_P(SignTokenTest, RefusedImagesAndFailedWritesLeaveTheLinkOpen) {
  Row t = Issue(ctx_, *db_, kTargetUser, 5, 1);
  // White space alone counts as no signature, not as a malformed image.
  EXPECT_EQ(Refusal([&] { Sign("user", t.token, "  \n"); }), kErrSignatureRequired.text);
  // Well-formed base64 with the first bytes of a JPEG, so it is refused for its type and not for
  // its encoding.
  std::string jpeg = "data:image/jpeg;base64," + crypto::Base64Encode("\xff\xd8\xff\xe0");
  EXPECT_EQ(
      Refusal([&] { Sign("user", t.token, jpeg); }).rfind(utils::kErrInvalidPNGDataURL.text, 0),
      0u);
  // 600 KiB is above the limit even before base64 adds a third to it.
  EXPECT_EQ(Refusal([&] { Sign("user", t.token, Png(600 * 1024)); }),
            std::string(utils::kErrInvalidPNGDataURL.text) + ": 大小超过 512 KB");
  // the writer fails: the claim is rolled back with it
  EXPECT_EQ(Refusal([&] {
              Consume(ctx_, *db_, kTargetUser, t.token, Png(),
                      [](sql::Tx&, uint64_t, Time) { throw Error("disk full"); });
            }),
            "disk full");
  // Claim had already set used_at when the writer threw, so an empty column shows the rollback.
  // The next line then signs with the same link.
  EXPECT_FALSE(Get(t.id).used_at);
  EXPECT_EQ(Sign("user", t.token, Png()), 5u);
}

TEST_P(SignTokenTest, ClaimTellsWhyALinkIsNotOpen) {
  Row t = Issue(ctx_, *db_, kTargetWorkLog, 9, 1);
  // Takes `now` as a parameter, so expiry can be tested at an exact instant.
  auto claim = [&](const std::string& token, Time now) {
    return Refusal(
        [&] { db_->Transaction(ctx_, [&](sql::Tx& tx) { Claim(ctx_, tx, token, now); }); });
  };
  EXPECT_EQ(claim("missing", orm::Now()), kErrSignTokenInvalid.text);
  EXPECT_EQ(claim(t.token, *t.expires_at + hours(1)), kErrSignTokenExpired.text);
  // exactly at the expiry the link is no longer open, but not "after" it either
  EXPECT_EQ(claim(t.token, *t.expires_at), kErrSignTokenUsed.text);
  // The refused claims above changed nothing, so the link can still be claimed at the real time.
  EXPECT_EQ(claim(t.token, orm::Now()), "");
  EXPECT_EQ(claim(t.token, orm::Now()), kErrSignTokenUsed.text);
}

TEST_P(SignTokenTest, CleanupRemovesOnlyOldEndedUnsignedLinksOfTheTarget) {
  const Time now = orm::Now();
  // The first three cases end a link in one way each and are deleted. The four kept ones each
  // change a single thing from "used 8 days": the age, the signature, the target or the kind.
  struct Case {
    const char* name;
    std::string type;
    uint64_t target;
    int age_days;
    bool used, revoked, expired, signed_;
    bool kept;
  } cases[] = {
      {"used 8 days", "user", 4, 8, true, false, false, false, false},
      {"revoked 8 days", "user", 4, 8, false, true, false, false, false},
      {"expired 8 days", "user", 4, 8, false, false, true, false, false},
      {"used 6 days", "user", 4, 6, true, false, false, false, true},
      {"used 8 days, signed", "user", 4, 8, true, false, false, true, true},
      {"other target", "user", 5, 8, true, false, false, false, true},
      {"other kind", "member", 4, 8, true, false, false, false, true},
  };
  std::vector<uint64_t> ids;
  for (const Case& k : cases) {
    Row r;
    r.target_type = k.type;
    r.target_id = k.target;
    r.token = New();
    // Links that are not meant to be expired end in the future, so that only the state named by
    // the case can make them removable.
    r.expires_at = k.expired ? now - hours(1) : now + hours(1);
    if (k.used) r.used_at = now;
    if (k.revoked) r.revoked_at = now;
    if (k.signed_) r.signature = Png();
    orm::Create(ctx_, *db_, r);
    // Set after the insert to give the row its age. The limit is 7 days, so 8 days lies just
    // beyond it and 6 days just short of it.
    Set(r.id, "created_at", now - hours(24 * k.age_days));
    ids.push_back(r.id);
  }
  db_->Transaction(ctx_, [&](sql::Tx& tx) { Cleanup(ctx_, tx, kTargetUser, 4, now); });
  for (size_t i = 0; i < ids.size(); ++i) {
    // The ids were collected in the order of the cases, so index i belongs to the same case in
    // both lists.
    EXPECT_EQ(orm::From<Row>(ctx_, *db_).Where("id = ?", ids[i]).Exists(), cases[i].kept)
        << cases[i].name;
  }
}

TEST_P(SignTokenTest, SignatureInfoIsValidForNinetyDays) {
  const Time signed_at = orm::Now() - hours(24 * 30);
  SignatureInfo s = BuildSignatureInfo(Png(), signed_at, orm::Now());
  EXPECT_TRUE(s.valid);
  ASSERT_TRUE(s.expires_at);
  // 90 days of 86400 seconds.
  EXPECT_EQ(*s.expires_at - signed_at, std::chrono::seconds(7776000));
  // The end is exclusive: at the exact moment of expiry the signature is no longer valid.
  EXPECT_FALSE(BuildSignatureInfo(Png(), signed_at, *s.expires_at).valid);
  // Without a signing time there is no expiry either, and both are written as null rather than
  // left out.
  SignatureInfo none = BuildSignatureInfo("", std::nullopt, orm::Now());
  EXPECT_FALSE(none.valid);
  EXPECT_FALSE(none.expires_at);
  json::Writer w;
  WriteJSON(w, none);
  EXPECT_EQ(
      w.Take(),
      R"({"signature":"","signature_signed_at":null,"signature_expires_at":null,"signature_valid":false})");
}

// Without this the TEST_P bodies above would not run; it creates one set of them per backend.
INSTANTIATE_TEST_SUITE_P(Backends, SignTokenTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::signtoken
